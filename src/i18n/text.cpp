// Language codes, error texts and the date and time captions built on the lookup.
#include "base/strings.h"
#include "i18n/i18n.h"
#include "i18n/languages.h"

namespace wendrix::i18n {

std::string_view Lang::Name() const {
  // The match is exact: a Lang built directly from "NL" is called "English", while Parse lowers
  // the case first.
  for (const Language& l : kLanguages) {
    if (l.code == code_) return l.name;
  }
  return "English";
}

Lang Parse(std::string_view text) {
  std::string code = base::ToLower(base::TrimView(text));
  for (const Language& l : kLanguages) {
    if (l.code == code) return Lang(std::move(code));
  }
  return Lang("en");
}

std::string Text(const Lang& lang, const Error& err) {
  if (const Error::LocalisedPart* loc = err.AsLocalised()) return T(lang, loc->key, loc->args);
  return err.Text();
}

std::string Text(const Lang& lang, const Error* err) { return err ? Text(lang, *err) : ""; }

std::string FormatDate(const Lang& lang, base::Time t) {
  // Tested first, so an unset time does not show up as a real date.
  if (base::IsZero(t)) return "";
  base::CivilDate d = base::ToCivilUTC(t);
  // The month goes into the key without padding: November reads "month.11", March "month.3".
  return base::Sprintf("%d %s %d", d.day, T(lang, "month." + std::to_string(d.month)), d.year);
}

std::string MonthShort(const Lang& lang, int month) {
  return T(lang, "month.s." + std::to_string(month));
}

std::string Ago(const Lang& lang, std::int64_t unix_seconds, base::Time now) {
  if (unix_seconds <= 0) return "";
  const std::int64_t elapsed = base::Unix(now) - unix_seconds;
  // A time in the future gives a negative elapsed and so ends up here as well.
  if (elapsed < 60) return T(lang, "ago.just");
  if (elapsed < 3600) {
    // Division drops the remainder: 119 seconds are 1 minute, 120 are 2.
    std::int64_t minutes = elapsed / 60;
    return minutes == 1 ? T(lang, "ago.minute") : T(lang, "ago.minutes", minutes);
  }
  if (elapsed < 24 * 3600) {
    std::int64_t hours = elapsed / 3600;
    return hours == 1 ? T(lang, "ago.hour") : T(lang, "ago.hours", hours);
  }
  const std::int64_t days = elapsed / 3600 / 24;
  if (days == 1) return T(lang, "ago.day");
  if (days < 14) return T(lang, "ago.days", days);
  // Weeks start at 14 days and months at 60, so both counts are at least 2 and need no singular
  // text. 59 days read as 8 weeks, 60 as 2 months and 364 as 12 months.
  if (days < 60) return T(lang, "ago.weeks", days / 7);
  if (days < 365) return T(lang, "ago.months", days / 30);
  const std::int64_t years = days / 365;
  return years == 1 ? T(lang, "ago.year") : T(lang, "ago.years", years);
}

std::string Contrib(const Lang& lang, std::int64_t count, std::string_view day_label,
                    bool whole_year) {
  if (whole_year) {
    if (count <= 0) return T(lang, "heat.none.year");
    if (count == 1) return T(lang, "heat.one.year");
    return T(lang, "heat.many.year", count);
  }
  if (count <= 0) return T(lang, "heat.none.day", day_label);
  if (count == 1) return T(lang, "heat.one.day", day_label);
  // The count goes first and the label second, so the verbs of this text must stand in that order.
  return T(lang, "heat.many.day", count, day_label);
}

}  // namespace wendrix::i18n
