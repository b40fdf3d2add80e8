/*
 * Pins the HTML that Tip builds from a language and a message key: an "i" button and a tooltip
 * text tied together by one id. The first test compares the whole markup; the others look for
 * fragments that show how the id is made, what is escaped and how the language changes the text.
 * The tests share no state.
 */
#include "runnercfg/tip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"

namespace wendrix::runnercfg {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Tip, TheMarkupOfTheSite) {
  EXPECT_EQ(Tip(i18n::Lang("en"), "rui.tip.cleanupWork"),
            R"(<span class="tip"><span class="tip-i" role="button" tabindex="0" )"
            R"(aria-expanded="false" aria-label="More information" )"
            R"(aria-describedby="tip-rui-tip-cleanupWork">i</span>)"
            R"(<span class="tip-b" role="tooltip" id="tip-rui-tip-cleanupWork">)" +
                base::HTMLEscape(i18n::T(i18n::Lang("en"), "rui.tip.cleanupWork")) +
                "</span></span>");
}

TEST(Tip, ButtonAndTooltipShareAnIdMadeFromTheKey) {
  const std::string html = Tip(i18n::Lang("en"), "tip.info");
  EXPECT_THAT(html, HasSubstr(R"(aria-describedby="tip-tip-info")"));
  EXPECT_THAT(html, HasSubstr(R"(role="tooltip" id="tip-tip-info">More information</span>)"));
  EXPECT_THAT(html, HasSubstr(R"(aria-label="More information")"));
  // The dot and the underscore both become hyphens: "ci.max_jobs" gives "tip-ci-max-jobs".
  EXPECT_THAT(Tip(i18n::Lang("en"), "ci.max_jobs"), HasSubstr(R"(id="tip-ci-max-jobs")"));
}

TEST(Tip, EscapesTheKeyAndTheText) {
  // A key without a message reads as itself; it still cannot break out of the markup.
  const std::string html = Tip(i18n::Lang("en"), R"(x"><script>)");
  EXPECT_THAT(html, Not(HasSubstr("<script>")));
  EXPECT_THAT(html, HasSubstr("x&#34;&gt;&lt;script&gt;"));
}

TEST(Tip, FollowsTheLanguage) {
  const std::string html = Tip(i18n::Lang("cuneiform"), "tip.info");
  EXPECT_THAT(html, Not(HasSubstr("More information")));
  // The id is the same as for English, because it comes from the key and not from the translated
  // text.
  EXPECT_THAT(html, HasSubstr(R"(id="tip-tip-info")"));
}

}  // namespace
}  // namespace wendrix::runnercfg
