/*
 * Pins the text FormatDuration gives: below a second one unit with a fraction, from a second up
 * hours, minutes and seconds.
 */
#include <gtest/gtest.h>

#include "base/time.h"

namespace wendrix::base {
namespace {

TEST(FormatDuration, Table) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // Smaller units stay once a larger one appears, so 24 hours is "24h0m0s".
  const Case kCases[] = {
      {nanoseconds(0), "0s"},          {nanoseconds(7), "7ns"},
      {microseconds(20), "20\u00b5s"}, {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(1500), "1.5ms"},   {seconds(45), "45s"},
      {milliseconds(1234), "1.234s"},  {minutes(1), "1m0s"},
      {minutes(90), "1h30m0s"},        {hours(24), "24h0m0s"},
      {hours(24 * 7), "168h0m0s"},     {hours(2) + minutes(45) + milliseconds(500), "2h45m0.5s"},
      {-seconds(90), "-1m30s"},
  };
  for (const auto& c : kCases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace wendrix::base
