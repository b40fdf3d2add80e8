/*
 * Turns the configured maintenance interval text into a Maintenance value, a length together with
 * an on/off flag, or an error that quotes the text. The text is trimmed and lower-cased, then
 * tried in a fixed order: empty, the words for off, a whole number of days, and last a duration
 * with units. Days have a path of their own because the unit table has no entry for them.
 * Durations are summed as unsigned nanoseconds and become signed only at the end.
 */
#include <charconv>
#include <limits>

#include "base/format.h"
#include "base/strings.h"
#include "config/config.h"

namespace wendrix::config {

namespace {

using std::chrono::nanoseconds;

// 2^63, the size of the most negative 64-bit count; a positive count ends one below it.
constexpr std::uint64_t kMaxNanos = static_cast<std::uint64_t>(1) << 63;

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xc2\xb5s", 1000},  // Micro sign.
    {"\xce\xbcs", 1000},  // Greek small letter mu.
    {"ms", 1000 * 1000},
    {"s", 1000ull * 1000 * 1000},
    {"m", 60ull * 1000 * 1000 * 1000},
    {"h", 3600ull * 1000 * 1000 * 1000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A duration such as "1h30m", "-2h" or "1.5s": a sign, then one or more decimal numbers (each
// with an optional fraction) and units. Fails on overflow.
std::optional<nanoseconds> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || isDigit(s.front()))) return std::nullopt;
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Keeps whole * 10 + 9 within kMaxNanos, so the next digit cannot wrap the sum.
      if (whole > (kMaxNanos - 9) / 10) return std::nullopt;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflowed = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflowed) continue;
        if (frac > (kMaxNanos - 1) / 10) {
          overflowed = true;  // Further digits are below the precision that counts.
          continue;
        }
        frac = frac * 10 + static_cast<std::uint64_t>(s[j] - '0');
        // Grows only with digits kept in frac. For "1.5s" frac is 5 and scale 10, so 5 * (1e9 /
        // 10) adds 500,000,000 ns to the whole second.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return std::nullopt;
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return std::nullopt;
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& candidate : kUnits)
      if (candidate.name == unitText) unit = &candidate;
    if (!unit) return std::nullopt;
    if (whole > kMaxNanos / unit->nanos) return std::nullopt;
    std::uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                      (static_cast<double>(unit->nanos) / scale));
      if (v > kMaxNanos) return std::nullopt;
    }
    total += v;
    if (total > kMaxNanos) return std::nullopt;
  }
  // Negating while unsigned lets a total of 2^63 become the smallest 64-bit value; the same total
  // without a minus is refused below.
  if (neg) return nanoseconds(static_cast<std::int64_t>(0 - total));
  if (total > kMaxNanos - 1) return std::nullopt;
  return nanoseconds(static_cast<std::int64_t>(total));
}

// A whole day count above zero, optionally signed ("7", "+7"); anything else is absent.
std::optional<std::int64_t> parseDays(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // from_chars takes a minus but no plus, hence the strip above; asking for a digit here refuses
  // "-7" and "+-7".
  if (s.empty() || !isDigit(s.front())) return std::nullopt;
  std::int64_t days = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), days);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || days <= 0) return std::nullopt;
  return days;
}

}  // namespace

Result<Maintenance> ParseMaintenanceInterval(std::string_view text) {
  std::string t = base::ToLower(base::TrimView(text));
  auto bad = [&] { return Fail(Errorf("ongeldig maintenance_interval %q", t)); };
  if (t.empty()) return Maintenance{std::chrono::hours(24), true};
  // Has to come before the day branch, since parseDays refuses zero and "0d" would be an error.
  for (std::string_view off : {"off", "false", "no", "0", "0s", "0h", "0d"})
    if (t == off) return Maintenance{nanoseconds(0), false};
  if (t.ends_with("d")) {
    auto days = parseDays(std::string_view(t).substr(0, t.size() - 1));
    // A day count whose interval does not fit 64 bits of nanoseconds (106,752 days or more)
    // is refused rather than wrapped.
    constexpr std::int64_t kDayNanos = 24ll * 3600 * 1000 * 1000 * 1000;
    if (!days || *days > std::numeric_limits<std::int64_t>::max() / kDayNanos) return bad();
    return Maintenance{nanoseconds(*days * kDayNanos), true};
  }
  auto d = parseDuration(t);
  if (!d) return bad();
  // Zero in other spellings ("0ms") and negative lengths such as "-2h" mean off, not an error.
  if (d->count() <= 0) return Maintenance{nanoseconds(0), false};
  return Maintenance{*d, true};
}

}  // namespace wendrix::config
