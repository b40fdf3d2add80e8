/*
 * Runs ParseMaintenanceInterval over a table of texts and compares three results: whether the text
 * is accepted, whether maintenance is on, and the interval. A second test fixes the wording of the
 * error.
 */
#include <gtest/gtest.h>

#include "config/config.h"

namespace wendrix::config {
namespace {

using namespace std::chrono_literals;

TEST(ParseMaintenanceInterval, Table) {
  struct Case {
    const char* in;
    bool ok;
    bool enabled;
    std::chrono::nanoseconds every;
  };
  // An int64 of nanoseconds holds just under 106752 days, so 106751d passes and 106752d overflows,
  // as does 3000000h. Blank text means the default of 24 hours. Days must stand alone as a whole
  // number: 1.5d and 1h1d are refused. A bare 0 switches maintenance off, but a bare 1 lacks its
  // unit. A negative time such as -2h also means off, while -1d is an error.
  const Case cases[] = {
      {"", true, true, 24h},
      {"   ", true, true, 24h},
      {"off", true, false, 0ns},
      {"  OFF ", true, false, 0ns},
      {"false", true, false, 0ns},
      {"no", true, false, 0ns},
      {"0", true, false, 0ns},
      {"0s", true, false, 0ns},
      {"0h", true, false, 0ns},
      {"0d", true, false, 0ns},
      {"7d", true, true, 7 * 24h},
      {"+2D", true, true, 48h},
      {"106751d", true, true, 106751 * 24h},
      {"24h", true, true, 24h},
      {"1h30m", true, true, 90min},
      {"1.5h", true, true, 90min},
      {"90M", true, true, 90min},
      {".5s", true, true, 500ms},
      {"1500us", true, true, 1500us},
      {"1500\xc2\xb5s", true, true, 1500us},
      {"-2h", true, false, 0ns},
      {"0m0s", true, false, 0ns},
      {"1.5d", false, false, 0ns},
      {"-1d", false, false, 0ns},
      {"d", false, false, 0ns},
      {"00d", false, false, 0ns},
      {"106752d", false, false, 0ns},
      {"1w", false, false, 0ns},
      {"1h1d", false, false, 0ns},
      {"h", false, false, 0ns},
      {"1", false, false, 0ns},
      {"1.h", true, true, 1h},
      {".h", false, false, 0ns},
      {"3000000h", false, false, 0ns},
      {"weekly", false, false, 0ns},
  };
  for (const auto& c : cases) {
    auto r = ParseMaintenanceInterval(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << "\"" << c.in << "\"";
    // A refused text has no value to compare.
    if (!c.ok) continue;
    EXPECT_EQ(r->enabled, c.enabled) << c.in;
    EXPECT_EQ(r->every, c.every) << c.in;
  }
}

TEST(ParseMaintenanceInterval, ErrorQuotesTheLoweredText) {
  auto r = ParseMaintenanceInterval("  1.5D ");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "ongeldig maintenance_interval \"1.5d\"");
  // Quotes and tabs from the input come out escaped, so the message stays on one line.
  auto q = ParseMaintenanceInterval("a\"b\tc");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Text(), "ongeldig maintenance_interval \"a\\\"b\\tc\"");
}

}  // namespace
}  // namespace wendrix::config
