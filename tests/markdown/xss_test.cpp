// Hostile texts render with no active content: every element and attribute is the renderer's
// own, no target runs script, and every quote and angle bracket of the source stays escaped.
#include <gtest/gtest.h>

#include "html_check.h"
#include "markdown/markdown.h"

namespace wendrix::markdown {
namespace {

// The rows carry no expected output, so a new hostile text needs only a new line here. Views made
// from literals end at the first zero byte, so a row cannot contain one this way. A hex escape
// takes in all hex digits after it: "\x01j" ends before the "j", but an "a" to "f" there would
// become part of the escape.
const std::string_view kCorpus[] = {
    // Event attributes and other attributes of allowed and refused tags.
    "<img src=x onerror=alert(1)>",
    "<img src=\"a.png\" onload=\"alert(1)\" alt=\"x\">",
    "<IMG SRC=a.png ONERROR=alert(1)>",
    "<a href='x' onclick='alert(1)'>x</a>",
    "<a href=\"https://e.org/\" onmouseover=alert(1) style=\"behavior:url(x)\">x</a>",
    "<img src=x o&#110;error=alert(1)>",
    "<div onmouseover=alert(1)>x</div><span style=\"x:expression(alert(1))\">y</span>",
    "<svg onload=alert(1)>",
    "<body onload=alert(1)>",
    "<details open ontoggle=alert(1)>",
    "<input autofocus onfocus=alert(1)>",
    "<iframe src=javascript:alert(1)></iframe>",
    "<object data=javascript:alert(1)>",
    "<embed src=javascript:alert(1)>",
    "<meta http-equiv=refresh content=\"0;url=javascript:alert(1)\">",
    "<base href=javascript:alert(1)//>",
    "<form action=javascript:alert(1)><button>x</button>",
    "<math><mi xlink:href=\"javascript:alert(1)\">x</mi></math>",
    "<style>*{x:expression(alert(1))}</style>",
    "<!-- <script>alert(1)</script> -->",
    "<![CDATA[<script>alert(1)</script>]]>",
    "<scr<script>ipt>alert(1)</script>",
    // javascript: and data: targets, plain and entity-encoded.
    "<a href=\"javascript:alert(1)\">x</a>",
    "<a href=\" JaVaScRiPt:alert(1)\">x</a>",
    "<a href=\"&#106;avascript:alert(1)\">x</a>",
    "<a href=\"&#x6A;avascript&#x3A;alert(1)\">x</a>",
    "<a href=\"&#0000106&#0000097vascript:alert(1)\">x</a>",
    "<a href=\"jav&#x09;ascript:alert(1)\">x</a>",
    "<a href=\"jav&Tab;ascript:alert(1)\">x</a>",
    "<a href=\"javascript&colon;alert(1)\">x</a>",
    "<a href=\"&#1;javascript:alert(1)\">x</a>",
    "<a href=\"data:text/html;base64,PHNjcmlwdD4=\">x</a>",
    "<a href=\"vbscript:msgbox(1)\">x</a>",
    "<a href=\"./javascript:alert(1)\">x</a>",
    "<a href=\"\x01javascript:alert(1)\">x</a>",
    "[x](javascript:alert(1))",
    "[x](JAVASCRIPT:alert(1))",
    "[x]( javascript:alert(1) )",
    "[x](./javascript:alert(1))",
    "[x](java%0ascript:alert(1))",
    "[x](&#106;avascript:alert(1))",
    "[x](\x01javascript:alert(1))",
    "[x](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)",
    "[x](./data:text/html,x)",
    "[x](vbscript:msgbox(1))",
    "[x](<javascript:alert(1)>)",
    "![x](javascript:alert(1))",
    "![x](data:image/svg+xml,<svg onload=alert(1)>)",
    "![x](data:image/svg+xml;base64,PHN2Zz4=)",
    "![x](DATA:text/html,x)",
    "<img src=\"javascript:alert(1)\">",
    "<img src=\"data:text/html,x\">",
    "<img src=\"&#x64;ata:image/svg+xml,x\">",
    "<img src=\"  javascript:alert(1)\">",
    "https://e.org/a.png\"onerror=\"alert(1)",
    "https://e.org/a.png'onerror='alert(1).png",
    "https://e.org/<script>.png",
    // Nested and broken quotes.
    "<img alt='\"><script>alert(1)</script>' src=a.png>",
    "<img src=a.png alt=\"'><img src=x onerror=alert(1)>\">",
    "<a href=\"x\" title=\"'\" onmouseover=\"alert(1)\">x</a>",
    "<img src=\"https://e.org/x.png\" title=\"&quot; onerror=&quot;alert(1)\">",
    "[a\"onmouseover=\"alert(1)](x)",
    "![a\" onerror=\"alert(1)](x.png)",
    "[x](x\" onmouseover=\"alert(1))",
    "![x](a.png \"t\\\" onerror=alert(1)\")",
    "<a href='x\"onmouseover=\"alert(1)'>x</a>",
    "<a href=x\"onmouseover=alert(1)>x</a>",
    // Markup in every block.
    "# <script>alert(1)</script>",
    "- [ ] <img src=x onerror=alert(1)>",
    "| <script> | x |\n|---|---|\n| <b onclick=x> | y |",
    "```\n</code></pre><script>alert(1)</script>\n```",
    "`</code><script>`",
    "**<script>**alert(1)**</script>**",
    "[<a href=javascript:x>y</a>](https://e.org)",
    "#1\" onmouseover=\"alert(1)",
    "&lt;script&gt;alert(1)&lt;/script&gt;",
    // Links inside links.
    "[notes #1 and !2](docs/notes.md)",
    "<a href=x>#3 [y](z) <a href=w>v</a> https://e.org/a.png</a>",
    "[**#4** https://e.org/b.png <a href=y>z</a>](x)",
};

// The rows below fill these by position, and RenderTasks takes base, rev and repo in the same
// order. All are plain strings, so swapping two would still compile and quietly test other
// settings.
struct Context {
  std::string_view name, base, rev, repo;
};
// The rows differ in which settings are empty, so that relative targets and references such as
// "#1" are rendered both with and without a base, a revision and a repository.
const Context kContexts[] = {
    {"issue", "", "", "/team/app"},
    {"file", "/team/app/-/blob/docs/", "main", "/team/app"},
    {"help", "/help/", "", ""},
};

TEST(Xss, CorpusRendersWithoutActiveContent) {
  // The filled options run beside the default ones, so that a hostile text is also rendered with
  // the task form settings in place, as in the row that puts an image tag behind "- [ ]".
  TaskOptions forms{"/team/app/-/tasks", "tok", "issue", "1", true, "", ""};
  for (const auto& ctx : kContexts) {
    for (std::string_view text : kCorpus) {
      for (const TaskOptions& options : {TaskOptions{}, forms}) {
        std::string html = RenderTasks(text, ctx.base, ctx.rev, ctx.repo, options);
        // CheckMarkup answers with its complaint, or with an empty string for clean markup, so a
        // failure prints the reason next to the source and the rendered result.
        EXPECT_EQ(testing::CheckMarkup(html), "") << ctx.name << ": " << text << "\n" << html;
        std::string lower;
        // Only ASCII capitals change: "S" is 0x53 and becomes 0x73, "s". Bytes of multi-byte
        // characters stay as they are, and no locale has a say.
        for (char c : html) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
        // This second look does not depend on the checker. Escaped text passes, since "&lt;script"
        // holds no "<script".
        EXPECT_EQ(lower.find("<script"), std::string::npos) << text;
      }
    }
  }
}

// The checker itself refuses what the corpus must never produce.
TEST(Xss, CheckerRefusesActiveMarkup) {
  // Without these rows a checker that accepted everything would let the corpus test pass. Some
  // hide the scheme behind capitals, a leading blank, a tab or "&#9;", since browsers drop tabs
  // inside a URL; the checker has to see through them. Others are merely malformed: a wrong quote
  // character, a bare quote in text, an unclosed or mismatched tag, a link inside a link.
  const std::string_view kBad[] = {
      "<script>x</script>",
      "<img src=\"x\" onerror=\"y\">",
      "<a href=\"javascript:x\">y</a>",
      "<a href=\" java&#9;script:x\">y</a>",
      "<a href=\"JAVA\tSCRIPT:x\">y</a>",
      "<img src=\"data:image/svg+xml,x\">",
      "<a href='x'>y</a>",
      "<p>a \" b</p>",
      "<p>x",
      "<p>&copy;</p>",
      "<em>x</strong>",
      "<a href=\"/x\">y <a href=\"/z\">1</a></a>",
  };
  for (std::string_view html : kBad) EXPECT_NE(testing::CheckMarkup(html), "") << html;
  // The opposite check: a checker that refused everything would pass the loop above but fail here,
  // on an escaped ampersand in a target and escaped angle brackets in text.
  EXPECT_EQ(testing::CheckMarkup("<p><a href=\"/x?a=1&amp;b\">y</a> &lt;b&gt;</p>\n"), "");
}

}  // namespace
}  // namespace wendrix::markdown
