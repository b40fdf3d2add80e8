// The runner panel's template functions and the failure it carries in its address.
#include "runnercfg/panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wendrix::runnercfg {
namespace {

using namespace std::chrono_literals;

TEST(PanelFuncs, Texts) {
  EXPECT_EQ(shortText(std::string(60, 'a')), std::string(60, 'a'));
  // The limit holds 60 letters and the cut leaves 57, to which the ellipsis adds one character but
  // three bytes in UTF-8, so the result is again 60 bytes long.
  EXPECT_EQ(shortText(std::string(61, 'a')), std::string(57, 'a') + "…");
  const Instant t0 = std::chrono::system_clock::now();
  // Rounding has to come before the split into minutes: 59.6 s becomes 60 s and then 1m00s, where
  // splitting first would show 60s.
  EXPECT_EQ(durText(t0, t0 + 59600ms, t0), "1m00s") << "taken to the nearest second first";
  EXPECT_EQ(durText(t0, t0 + 125s, t0), "2m05s");
  EXPECT_EQ(durText(t0, t0 + 4s, t0), "4s");
  // A default Instant, the clock's epoch, stands for "not finished"; the third argument then
  // serves as the end.
  EXPECT_EQ(durText(t0, Instant{}, t0 + 30s), "30s") << "a running job up to now";
  EXPECT_EQ(cpusText(0), "");
  EXPECT_EQ(cpusText(2), "2");
  EXPECT_EQ(cpusText(1.25), "1.25");
  EXPECT_EQ(gbText(16384), "16.0");
  EXPECT_EQ(gbText(1000), "1.0");
}

TEST(PanelFailure, KeyAndArgumentsTravelInTheAddress) {
  // The bar separates the key from its arguments, so a bar inside an argument is turned into a
  // slash: team/a|b travels as team/a/b.
  EXPECT_EQ(EncodeFailure(Err("rui.err.presetBoth", {base::Arg("team/a|b")})),
            "rui.err.presetBoth|team/a/b");
  EXPECT_EQ(EncodeFailure(Err("rui.err.concurrency")), "rui.err.concurrency");
  // An error without a key gives way to a general one, and its own text stays out of the address.
  EXPECT_EQ(EncodeFailure(Error("disk full")), "rui.err.save");
}

TEST(PanelRender, ARecentJobWithAnUnknownStatusShowsItsKey) {
  PanelView v;
  JobInfo j;
  j.ID = 7;
  j.Name = "odd";
  j.Status = "weird";
  v.Recent.push_back(j);
  v.Status.Kind = "builtin";
  const std::string html = Render(v);
  EXPECT_THAT(html, ::testing::HasSubstr("rui.job.weird"));
  EXPECT_THAT(html, ::testing::HasSubstr("<details class=\"rui-add\" open>"))
      << "open without own presets";
  v.S.Presets.push_back(Preset{"team/x", "alpine", "", "", ""});
  EXPECT_THAT(Render(v), ::testing::HasSubstr("<details class=\"rui-add\">"));
}

}  // namespace
}  // namespace wendrix::runnercfg
