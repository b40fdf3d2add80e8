// The calendar layout, in the days of the Europe/Amsterdam zone.
#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <exception>

#include "activity/activity.h"
#include "base/format.h"
#include "i18n/i18n.h"

namespace wendrix::activity {

namespace {

using date::local_days;

// The zone of the calendar's days; nullptr stands for UTC when the zone cannot be loaded.
const date::time_zone* zone() {
  static const date::time_zone* z = []() -> const date::time_zone* {
    try {
      return date::locate_zone("Europe/Amsterdam");
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return z;
}

local_days localDay(base::Time t) {
  const date::time_zone* z = zone();
  if (z == nullptr) return local_days(date::floor<date::days>(t).time_since_epoch());
  auto local = z->to_local(t);
  return date::floor<date::days>(local);
}

base::Time startOf(local_days d) {
  const date::time_zone* z = zone();
  if (z == nullptr) return base::Time(d.time_since_epoch());
  // Midnight exists in this zone every day; earliest settles an ambiguous hour all the same.
  return std::chrono::time_point_cast<std::chrono::seconds>(
      z->to_sys(date::local_seconds(d.time_since_epoch()), date::choose::earliest));
}

std::string dayText(local_days d) {
  date::year_month_day ymd(d);
  return base::Sprintf("%04d-%02d-%02d", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// The same date some months earlier; a day the month lacks rolls over into the next month.
local_days monthsBack(local_days d, int months) {
  date::year_month_day ymd(d);
  date::year_month first = date::year_month(ymd.year(), ymd.month()) - date::months(months);
  return local_days(first / date::day(1)) + date::days(static_cast<unsigned>(ymd.day()) - 1);
}

// The date as FormatDate shows it: the calendar date itself, whatever the zone.
base::Time asDate(local_days d) { return base::Time(d.time_since_epoch()); }

}  // namespace

int levelOf(std::int64_t count) {
  if (count <= 0) return 0;
  if (count < 10) return 1;
  if (count < 20) return 2;
  if (count < 30) return 3;
  return 4;
}

std::string DayText(base::Time t) { return dayText(localDay(t)); }

base::Time midnight(base::Time t) { return startOf(localDay(t)); }

base::Time firstInside(base::Time week_start, base::Time first, base::Time last) {
  local_days start = localDay(week_start);
  for (int i = 0; i < 7; ++i) {
    base::Time day = startOf(start + date::days(i));
    if (day >= first && day <= last) return day;
  }
  return base::Time{};
}

Calendar Build(base::Time now, const DayCounts* counts, std::string_view lang_code) {
  i18n::Lang lang = i18n::Parse(lang_code);
  const local_days last = localDay(now);
  const local_days first = monthsBack(last, 12);
  // weekday's encoding counts Sunday as 0.
  const local_days grid = first - (date::weekday(first) - date::Sunday);

  Calendar cal;
  for (local_days week_start = grid; week_start <= last; week_start += date::days(7)) {
    Week week;
    for (int i = 0; i < 7; ++i) {
      local_days d = week_start + date::days(i);
      if (d > last) break;
      if (d < first) {
        week.Days.push_back(Day{.Off = true});
        continue;
      }
      std::string text = dayText(d);
      std::int64_t n = 0;
      if (counts != nullptr) {
        if (auto it = counts->find(text); it != counts->end()) n = it->second;
      }
      cal.Total += n;
      date::year_month_day ymd(d);
      if (ymd.day() == date::day(1)) {
        week.Label = i18n::MonthShort(lang, static_cast<int>(static_cast<unsigned>(ymd.month())));
      }
      week.Days.push_back(Day{.Off = false,
                              .Level = levelOf(n),
                              .Tip = i18n::Contrib(lang, n, i18n::FormatDate(lang, asDate(d)),
                                                   /*whole_year=*/false)});
    }
    if (cal.Weeks.empty() && week.Label.empty()) {
      base::Time inside = firstInside(startOf(week_start), startOf(first), startOf(last));
      if (!base::IsZero(inside)) {
        date::year_month_day ymd(localDay(inside));
        week.Label = i18n::MonthShort(lang, static_cast<int>(static_cast<unsigned>(ymd.month())));
      }
    }
    cal.Weeks.push_back(std::move(week));
  }
  cal.TotalText = i18n::Contrib(lang, cal.Total, "", /*whole_year=*/true);
  return cal;
}

}  // namespace wendrix::activity
