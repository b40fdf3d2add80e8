/*
 * Keeps header fields as an ordered list of pairs with case-insensitive names, and converts
 * between HTTP dates and base::Time. The constructor and Set go through Add, so their text is
 * cleaned in one place. A date is read by trying the layouts of kDateForms in turn: scanDate walks
 * a layout with a Scan, and makeTime checks the fields and counts the seconds. Formatting writes
 * the first of these forms only. StatusText and IsToken are standalone helpers that touch no
 * shared state.
 */
#include "http/headers.h"

#include <array>
#include <cstring>
#include <optional>

#include "base/strings.h"

namespace wendrix::http {

namespace {

// A line break inside a field would end its header line early and start another, so CR, LF and NUL
// become blanks, one for one: "a\r\nb" turns into a, two blanks and b.
std::string cleanValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, which puts the leap day last, so the
  // day-of-year formula needs no leap case.
  y -= m <= 2;
  // An era is 400 years or 146097 days, after which the calendar repeats. Subtracting 399 rounds a
  // negative year down, where plain division would round toward zero, so yoe stays within 0 to
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. Traced for 1970-01-01: y is 1969,
  // era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A small cursor over the date text.
struct Scan {
  std::string_view s;
  bool ok = true;

  void lit(std::string_view want) {
    if (!ok || s.substr(0, want.size()) != want) {
      ok = false;
      return;
    }
    s.remove_prefix(want.size());
  }
  int num(int min_digits, int max_digits) {
    int v = 0, n = 0;
    while (ok && n < max_digits && !s.empty() && s[0] >= '0' && s[0] <= '9') {
      v = v * 10 + (s[0] - '0');
      s.remove_prefix(1);
      ++n;
    }
    if (n < min_digits) ok = false;
    return v;
  }
  int month() {
    for (int i = 0; i < 12; ++i) {
      if (s.substr(0, 3) == kMonths[i]) {
        s.remove_prefix(3);
        return i + 1;
      }
    }
    ok = false;
    return 0;
  }
  // The first name that begins the text wins and is cut off. "Sunday" therefore matches the short
  // "Sun", and the comma that the first layout wants next then fails on "d".
  template <std::size_t N>
  void oneOf(const std::array<const char*, N>& names) {
    for (const char* n : names) {
      std::size_t len = std::strlen(n);
      if (s.substr(0, len) == n) {
        s.remove_prefix(len);
        return;
      }
    }
    ok = false;
  }
};

Result<base::Time> makeTime(int y, int mo, int d, int h, int mi, int se) {
  // Second 60 is let through for leap seconds and comes out as the first second of the next
  // minute. Negative values need no check for the time fields, as Scan::num reads no sign.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) {
    return Fail(Error("http: bad date"));
  }
  std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return base::FromUnix(days * 86400 + h * 3600 + mi * 60 + se);
}

// The three date forms HTTP accepts, oldest last, as layouts: "%a" a short day name, "%A" a
// long one, "%b" a month name, "%d" a two-digit day, "%e" a day of one or two digits that may
// follow a blank of padding, "%Y" a four-digit year, "%y" a two-digit one (below 70: 20xx),
// "%H", "%M" and "%S" two-digit hour, minute and second; every other character stands for
// itself.
constexpr std::string_view kDateForms[] = {
    "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
    "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT".
    "%a %b %e %H:%M:%S %Y",       // asctime: "Sun Nov  6 08:49:37 1994".
};

// The text read by one layout, or nothing when it does not match all of it.
std::optional<Result<base::Time>> scanDate(std::string_view s, std::string_view layout) {
  Scan sc{s};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  for (std::size_t i = 0; i < layout.size() && sc.ok; ++i) {
    if (layout[i] != '%' || i + 1 == layout.size()) {
      sc.lit(layout.substr(i, 1));
      continue;
    }
    switch (layout[++i]) {
      case 'a':
        sc.oneOf(kDays);
        break;
      case 'A':
        sc.oneOf(kLongDays);
        break;
      case 'b':
        mo = sc.month();
        break;
      case 'd':
        d = sc.num(2, 2);
        break;
      case 'e':
        // The layout's own blank is already consumed, so this takes the second one before a
        // one-digit day; "Nov 16" has none to skip.
        if (!sc.s.empty() && sc.s[0] == ' ') sc.s.remove_prefix(1);
        d = sc.num(1, 2);
        break;
      case 'Y':
        y = sc.num(4, 4);
        break;
      case 'y':
        y = sc.num(2, 2);
        y += y < 70 ? 2000 : 1900;
        break;
      case 'H':
        h = sc.num(2, 2);
        break;
      case 'M':
        mi = sc.num(2, 2);
        break;
      case 'S':
        se = sc.num(2, 2);
        break;
      default:
        sc.ok = false;
    }
  }
  // Leftover text counts as no match. An empty optional lets ParseHTTPDate try the next layout,
  // whereas a failed Result from makeTime ends the search: the form was right but a field, such as
  // hour 25, was out of range.
  if (!sc.ok || !sc.s.empty()) return std::nullopt;
  return makeTime(y, mo, d, h, mi, se);
}

}  // namespace

Headers::Headers(std::initializer_list<Entry> entries) {
  for (const auto& [k, v] : entries) Add(k, v);
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (base::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& e : entries_) {
    if (base::EqualFold(e.first, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(cleanValue(name), cleanValue(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return base::EqualFold(e.first, name); });
}

// The views point to string literals and stay valid for the whole run; a code without a case gives
// an empty one.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c >= 'a' && c <= 'z') continue;
    if (c >= 'A' && c <= 'Z') continue;
    if (c >= '0' && c <= '9') continue;
    // strchr also finds the closing NUL of its string, so without the c != 0 test a zero byte
    // would pass as a token character.
    if (std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0) continue;
    return false;
  }
  return true;
}

std::string FormatHTTPDate(base::Time t) {
  auto c = base::ToCivilUTC(t);
  std::int64_t days = base::Unix(t) / 86400;
  // Division rounds toward zero, so a time before 1970 that is not at midnight needs one day less:
  // -1 second gives 0, corrected to -1.
  if (base::Unix(t) % 86400 < 0) --days;
  // As days % 7 is at least -6, adding 11 keeps the sum positive, and it shifts day 0 to index 4.
  // Day 9075, 6 November 1994, gives 3 + 11 = 14 and so index 0, Sunday.
  int wd = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[wd], c.day,
                kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
  return buf;
}

Result<base::Time> ParseHTTPDate(std::string_view s) {
  for (std::string_view layout : kDateForms) {
    if (auto t = scanDate(s, layout)) return *t;
  }
  return Fail(Errorf("http: bad date %q", std::string(s)));
}

}  // namespace wendrix::http
