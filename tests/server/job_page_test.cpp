// The job page and its log route: the log read into sections and numbered lines with times of
// day and colour spans, the ANSI reader of the server and of the page script over one table of
// cases, the log's tail from a byte offset, the raw log, queue places, environment links,
// sources and the expired notice; and the answers for jobs that are not there.
#include "server/ci/job_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "embedded/embedded.h"
#include "site.h"
#include "store/ci/pipeline_status.h"
#include "store/members.h"
#include "store/repos.h"
#include "store/sessions.h"
#include "support/browser.h"

namespace wendrix::server {
// Spans as test failures print them.
void PrintTo(const LogSpan& s, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(s.Class) << ", " << ::testing::PrintToString(s.Text)
      << "}";
}
}  // namespace wendrix::server

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kEsc = "\x1b";

TEST(ParseLog, SectionsLinesTimesAndSpans) {
  // The first output line starts with a window title ended by BEL, has one word in bold green and
  // ends in an erase sequence. None of these may show up as text or leave an empty span behind.
  const std::string log =
      "2026-03-01T14:02:01+01:00\tsection_start:prepare:Preparing the docker executor\n"
      "2026-03-01T14:02:02+01:00\t" +
      kEsc + "]0;build 7\x07Using " + kEsc + "[1;32mdocker" + kEsc + "[0m executor" + kEsc +
      "[0K\n"
      "2026-03-01T14:02:03+01:00\tPulling image\n"
      "2026-03-01T14:02:08+01:00\tsection_end:prepare:Preparing the docker executor\t00:07\n"
      "a line without a tab\n";
  // Two blocks: the section, and the line that follows its end marker.
  const auto blocks = parseLog(log);
  ASSERT_EQ(blocks.size(), 2u);
  const LogBlock& prep = blocks[0];
  EXPECT_TRUE(prep.Section);
  // Open is true although the end marker has been read, so it does not tell whether a section is
  // still running.
  EXPECT_TRUE(prep.Open);
  EXPECT_EQ(prep.Title, "Preparing the docker executor");
  EXPECT_EQ(prep.Duration, "00:07");
  ASSERT_EQ(prep.Lines.size(), 2u);
  // Marker lines take no number, so the first line of output is 1.
  EXPECT_EQ(prep.Lines[0].N, 1);
  // The clock is in UTC: 14:02:02 at +01:00 is 13:02:02.
  EXPECT_EQ(prep.Lines[0].Time, "13:02:02");
  EXPECT_EQ(prep.Lines[0].Spans,
            (std::vector<LogSpan>{
                {"", "Using "}, {"ansi-bold ansi-fg-green", "docker"}, {"", " executor"}}));
  EXPECT_EQ(prep.Lines[1].N, 2);
  EXPECT_EQ(prep.Lines[1].Time, "13:02:03");
  EXPECT_EQ(prep.Lines[1].Text, "Pulling image");
  const LogBlock& plain = blocks[1];
  EXPECT_FALSE(plain.Section);
  ASSERT_EQ(plain.Lines.size(), 1u);
  // Numbers run on across blocks and do not start again after a section.
  EXPECT_EQ(plain.Lines[0].N, 3);
  // Without a tab there is no stamp to split off: the time is empty and the whole line is text.
  EXPECT_EQ(plain.Lines[0].Time, "");
  EXPECT_EQ(plain.Lines[0].Text, "a line without a tab");
}

TEST(ParseLog, MarkersAndEdges) {
  const std::string t = "2026-03-01T10:00:00Z\t";
  struct Case {
    std::string name, log;
    // Each block as its title (sections, "-" for a plain block), duration and line numbers.
    std::vector<std::tuple<std::string, std::string, std::vector<int>>> want;
  };
  const Case kCases[] = {
      {"empty", "", {}},
      {"blank lines only", "\n\n", {}},
      {"plain lines, one block each", t + "a\n" + t + "b\n", {{"-", "", {1}}, {"-", "", {2}}}},
      {"a second start closes the first without duration",
       t + "section_start:a:First\n" + t + "x\n" + t + "section_start:b:Second\n" + t + "y\n" + t +
           "section_end:b:Second\t00:02\n",
       {{"First", "", {1}}, {"Second", "00:02", {2}}}},
      {"an end without an open section is dropped",
       t + "section_end:a:A\t00:01\n" + t + "x\n",
       {{"-", "", {1}}}},
      {"still open at the end", t + "section_start:s:Script\n" + t + "x\n", {{"Script", "", {1}}}},
      {"a start without title shows its id", t + "section_start:prepare\n", {{"prepare", "", {}}}},
      {"an end marker's title is not compared",
       t + "section_start:a:A\n" + t + "section_end:zzz:Other\n",
       {{"A", "", {}}}},
  };
  for (const Case& c : kCases) {
    const auto blocks = parseLog(c.log);
    // Blocks are cut down to what the table compares: spans and times are left to the other tests.
    std::vector<std::tuple<std::string, std::string, std::vector<int>>> got;
    for (const auto& b : blocks) {
      std::vector<int> lines;
      for (const auto& l : b.Lines) lines.push_back(l.N);
      // A plain block is written as "-" so that it cannot pass for a section with an empty title.
      got.emplace_back(b.Section ? b.Title : "-", b.Duration, lines);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ClockOf, Stamps) {
  struct Case {
    std::string stamp, want;
  };
  // RFC 3339 stamps are converted to UTC and lose their fraction: 00:30:00.123 at -02:30 is two
  // and a half hours later in UTC, 03:00:00. Other stamps are cut by position and not converted,
  // and only if there is a "T" before the time.
  const Case kCases[] = {
      {"2026-03-01T14:02:03+01:00", "13:02:03"},
      {"2026-03-01T00:30:00.123-02:30", "03:00:00"},
      {"2026-03-01T23:59:59Z", "23:59:59"},
      {"2026-03-01T14:02:03 local", "14:02:03"},  // Not RFC 3339: its characters 11 to 18.
      {"2026-03-01 14:02:03", ""},                // No "T".
      {"short", ""},
      {"", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(clockOf(c.stamp), c.want) << c.stamp;
}

// One table for the server's reader and the page script's: each case with the server's spans
// and, where the script differs by design, its own.
struct AnsiCase {
  std::string name, text;
  // Classes are joined by one space in the order the reader writes them, and the comparison is
  // exact, so a change of order fails the tests.
  std::vector<LogSpan> server;
  // An empty list is not the same as an absent one: it says that the script returns no spans at
  // all, where the server returns a single empty one.
  std::optional<std::vector<LogSpan>> script;  // The same as the server's when absent.
};

// Class order is fixed and does not follow the codes. In "4;3;2;1;44;93" the 1 takes back the dim
// set by 2, and the rest comes out as bold, italic, underline, foreground, background. A span ends
// at each sequence that follows text, even if the style stays the same, so the erase case gives
// three yellow spans and not one.
std::vector<AnsiCase> ansiCases() {
  const std::string e = kEsc;
  // In the 256-colour form, index 9 is bright red and 4 is blue; 200 gets no class, but its number
  // is still used up and not read as a code of its own. "38;2" takes three values, so in
  // "38;2;255;0;0;1" the last 1 is bold. With "38;2;1;4" only two values are left, and the server
  // then reads 1 and 4 as bold and underline. For "1:5;31" the server takes the first piece as a
  // reset, while the script takes it as 1, bold.
  return {
      {"bold red then plain",
       e + "[1;31mERROR" + e + "[0m done",
       {{"ansi-bold ansi-fg-red", "ERROR"}, {"", " done"}}},
      {"1 switches dim off", e + "[2;1mx", {{"ansi-bold", "x"}}},
      {"dim after bold stays", e + "[1;2mx", {{"ansi-bold ansi-dim", "x"}}},
      {"256 colours: bright", e + "[38;5;9mx", {{"ansi-fg-bright-red", "x"}}},
      {"256 colours: background", e + "[48;5;4mx", {{"ansi-bg-blue", "x"}}},
      {"256 colours beyond 15", e + "[38;5;200mx", {{"", "x"}}},
      {"24-bit skipped, bold kept", e + "[38;2;255;0;0;1mx", {{"ansi-bold", "x"}}},
      {"24-bit cut short: the values are read as codes on the server",
       e + "[38;2;1;4mx",
       {{"ansi-bold ansi-underline", "x"}},
       std::vector<LogSpan>{{"", "x"}}},
      {"empty resets", e + "[1mA" + e + "[mB", {{"ansi-bold", "A"}, {"", "B"}}},
      {"0 resets", e + "[1mA" + e + "[0mB", {{"ansi-bold", "A"}, {"", "B"}}},
      {"empty piece resets, then green", e + "[1m" + e + "[;32mx", {{"ansi-fg-green", "x"}}},
      {"erase sequences leave the style",
       e + "[33ma" + e + "[0Kb" + e + "[2Jc",
       {{"ansi-fg-yellow", "a"}, {"ansi-fg-yellow", "b"}, {"ansi-fg-yellow", "c"}}},
      {"blink and reverse do nothing", e + "[5mx" + e + "[7my", {{"", "x"}, {"", "y"}}},
      {"attributes and colours in their order",
       e + "[4;3;2;1;44;93mx",
       {{"ansi-bold ansi-italic ansi-underline ansi-fg-bright-yellow ansi-bg-blue", "x"}}},
      {"22 23 24 39 49 switch off", e + "[1;3;4;31;41m" + e + "[22;23;24;39;49mx", {{"", "x"}}},
      {"a window title ended by BEL",
       e + "]0;title\x07text",
       {{"", "text"}},
       std::vector<LogSpan>{{"", e + "]0;title\x07text"}}},
      {"a hyperlink ended by ESC backslash",
       "a" + e + "]8;;http://x" + e + "\\b",
       {{"", "a"}, {"", "b"}},
       std::vector<LogSpan>{{"", "a" + e + "]8;;http://x" + e + "\\b"}}},
      {"an unterminated title stays", e + "]0;title text", {{"", e + "]0;title text"}}},
      {"no final byte keeps the text", "x" + e + "[31", {{"", "x" + e + "[31"}}},
      {"a piece that is no number: 0 on the server, its leading digits in the script",
       e + "[1:5;31mx",
       {{"ansi-fg-red", "x"}},
       std::vector<LogSpan>{{"ansi-bold ansi-fg-red", "x"}}},
      {"a lone escape and one before another byte", "a" + e + "b" + e, {{"", "a" + e + "b" + e}}},
      {"only a reset shows nothing", e + "[0m", {{"", ""}}, std::vector<LogSpan>{}},
      {"empty text", "", {{"", ""}}, std::vector<LogSpan>{}},
      {"several sequences in a row make no empty span",
       e + "[1m" + e + "[31m" + e + "[4mx",
       {{"ansi-bold ansi-underline ansi-fg-red", "x"}}},
  };
}

TEST(AnsiSpans, TheServersReader) {
  // The case name is printed on failure, since the texts are full of control bytes.
  for (const AnsiCase& c : ansiCases()) EXPECT_EQ(ansiSpans(c.text), c.server) << c.name;
  // A line's colours never reach the next.
  const auto blocks = parseLog(kEsc + "[31mred\nplain\n");
  // The red is not reset before the line break, so the second line has no class only because
  // parseLog starts each line with a fresh style.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].Lines[0].Spans, (std::vector<LogSpan>{{"", "plain"}}));
}

TEST(AnsiSpans, ThePageScriptsReader) {
  if (!wendrix::testing::HaveChromium())
    GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
  auto started = wendrix::testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  auto& b = **started;
  // This is the script text embedded in the server, so the test needs no copy of the reader.
  const auto script = embedded::Open("static/pipeline.js");
  ASSERT_TRUE(script);
  nlohmann::json texts = nlohmann::json::array();
  // The list is kept, since answers are matched to cases by their position.
  const auto cases = ansiCases();
  for (const AnsiCase& c : cases) texts.push_back(c.text);
  // The script exports its reader where a module object exists.
  const std::string expr = "(() => { var module = { exports: {} };\n" + std::string(*script) +
                           "\nreturn JSON.stringify(" + texts.dump() +
                           ".map(t => module.exports.ansiPieces(t))); })()";
  // Script and call run inside one function, so module and the script's own top-level names stay
  // local to it.
  auto out = b.Eval(expr);
  ASSERT_TRUE(out) << out.error().Text();
  // Two layers of JSON: Eval encodes the result, and the result is itself a string made by
  // JSON.stringify. The outer parse gives that string, the inner one the array.
  const auto got = nlohmann::json::parse(nlohmann::json::parse(*out).get<std::string>());
  // Has to hold before the loop, which uses one index for both lists.
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<LogSpan> spans;
    // Each piece from the script is a pair of class and text, in the order of LogSpan's fields.
    for (const auto& piece : got[i]) spans.push_back({piece[0], piece[1]});
    EXPECT_EQ(spans, cases[i].script.value_or(cases[i].server)) << cases[i].name;
  }
}

TEST(SafeEnvironmentURL, OnlyPlainWebAddresses) {
  struct Case {
    std::string url, want;
  };
  // A refused address comes back empty. The scheme has to be http or https in lower case, and a
  // "$" left from a variable that was not filled in refuses the address as well.
  const Case kCases[] = {
      {"https://review.example.test/app", "https://review.example.test/app"},
      {"http://staging.example.test", "http://staging.example.test"},
      {"https://$CI_ENVIRONMENT_SLUG.example.test", ""},
      {"javascript:alert(1)", ""},
      {"ftp://files.example.test", ""},
      {"HTTPS://upper.example.test", ""},
      {"", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(safeEnvironmentURL(c.url), c.want) << c.url;
}

TEST(CompleteEnd, NeverInsideACharacter) {
  const std::string euro = "\xE2\x82\xAC";  // Three bytes.
  struct Case {
    std::string name, tail;
    std::int64_t want;  // For a log of 100 bytes ending in tail.
  };
  // The lead byte tells how long the character should be. In "a\xE2\x82" the E2 announces three
  // bytes and only two are there, so both are left out: 100 - 2 = 98. A character that is
  // complete, or an empty tail, leaves the end at 100.
  const Case kCases[] = {
      {"ascii", "abc", 100},
      {"a whole character", "a" + euro, 100},
      {"one byte of three", "a\xE2", 99},
      {"two bytes of three", "a\xE2\x82", 98},
      {"three bytes of four", "\xF0\x9F\x98", 97},
      {"a whole four-byte character", "\xF0\x9F\x98\x80", 100},
      {"nothing new", "", 100},
  };
  for (const Case& c : kCases) EXPECT_EQ(completeEnd(100, c.tail), c.want) << c.name;
}

// The queue, log and rendering tests leave when empty; the panel test passes "manual" to get a job
// with a play form.
store::NewJob jobDef(std::string name, std::string stage, std::string when = "") {
  store::NewJob j;
  j.Name = std::move(name);
  j.Stage = std::move(stage);
  j.Image = "busybox";
  j.Script = "true";
  j.When = std::move(when);
  return j;
}

// ann's private repository "site" and another, with rita as readonly member.
class JobSite {
 public:
  // Only EXPECT is possible here: ASSERT returns from the function, which a constructor does not
  // allow. If a user or repository cannot be made, the dereference is what fails.
  JobSite() {
    ann = user(1, "ann");
    rita = user(2, "rita");
    repo = *store::CreateRepo(site.Store(), Ctx(), store::RepoOwner::kUser, ann.ID, "site", "",
                              "main", "private");
    other = *store::CreateRepo(site.Store(), Ctx(), store::RepoOwner::kUser, ann.ID, "other", "",
                               "main", "private");
    // rita may read the private repository but not start jobs. The tests use her to read pages and
    // to show that the play form is missing.
    EXPECT_TRUE(store::SetMember(site.Store(), Ctx(), store::ScopeKind::kRepo, repo.ID, "rita",
                                 "readonly"));
  }
  store::User user(std::int64_t auth, const std::string& name) {
    return *store::UpsertUser(site.Store(), Ctx(), auth, name, "", false);
  }
  // A repo_id of 0 stands for the repository "site". The function returns a value, so it cannot
  // use ASSERT, and a failed creation is reported before the result is dereferenced.
  std::int64_t Pipe(const std::vector<store::NewJob>& jobs, const std::string& source = "push",
                    std::int64_t repo_id = 0) {
    auto p = store::CreatePipeline(site.Store(), Ctx(), repo_id ? repo_id : repo.ID,
                                   "0123456789abcdef0123", "refs/heads/main", source, "ann",
                                   "the title", jobs);
    EXPECT_TRUE(p) << p.error().Text();
    return *p;
  }
  // The tests pick jobs by index and rely on getting them in the order they were given to Pipe.
  std::vector<store::Job> Jobs(std::int64_t p) {
    return *store::JobsByPipeline(site.Store(), Ctx(), p);
  }
  void Exec(const std::string& sql, const store::Args& args) {
    EXPECT_TRUE(site.Store().Exec(Ctx(), sql, args));
  }
  // Signs the user in anew on each call, so a test can change between ann and rita from one
  // request to the next. The answer is recorded in memory; no browser takes part.
  std::unique_ptr<http::Recorder> Get(const std::string& target, const store::User& u,
                                      bool json = false) {
    auto session = store::CreateSession(site.Store(), Ctx(), u.ID, "tok-" + u.Username,
                                        base::Now() + std::chrono::hours(1));
    http::Headers h;
    h.Add("Cookie", "wendrix_session=" + session->ID);
    if (json) h.Add("Accept", "application/json");
    return site.Do("GET", target, h);
  }
  // The path names /ann/site whatever pipeline is passed, so it does not fit pipelines made in the
  // other repository.
  std::string JobURL(std::int64_t p, std::int64_t j) {
    return "/ann/site/-/pipelines/" + std::to_string(p) + "/jobs/" + std::to_string(j);
  }

  // The store in site has to exist before users and repositories can be made, so those are filled
  // in the constructor's body.
  Site site;
  store::User ann, rita;
  store::Repo repo, other;
};

TEST(JobLog, TailFromAByteOffset) {
  JobSite t;
  const auto p = t.Pipe({jobDef("build", "build")});
  const auto job = t.Jobs(p)[0];
  ASSERT_TRUE(*store::MarkJobRunning(t.site.Store(), Ctx(), job.ID));
  // The stamp is 20 bytes and the tab one; each é takes two bytes, the t and the line break one
  // each: 27 in all.
  const std::string first = "2026-03-01T10:00:00Z\t\xC3\xA9t\xC3\xA9\n";  // 21 + 6 bytes.
  // Two of the three bytes of a euro sign end the log, so it is 30 bytes long, of which 28 form
  // whole characters.
  ASSERT_TRUE(store::AppendJobLog(t.site.Store(), Ctx(), job.ID, first + "x\xE2\x82"));
  const std::int64_t whole = static_cast<std::int64_t>(first.size()) + 1;  // Before the cut €.
  struct Case {
    std::string offset;
    std::int64_t next;
    std::string text;
  };
  // An offset that is empty, negative, not a number, signed with "+" or beyond the end is treated
  // as 0 and brings the whole log. 23 is 21 bytes of stamp and tab plus the two of the first é, so
  // the text goes on with "t". At 28 only the cut character is left: the text is empty and the
  // offset stays where it was.
  const Case kCases[] = {
      {"", whole, first + "x"},           {"0", whole, first + "x"},     {"-4", whole, first + "x"},
      {"abc", whole, first + "x"},        {"99999", whole, first + "x"}, {"+3", whole, first + "x"},
      {"23", whole, "t\xC3\xA9\nx"},  // Just after the first é.
      {std::to_string(whole), whole, ""},
  };
  for (const Case& c : kCases) {
    auto w = t.Get(t.JobURL(p, job.ID) + "/log?offset=" + c.offset, t.rita);
    ASSERT_EQ(w->Code(), 200) << c.offset;
    EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "application/json");
    EXPECT_EQ(w->SentHeaders().Get("Cache-Control"), "no-store");
    const auto doc = nlohmann::ordered_json::parse(w->Body());
    // ordered_json keeps the members in the order they were sent, so comparing the dumps also
    // checks their order and that there are no others.
    EXPECT_EQ(doc.dump(), nlohmann::ordered_json({{"offset", c.next},
                                                  {"text", c.text},
                                                  {"status", "running"},
                                                  {"queue", ""},
                                                  {"open", true}})
                              .dump())
        << c.offset;
  }
  // The rest of the character comes; the next answer brings it whole.
  ASSERT_TRUE(store::AppendJobLog(t.site.Store(), Ctx(), job.ID, "\xAC\n"));
  // Asks from the offset the last answer gave, as a reader following the log would. Had that
  // offset been 30, the first two bytes of the euro sign would be lost.
  auto next = t.Get(t.JobURL(p, job.ID) + "/log?offset=" + std::to_string(whole), t.rita);
  EXPECT_EQ(nlohmann::json::parse(next->Body())["text"], "\xE2\x82\xAC\n");
  // Three bytes of the euro sign and one line break: 28 + 4 = 32.
  EXPECT_EQ(nlohmann::json::parse(next->Body())["offset"], whole + 4);

  // The raw log, byte for byte.
  auto raw = t.Get(t.JobURL(p, job.ID) + "/log?raw=1", t.rita);
  EXPECT_EQ(raw->Code(), 200);
  EXPECT_EQ(raw->SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
  // Unlike the page, the raw log keeps the time stamps as they were written.
  EXPECT_EQ(raw->Body(), first + "x\xE2\x82\xAC\n");
}

TEST(JobLog, QueuePlaceInTheHeaderAndTheDocument) {
  JobSite t;
  // This pipeline is only there for its queued job, which stands ahead of the one under test and
  // makes that one second.
  const auto older = t.Pipe({jobDef("a", "build")});
  const auto newer = t.Pipe({jobDef("b", "build")});
  const auto second = t.Jobs(newer)[0];
  const std::string url = t.JobURL(newer, second.ID);
  EXPECT_THAT(t.Get(url, t.rita)->Body(),
              HasSubstr("<span class=\"queue\" data-queue>In queue (#2)</span>"));
  EXPECT_EQ(nlohmann::json::parse(t.Get(url + "/log", t.rita)->Body())["queue"], "In queue (#2)");
  // A job that has started no longer waits, so its place in the queue becomes an empty string; the
  // member itself stays in the document.
  ASSERT_TRUE(*store::MarkJobRunning(t.site.Store(), Ctx(), second.ID));
  EXPECT_EQ(nlohmann::json::parse(t.Get(url + "/log", t.rita)->Body())["queue"], "");
  (void)older;
}

TEST(JobPage, PanelNoticesAndMissingJobs) {
  JobSite t;
  // jobs[0] is the manual job and jobs[1] an ordinary one; the checks below depend on this order.
  const auto p = t.Pipe({jobDef("deploy", "deploy", "manual"), jobDef("review", "deploy")}, "api");
  const auto jobs = t.Jobs(p);
  // One address still holds a variable and the other below is complete, so both ways of showing an
  // environment are covered.
  t.Exec("UPDATE jobs SET environment_name = 'review', environment_url = ? WHERE id = ?",
         {"https://$CI_COMMIT_REF_SLUG.example.test", jobs[1].ID});
  t.Exec("UPDATE jobs SET environment_name = 'prod', environment_url = ? WHERE id = ?",
         {"https://prod.example.test/", jobs[0].ID});

  // The address is refused as a link because of its "$", but the reader still sees it as plain
  // text.
  const std::string review = t.Get(t.JobURL(p, jobs[1].ID), t.rita)->Body();
  EXPECT_THAT(review,
              HasSubstr("<span class=\"envurl\">https://$CI_COMMIT_REF_SLUG.example.test</span>"));
  EXPECT_THAT(review, Not(HasSubstr("href=\"https://$CI")));
  EXPECT_THAT(review, HasSubstr("<dt>Source</dt><dd>api</dd>"));
  EXPECT_THAT(review, HasSubstr("No log yet."));
  EXPECT_THAT(review, HasSubstr("data-running=\"1\"")) << "a queued job's page follows its log";

  // ann owns the repository, so she gets the play form. rita gets the same page below without it.
  const std::string deploy = t.Get(t.JobURL(p, jobs[0].ID), t.ann)->Body();
  EXPECT_THAT(deploy,
              HasSubstr("<a href=\"https://prod.example.test/\" rel=\"noopener noreferrer\">"));
  EXPECT_THAT(deploy, HasSubstr("action=\"" + t.JobURL(p, jobs[0].ID) + "/play\""));
  EXPECT_THAT(t.Get(t.JobURL(p, jobs[0].ID), t.rita)->Body(), Not(HasSubstr("/play\"")));

  // Expired by a newer pipeline: the notice instead of the play form.
  t.Exec(
      "UPDATE jobs SET status = 'canceled', failure_reason = 'canceled_by_newer_pipeline' "
      "WHERE id = ?",
      {jobs[0].ID});
  // ann had the play form a moment ago, so its absence now comes from the expiry and not from her
  // rights.
  const std::string expired = t.Get(t.JobURL(p, jobs[0].ID), t.ann)->Body();
  EXPECT_THAT(expired, HasSubstr("data-expired=\"This manual job has expired: a newer pipeline "
                                 "exists for the same ref."));
  EXPECT_THAT(expired, Not(HasSubstr("/play\"")));
  // The same reason on a job that was not manual is no expiry.
  t.Exec(
      "UPDATE jobs SET status = 'canceled', failure_reason = 'canceled_by_newer_pipeline' "
      "WHERE id = ?",
      {jobs[1].ID});
  EXPECT_THAT(t.Get(t.JobURL(p, jobs[1].ID), t.ann)->Body(), Not(HasSubstr("data-expired")));

  // Jobs that are not there, or of another pipeline or repository.
  const auto foreign = t.Pipe({jobDef("x", "build")}, "push", t.other.ID);
  // Same repository, other pipeline: the job's ID is valid, but not together with pipeline p.
  const auto elsewhere = t.Pipe({jobDef("y", "build")});
  const std::string base = "/ann/site/-/pipelines/";
  // In order: a job of another pipeline, a pipeline of another repository, a job ID that is no
  // number, a pipeline ID that is no number, and the log route for a job ID that does not exist.
  for (const std::string& path :
       {base + std::to_string(p) + "/jobs/" + std::to_string(t.Jobs(elsewhere)[0].ID),
        base + std::to_string(foreign) + "/jobs/" + std::to_string(t.Jobs(foreign)[0].ID),
        base + std::to_string(p) + "/jobs/abc", base + "x/jobs/" + std::to_string(jobs[0].ID),
        base + std::to_string(p) + "/jobs/999999/log"}) {
    // rita can read this repository, so the 404 comes from the path and not from missing access.
    auto w = t.Get(path, t.rita);
    EXPECT_EQ(w->Code(), 404) << path;
    // The body is the same in all five cases, so it does not tell a job that exists elsewhere from
    // one that does not exist.
    EXPECT_EQ(w->Body(), "404 page not found\n") << path;
  }
}

TEST(JobPage, TheRenderedLog) {
  JobSite t;
  const auto p = t.Pipe({jobDef("build", "build"), jobDef("test", "test")});
  // This job is never marked running: the log is written to a queued job, and its page follows it
  // all the same.
  const auto job = t.Jobs(p)[0];
  ASSERT_TRUE(
      store::AppendJobLog(t.site.Store(), Ctx(), job.ID,
                          "2026-03-01T14:02:01+01:00\tsection_start:prepare:Preparing <env>\n"
                          "2026-03-01T14:02:03+01:00\t" +
                              kEsc +
                              "[31mred & <b>\n"
                              "2026-03-01T14:02:04+01:00\tsection_end:prepare:Preparing\t00:03\n"));
  const std::string page = t.Get(t.JobURL(p, job.ID), t.rita)->Body();
  EXPECT_THAT(page, HasSubstr("<div class=\"logsec open\">"));
  // The title is the start marker's, "Preparing <env>" with its brackets escaped; the shorter one
  // in the end marker is ignored and only its duration is used.
  EXPECT_THAT(page, HasSubstr("<span class=\"sectitle\">Preparing &lt;env&gt;</span><span "
                              "class=\"pill secdur\">00:03</span>"));
  // The log's own text is escaped inside the colour span, so "<b>" shows as text while the span
  // remains real markup.
  EXPECT_THAT(page, HasSubstr("<li class=\"logline\" data-line=\"1\"><span class=\"ln\">1</span>"
                              "<span class=\"ts\">13:02:03</span><code><span "
                              "class=\"ansi-fg-red\">red &amp; &lt;b&gt;</span></code>"));
  // The log ends in a complete character, so the offset handed to the page is its full size. A
  // smaller one would bring lines a second time, a larger one would skip some.
  EXPECT_THAT(page,
              HasSubstr("data-offset=\"" +
                        std::to_string(store::JobLogFrom(t.site.Store(), Ctx(), job.ID, 0)->Size) +
                        "\" data-running=\"1\""));
  // The filter starts at the stage of the job shown, which is why the test stage's job below is
  // hidden from the start.
  EXPECT_THAT(page, HasSubstr("<option value=\"build\" selected>build</option>"));
  EXPECT_THAT(page, HasSubstr("data-stage=\"test\" data-job=\"" + std::to_string(t.Jobs(p)[1].ID) +
                              "\" hidden>"))
      << "other stages' jobs start hidden";
}

}  // namespace
}  // namespace wendrix::server::testing
