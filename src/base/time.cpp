/*
 * Converts between whole-second UTC times, RFC 3339 text, local log timestamps and short duration
 * text. FormatRFC3339 goes through ToCivilUTC, and ParseStoredTime wraps ParseRFC3339, turning its
 * error into the zero time. The functions keep no state of their own; FormatLocalMillis alone
 * depends on the process's time zone.
 */
#include "base/time.h"

#include <ctime>

#include "base/format.h"

namespace wendrix::base {

using namespace std::chrono;

Time Now() { return time_point_cast<seconds>(system_clock::now()); }

CivilDate ToCivilUTC(Time t) {
  // floor, not a truncating cast, so times before 1970 fall on the right day: -1 s is 1969-12-31
  // 23:59:59.
  auto dp = floor<days>(t);
  year_month_day ymd{dp};
  hh_mm_ss hms{t - dp};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count())};
}

std::string FormatRFC3339(Time t) {
  CivilDate c = ToCivilUTC(t);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour, c.minute,
                 c.second);
}

namespace {
// Reads exactly n decimal digits at pos; *out is written only on success, and a range past the end
// fails before any byte is read.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}
}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&]() { return Fail(Errorf("parsing time %q: not RFC 3339", std::string(s))); };
  int y, mo, d, h, mi, se;
  // The size test comes before the fixed indexes, since the shortest accepted form,
  // "2026-11-17T10:04:05Z", has 20 characters.
  if (!digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, &h) || s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' ||
      !digits(s, 17, 2, &se))
    return bad();
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A point needs at least one digit behind it.
    if (i == start) return bad();
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // digits proves only that i + 3 may equal the size, so the colon's index is checked before it
    // is read.
    if (!digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, &om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    // Sign, two digits, colon, two digits.
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as February 30. A leap second, 60, is accepted and stored as 59.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return bad();
  Time t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se > 59 ? 59 : se};
  // Local time minus offset is UTC: 10:00:00+01:00 gives 09:00:00.
  return t - seconds{offset};
}

Time ParseStoredTime(std::string_view s) {
  auto t = ParseRFC3339(s);
  return t ? *t : Time{};
}

std::string FormatLocalMillis(system_clock::time_point t) {
  auto secs = time_point_cast<seconds>(t);
  // The cast truncates toward zero, which before the epoch is upward: -0.3 s becomes 0, is stepped
  // back to -1, and leaves 700 ms.
  if (secs > t) secs -= seconds{1};
  long ms = static_cast<long>(duration_cast<milliseconds>(t - secs).count());
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string zone;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is already kept, so hours and minutes come from a positive value: -12600 gives
    // "-03:30".
    if (off < 0) off = -off;
    zone = Sprintf("%c%02d:%02d", static_cast<int>(sign), off / 3600, (off % 3600) / 60);
  }
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03d%s", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, zone);
}

}  // namespace wendrix::base

namespace wendrix::base {

namespace {

// The whole part and, when not zero, the fraction of v / unit without trailing zeros.
std::string decimal(std::uint64_t v, std::uint64_t unit, int digits) {
  std::string out = std::to_string(v / unit);
  std::uint64_t frac = v % unit;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  // Restores the leading zeros to_string lost: 1005000 / 1000000 has the fraction 5000, padded to
  // "005000" and trimmed to "1.005". digits must be the number of zeros in unit, or the
  // subtraction could wrap.
  f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // The magnitude as unsigned, so the most negative count has one too.
  std::uint64_t u = n < 0 ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kMicro) return sign + std::to_string(u) + "ns";
  if (u < kMilli) return sign + decimal(u, kMicro, 3) + "\u00b5s";
  if (u < kSecond) return sign + decimal(u, kMilli, 6) + "ms";
  std::uint64_t secs = u / kSecond;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  // Tested on the total seconds, so a full hour still shows its zero minutes: "1h0m0s".
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  // The seconds below a minute are joined with the fraction again: 90.5 s leaves 30500000000 ns,
  // written "30.5".
  out += decimal(secs % 60 * kSecond + u % kSecond, kSecond, 9) + "s";
  return out;
}

}  // namespace wendrix::base
