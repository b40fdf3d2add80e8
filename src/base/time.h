// Times. Stored and exchanged times are RFC 3339 text in UTC with whole seconds and "Z"; the
// zero Time (the Unix epoch) stands for "unset" and prints as the empty text where a record says
// so. Log lines use local time with milliseconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrix::base {

using Time = std::chrono::sys_seconds;

Time Now();
inline bool IsZero(Time t) { return t.time_since_epoch().count() == 0; }
inline std::int64_t Unix(Time t) { return t.time_since_epoch().count(); }
inline Time FromUnix(std::int64_t s) { return Time(std::chrono::seconds(s)); }

// "2026-11-17T10:04:05Z".
std::string FormatRFC3339(Time t);
// Accepts "Z" or a numeric offset and an optional fraction (dropped); the result is UTC.
Result<Time> ParseRFC3339(std::string_view s);
// Stored text to time: empty or unparsable text gives the zero time.
Time ParseStoredTime(std::string_view s);

// Local time with milliseconds and offset, as log lines show it: "2026-12-14T09:00:00.123+01:00"
// ("Z" when the local zone is UTC).
std::string FormatLocalMillis(std::chrono::system_clock::time_point t);

// A duration with unit letters, as intervals are written in logs and the API: "24h0m0s",
// "1h30m0s", "45s", "1.234s"; below a second "1.5ms", "20µs", "7ns"; "0s" for none.
std::string FormatDuration(std::chrono::nanoseconds d);

// Civil date parts in UTC.
struct CivilDate {
  int year, month, day, hour, minute, second;
};
CivilDate ToCivilUTC(Time t);

}  // namespace wendrix::base
