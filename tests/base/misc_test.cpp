/*
 * Tests small helpers that have no test file of their own: times, UTF-8 text, quoting for HTML and
 * the shell, random bytes, log lines, contexts and command-line flags. The tests share no state,
 * and most are tables of an input and the result wanted. Two go beyond plain calls: the quoting
 * test runs a real shell, and the context test uses a second thread to cancel a sleeper.
 */
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/exec.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "support/testutil.h"
#include "support/threads.h"

namespace wendrix::base {
namespace {

TEST(Time, RoundTripsAndNormalisesToUTC) {
  auto t = ParseRFC3339("2026-11-17T10:04:05+01:30");
  ASSERT_TRUE(t);
  // The offset is taken off to reach UTC: 10:04:05 less 1:30 is 08:34:05. In the next check the
  // fraction .999 is dropped, not rounded up to the next second.
  EXPECT_EQ(FormatRFC3339(*t), "2026-11-17T08:34:05Z");
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("2026-01-02T03:04:05.999Z")), "2026-01-02T03:04:05Z");
  // A date alone, a missing zone and a day the calendar doesn't have are refused, not filled in or
  // rolled over to the next month.
  for (const char* bad : {"", "2026-11-17", "2026-13-01T00:00:00Z", "2026-11-17T10:04:05",
                          "2026-02-30T00:00:00Z", "x026-11-17T10:04:05Z"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  // Unlike ParseRFC3339, reading a stored time reports no failure; an empty or unreadable text
  // gives the zero time, which callers can test with IsZero.
  EXPECT_TRUE(IsZero(ParseStoredTime("")));
  EXPECT_TRUE(IsZero(ParseStoredTime("garbage")));
}

TEST(UTF8, RepairsAndCutsAtCharacters) {
  // The literals are split after \xff because the b would otherwise be read as a further hex digit
  // of the escape.
  EXPECT_EQ(MakeValidUTF8("a\xff"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(MakeValidUTF8("\xC3"), "\xEF\xBF\xBD");
  // The replacement goes byte by byte: the three bytes of an encoded surrogate become three
  // replacement characters, not one.
  EXPECT_EQ(MakeValidUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // Surrogate.
  // Counts are in characters, not bytes: two characters of this text take three bytes, and its
  // five take six.
  EXPECT_EQ(CutRunes("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(RuneCount("h\xC3\xA9llo"), 5u);
  EXPECT_TRUE(ValidUTF8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(ValidUTF8("\xC0\x80"));  // Overlong.
}

TEST(UTF8, UnicodeSpaceIsTheWhiteSpaceProperty) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsUnicodeSpace(r)) << static_cast<unsigned>(r);
  }
  // Looking blank isn't enough: the zero-width space, the byte order mark and the soft hyphen lack
  // the property, and so does the control character U+001F, though tab and newline have it.
  for (char32_t r : {U'a', U'\0', U'\u001F', U'\u200B', U'\uFEFF', U'\u00AD'}) {
    EXPECT_FALSE(IsUnicodeSpace(r)) << static_cast<unsigned>(r);
  }
}

TEST(UTF8, TrimUnicodeSpaceCutsWhiteSpaceOfAnyKindAtBothEndsOnly) {
  struct Case {
    std::string_view name, in, want;
  };
  // Trimming stops at the first character that is no white space, and a byte that is no valid
  // UTF-8 counts as such, so it is kept and not dropped.
  const Case kCases[] = {
      {"ascii", " \t a b \n", "a b"},
      {"no-break and ideographic spaces", "\xC2\xA0x\xE3\x80\x80", "x"},
      {"only white space", " \xE2\x80\xA8\n", ""},
      {"empty", "", ""},
      {"a bad byte is kept", " \xff ", "\xff"},
      {"zero-width space is no white space", "\xE2\x80\x8B", "\xE2\x80\x8B"},
  };
  for (const Case& c : kCases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.name;
}

TEST(UTF8, ShowsAsNothingWithoutAVisibleBaseCharacter) {
  struct Case {
    std::string name, in;
    bool want;
  };
  // One visible character is enough to make the answer false. A combining mark adds nothing by
  // itself, so the accent alone shows as nothing, while the same accent after e doesn't; a bad
  // byte counts as visible.
  const Case kCases[] = {
      {"empty", "", true},
      {"blanks", " \t\n", true},
      {"zero-width space", "\xe2\x80\x8b", true},
      {"word joiner", "\xe2\x81\xa0", true},
      {"byte order mark", "\xef\xbb\xbf", true},
      {"Mongolian vowel separator", "\xe1\xa0\x8e", true},
      {"soft hyphen between spaces", " \xc2\xad\xe3\x80\x80", true},
      {"tag characters", "\xf3\xa0\x80\x81\xf3\xa0\x81\xbf", true},
      {"Hangul filler", "\xe3\x85\xa4", true},
      {"blank Braille pattern and a blank", "\xe2\xa0\x80 ", true},
      {"a combining accent alone", "\xcc\x81", true},
      {"a spacing mark and an enclosing mark", "\xe0\xa4\x83\xe2\x83\x9d", true},
      {"a letter with its accent", "e\xcc\x81", false},
      {"a Braille pattern with a dot", "\xe2\xa0\x81", false},
      {"a letter", "\xe2\x80\x8bx", false},
      {"a bad byte shows", "\xe2\x80\x8b\xff", false},
      {"a visible symbol", "\xe2\x80\x8b\xe2\x98\x83", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(ShowsAsNothing(c.in), c.want) << c.name;
  // Each code point of category Cf in the planes used, and none of its neighbours.
  for (char32_t r :
       {0xADu,   0x600u,  0x605u,   0x61Cu,   0x6DDu,   0x70Fu,   0x890u,   0x8E2u,   0x180Eu,
        0x200Bu, 0x200Fu, 0x202Au,  0x202Eu,  0x2060u,  0x2064u,  0x2066u,  0x206Fu,  0xFEFFu,
        0xFFF9u, 0xFFFBu, 0x110BDu, 0x13430u, 0x1BCA0u, 0x1D173u, 0xE0001u, 0xE0020u, 0xE007Fu})
    EXPECT_TRUE(IsFormatChar(r)) << std::hex << static_cast<std::uint32_t>(r);
  // Most of these sit right beside a format character: 0x2065, for one, falls in the gap between
  // 0x2064 and 0x2066, so a single range from 0x2060 to 0x206F would be wrong.
  for (char32_t r : {0x41u, 0xACu, 0x606u, 0x2065u, 0x2070u, 0xFEFEu, 0xE0080u})
    EXPECT_FALSE(IsFormatChar(r)) << std::hex << static_cast<std::uint32_t>(r);
  // Combining marks at the ends of their ranges, in the first and the last plane, and their
  // neighbours.
  for (char32_t r :
       {0x300u, 0x36Fu, 0x483u, 0x489u, 0x903u, 0x20DDu, 0xFE0Fu, 0x1D165u, 0xE0100u, 0xE01EFu})
    EXPECT_TRUE(IsCombiningMark(r)) << std::hex << static_cast<std::uint32_t>(r);
  for (char32_t r :
       {0x2FFu, 0x370u, 0x482u, 0x48Au, 0x904u, 0xFE10u, 0xE00FFu, 0xE01F0u, 0x10FFFFu})
    EXPECT_FALSE(IsCombiningMark(r)) << std::hex << static_cast<std::uint32_t>(r);
}

TEST(UTF8, CutBytesNeverSplitsACharacter) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t n;
    std::string want;
  };
  // A cut inside a character moves back to its start: in the four-byte case 4 bytes would hold a
  // and three quarters of the character, so only a is left. Continuation bytes with no lead byte
  // belong to no character, so there the cut stays at 5 and doesn't run back to the a.
  const Case kCases[] = {
      {"short enough", "abc", 5, "abc"},
      {"plain bytes", "abcdef", 4, "abcd"},
      {"before a two-byte character", "ab\xC3\xA9", 3, "ab"},
      {"after it", "ab\xC3\xA9x", 4, "ab\xC3\xA9"},
      {"inside a four-byte character", std::string("a\xF0\x9F\x98\x80") + "b", 4, "a"},
      {"stray continuation bytes stay cut", "a\x80\x80\x80\x80\x80", 5, "a\x80\x80\x80\x80"},
  };
  for (const auto& c : kCases) EXPECT_EQ(CutBytes(c.in, c.n), c.want) << c.name;
}

TEST(UTF8, LowerTextFollowsUnicodeAndKeepsBadBytes) {
  EXPECT_EQ(LowerText("FIX Login"), "fix login");
  EXPECT_EQ(LowerText("\xC3\x84RGER \xD0\x90"), "\xC3\xA4rger \xD0\xB0");  // Ä, Cyrillic А.
  // The text is joined from two pieces since \xFFB in one literal would be read as a single
  // escape. The bad byte passes through, and the letter after it is still lowered.
  EXPECT_EQ(LowerText(std::string("a\xFF") + "B"), std::string("a\xFF") + "b");
}

TEST(Strings, HTMLEscapeReplacesTheFiveMarkupCharactersOnly) {
  // An entity already in the text is escaped again, &amp; becoming &amp;amp;, so escaping twice
  // changes the result: a text must pass through here just once.
  EXPECT_EQ(HTMLEscape(R"(<a href="x" title='y'>&amp;</a>)"),
            "&lt;a href=&#34;x&#34; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
  EXPECT_EQ(HTMLEscape("h\xC3\xA9 /=;\n"), "h\xC3\xA9 /=;\n");
}

// The shell reads each quoted text back as one word holding exactly that text.
TEST(Strings, ShellQuoteIsOneWordTheShellReadsBackUnchanged) {
  for (std::string_view word :
       {"", "plain", "it's data", "''", "a\\b \"c\" $HOME `x` *", "two\nlines"}) {
    Command c;
    // The shell's printf repeats its format for each argument, so a text that fell apart into two
    // words would come back with two bars instead of one.
    c.argv = {"/bin/sh", "-c", "printf '%s|' " + ShellQuote(word)};
    auto out = base::Run(Context::Background(), c);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->out, std::string(word) + "|") << word;
  }
}

TEST(Random, FillsEveryByteAskedForAndNeverRepeats) {
  EXPECT_EQ(*RandomBytes(0), "");
  // Large enough that the kernel may hand the bytes over in more than one piece.
  auto big = RandomBytes(40 << 20);
  ASSERT_TRUE(big);
  ASSERT_EQ(big->size(), std::size_t{40} << 20);
  // A tail left unfilled would stay zero.
  EXPECT_NE(big->substr(big->size() - 64), std::string(64, '\0'));
  // Each byte gives two hex digits, so 16 bytes make 32.
  auto a = RandomHex(16), b = RandomHex(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(Logger, WritesKeyValueLinesAndQuotesWhenNeeded) {
  // FormatRecord leaves out the time, which makes its result fixed enough to compare whole. A
  // value is quoted when it is empty or holds a space or a quote; the colon in an address doesn't
  // call for it.
  std::string line = Logger::FormatRecord(
      Level::kInfo, "Wendrix luistert",
      {{"addr", "127.0.0.1:8080"}, {"n", 3}, {"empty", ""}, {"q", "a\"b"}, ErrAttr(Error("x y"))});
  EXPECT_EQ(line,
            "level=INFO msg=\"Wendrix luistert\" addr=127.0.0.1:8080 n=3 empty=\"\" "
            "q=\"a\\\"b\" err=\"x y\"");
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); });
  // With no level set, Debug falls below what is logged and Warn doesn't, so one line must reach
  // the sink. That line starts with the time and ends in a newline, unlike the bare record above.
  log.Debug("dropped");
  log.Warn("kept", {{"k", "v"}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("time=")) << lines[0];
  EXPECT_NE(lines[0].find(" level=WARN msg=kept k=v\n"), std::string::npos) << lines[0];
}

TEST(Context, CancelReachesChildrenAndWakesSleepers) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithTimeout(parent, std::chrono::hours(1));
  EXPECT_FALSE(child.Done());
  EXPECT_TRUE(child.Deadline().has_value());
  // The capture list is evaluated on the test's own thread, so tid names the thread that is about
  // to sleep. The new thread cancels only once that one is blocked, so the test proves that a
  // sleeper is woken and not just that Sleep returns early on an ended context.
  std::thread t([c = cancel, tid = wendrix::testing::ThreadID()] {
    EXPECT_TRUE(wendrix::testing::WaitFor([&] { return wendrix::testing::ThreadBlocked(tid); }));
    c();
  });
  EXPECT_FALSE(child.Sleep(std::chrono::hours(1)));  // Woken by the parent's cancel.
  t.join();
  EXPECT_TRUE(child.Done());
  // The child reports the parent's cancellation, not a deadline, as its own hour hasn't run out;
  // the context below, which ends by its 10 ms timeout, reports the other error.
  EXPECT_TRUE(child.Err().error().Is(ErrCanceled));
  auto [short_, c2] = WithTimeout(Context::Background(), std::chrono::milliseconds(10));
  EXPECT_FALSE(short_.Sleep(std::chrono::hours(1)));
  EXPECT_TRUE(short_.Err().error().Is(ErrDeadlineExceeded));
  EXPECT_FALSE(Context::Background().Done());
}

TEST(FlagSet, ParsesLikeTheCommandsExpect) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    FlagSet::Outcome want;
    std::string config, user;
    std::vector<std::string> rest;
  };
  // Parsing ends at the first argument that is no flag, and that argument is kept in the rest:
  // after extra, --config is plain text and config stays empty. A double dash ends it too but is
  // itself left out of the rest.
  const Case cases[] = {
      {"one dash and next arg", {"-config", "a.yml"}, FlagSet::Outcome::kOk, "a.yml", "", {}},
      {"two dashes and =",
       {"--config=b.yml", "--user", "Rix"},
       FlagSet::Outcome::kOk,
       "b.yml",
       "Rix",
       {}},
      {"stops at non-flag",
       {"--user", "x", "extra", "--config", "c"},
       FlagSet::Outcome::kOk,
       "",
       "x",
       {"extra", "--config", "c"}},
      {"double dash ends", {"--", "--user"}, FlagSet::Outcome::kOk, "", "", {"--user"}},
      {"unknown flag", {"--nope"}, FlagSet::Outcome::kError, "", "", {}},
      {"missing value", {"--user"}, FlagSet::Outcome::kError, "", "", {}},
      {"help", {"-h"}, FlagSet::Outcome::kHelp, "", "", {}},
      {"long help", {"--help"}, FlagSet::Outcome::kHelp, "", "", {}},
  };
  for (const auto& c : cases) {
    FlagSet fs("token");
    std::string config, user, name;
    // Each flag is tied to a local variable before Parse, which writes through the pointer, so
    // those variables must outlive the call. A flag that isn't given leaves its default, as name
    // shows with cli.
    fs.String("config", &config, "", "pad naar config.yml");
    fs.String("user", &user, "", "gebruikersnaam");
    fs.String("name", &name, "cli", "naam van het token");
    std::string msg;
    EXPECT_EQ(fs.Parse(c.args, &msg), c.want) << c.name;
    if (c.want == FlagSet::Outcome::kOk) {
      EXPECT_EQ(config, c.config) << c.name;
      EXPECT_EQ(user, c.user) << c.name;
      EXPECT_EQ(name, "cli") << c.name;
      EXPECT_EQ(fs.Rest(), c.rest) << c.name;
    } else {
      // Both an error and a request for help must put the usage text in msg, with a default shown
      // only as part of the flag that has one.
      EXPECT_NE(msg.find("pad naar config.yml"), std::string::npos) << c.name << msg;
      EXPECT_NE(msg.find("naam van het token (default \"cli\")"), std::string::npos) << msg;
    }
  }
}

}  // namespace
}  // namespace wendrix::base
