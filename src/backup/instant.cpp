/*
 * Turns nanosecond instants into RFC 3339 text and back; the base routines handle whole seconds,
 * the code here the fraction. The epoch itself counts as unset, so it is written as year 1.
 */
#include "backup/instant.h"

#include "base/time.h"

namespace wendrix::backup {

namespace {

constexpr const char* kZeroText = "0001-01-01T00:00:00Z";

}  // namespace

Instant NowInstant() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string FormatInstant(Instant t) {
  if (IsZero(t)) return kZeroText;
  // Floor keeps the remainder between 0 and 999999999 before 1970 too: half a second before the
  // epoch gives second -1 and 500000000.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = (t - secs).count();
  std::string text = base::FormatRFC3339(base::Time(secs.time_since_epoch()));
  if (nanos == 0) return text;
  std::string frac = base::Sprintf("%09d", static_cast<long long>(nanos));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  text.insert(text.size() - 1, "." + frac);
  return text;
}

Result<Instant> ParseInstant(std::string_view text) {
  auto secs = TRY(base::ParseRFC3339(text));
  // Year 1 does not fit in 64-bit nanoseconds, so it returns before the conversion below.
  if (base::Unix(secs) == base::Unix(*base::ParseRFC3339(kZeroText))) return Instant{};
  // The whole seconds come from the shared parser, which checked the form; the fraction, when
  // there is one, stands right after them.
  std::int64_t nanos = 0;
  if (text.size() > 19 && text[19] == '.') {
    std::int64_t scale = 100'000'000;
    for (std::size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      nanos += (text[i] - '0') * scale;
      // After nine digits scale is 0, so further ones add nothing.
      scale /= 10;
    }
  }
  return Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(secs.time_since_epoch()) +
                 std::chrono::nanoseconds(nanos));
}

}  // namespace wendrix::backup
