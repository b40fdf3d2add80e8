// The activity calendar: twelve months of days up to today, one column per week (Sunday
// first), each day shaded by its number of contributions, with translated hover texts and
// month labels. Days are those of the Europe/Amsterdam zone (UTC when the zone cannot be
// loaded). Pure layout: the counting lives with the pages that show a calendar. Uses base,
// i18n and the date library's time zones (inside the source only).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace wendrix::activity {

struct Day {
  bool Off = false;  // Before the calendar's first day: drawn blank, no tip.
  int Level = 0;     // 0 to 4.
  std::string Tip;
};

struct Week {
  std::vector<Day> Days;  // Sunday first; 7 except in the last week.
  std::string Label;      // A short month name, or empty.
};

struct Calendar {
  std::vector<Week> Weeks;  // Oldest first.
  std::int64_t Total = 0;   // Contributions on the shown days.
  std::string TotalText;
};

// Day text ("2026-07-14") to number of contributions.
using DayCounts = std::map<std::string, std::int64_t, std::less<>>;

// The calendar of the twelve months up to the day of now; counts may be absent.
Calendar Build(base::Time now, const DayCounts* counts, std::string_view lang);

// The day text of a moment, the date taken in the calendar's zone.
std::string DayText(base::Time t);

// The start (00:00) of the day of t in the calendar's zone.
base::Time midnight(base::Time t);

// The first of the seven days from week_start (a midnight) that lies within first and last
// (both midnights), or the zero time.
base::Time firstInside(base::Time week_start, base::Time first, base::Time last);

// The level of a day's count: 0 for none, then 1 for 1 to 9 up to 4 for 30 or more.
int levelOf(std::int64_t count);

}  // namespace wendrix::activity
