// The job log: stamped lines, line splitting with carriage returns, masking, and sections with
// their elapsed times.
#include "runner/joblog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "support/testutil.h"

namespace wendrix::runner {
namespace {

using ::testing::ElementsAre;

// A sink whose clock the test moves, collecting lines without their time stamps.
struct Collect {
  std::vector<std::string> lines;
  std::vector<std::string> stamped;
  // The sink reads this through its third lambda at each call for the time, so a test that adds to
  // it decides exactly how long a section took.
  logSink::Clock::time_point now = logSink::Clock::time_point(std::chrono::seconds(1'800'000'000));
  // The lambdas capture this, so a Collect must stay where it was built; a copy's sink would still
  // write into the first one's vectors.
  logSink sink{[this](const std::string& l) {
                 stamped.push_back(l);
                 // Cuts from the first tab to the line feed: in "T\tab\n" the tab is at 1 and the
                 // size is 5, so 5 - 1 - 2 = 2 characters from position 2 give "ab". Later tabs,
                 // such as the one before an elapsed time, stay.
                 lines.push_back(l.substr(l.find('\t') + 1, l.size() - l.find('\t') - 2));
               },
               {},
               [this] { return now; }};
};

TEST(Stamp, LocalTimeWithOffsetTabAndLineFeed) {
  std::string line = stamp("hello\tworld");
  // 2026-12-13T16:53:11+01:00 or ...Z
  std::string shape;
  // Digits become 'd', so the check holds at any time of day and in any zone.
  for (char c : line) shape += (c >= '0' && c <= '9') ? 'd' : c;
  EXPECT_TRUE(shape == "dddd-dd-ddTdd:dd:ddZ\thello\tworld\n" ||
              (shape.size() > 25 && shape.substr(0, 19) == "dddd-dd-ddTdd:dd:dd" &&
               (shape[19] == '+' || shape[19] == '-') &&
               shape.substr(20) == "dd:dd\thello\tworld\n"))
      << line;
}

TEST(Stamp, UTCWritesZ) {
  // Copied into a string before setenv, which may invalidate the pointer getenv returned.
  std::string tz = getenv("TZ") ? getenv("TZ") : "";
  setenv("TZ", "UTC", 1);
  // The C library takes up a changed TZ only once tzset has run, so it follows each change here,
  // the restoring one included.
  tzset();
  EXPECT_EQ(stampAt(std::chrono::system_clock::time_point(std::chrono::seconds(1796000000)), "x"),
            "2026-11-30T00:53:20Z\tx\n");
  setenv("TZ", "Europe/Amsterdam", 1);
  tzset();
  EXPECT_EQ(stampAt(std::chrono::system_clock::time_point(std::chrono::seconds(1796000000)), "x"),
            "2026-11-30T01:53:20+01:00\tx\n");
  if (tz.empty()) {
    unsetenv("TZ");
  } else {
    setenv("TZ", tz.c_str(), 1);
  }
  tzset();
}

TEST(LogSink, CarriageReturnsAndTheLastLineOnFlush) {
  Collect c;
  // The whole run of carriage returns before the line feed goes, and "b" waits because nothing has
  // ended its line yet.
  c.sink.Write("a\r\r\nb");
  EXPECT_THAT(c.lines, ElementsAre("a"));
  c.sink.flush();
  EXPECT_THAT(c.lines, ElementsAre("a", "b"));

  Collect blank;
  blank.sink.Write("x\n   \t ");
  blank.sink.flush();
  EXPECT_THAT(blank.lines, ElementsAre("x")) << "only white space after the last line feed";

  Collect split;
  split.sink.Write("par");
  split.sink.Write("tial\nne");
  split.sink.Write("xt\n");
  EXPECT_THAT(split.lines, ElementsAre("partial", "next"));
}

TEST(LogSink, SecretsAreMaskedOnceKnown) {
  Collect c;
  // Written before the sink knows the secret, so this line keeps it.
  c.sink.emit("before hunter2hunter2");
  c.sink.setSecrets({"hunter2hunter2", "short"});
  // "short" is in the list too, yet it stays readable: being listed is not enough for so short a
  // value.
  c.sink.Write("after hunter2hunter2 and short\n");
  // The sink works line by line and would never see this value whole, so each of its lines has to
  // be masked by itself.
  c.sink.setSecrets({"line one\nline two"});
  c.sink.Write("line one\nline two\n");
  EXPECT_THAT(c.lines, ElementsAre("before hunter2hunter2", "after [MASKED] and short", "[MASKED]",
                                   "[MASKED]"));
}

TEST(LogSink, SectionsCarryTheirElapsedTime) {
  Collect c;
  c.sink.section("prepare", "Preparing the docker executor");
  c.now += std::chrono::seconds(3);
  c.sink.emit("Using docker image x ...");
  c.sink.closeSection();
  c.sink.closeSection();  // Nothing open: nothing written.
  c.sink.Write("section_start:script:Running script\n");
  // 3725.9 seconds are 62 minutes and 5 seconds: the fraction is dropped and the minutes run past
  // 59, giving 62:05.
  c.now += std::chrono::milliseconds(3725'900);
  c.sink.Write("section_end:script:Running script\n");
  c.sink.Write("section_end:after:After script\n");  // None open: no time.
  c.sink.Write("section_start:a:A\nsection_start:b:B\n");
  c.now += std::chrono::seconds(61);
  c.sink.Write("section_end:b:B\n");
  EXPECT_THAT(
      c.lines,
      ElementsAre("section_start:prepare:Preparing the docker executor", "Using docker image x ...",
                  "section_end:prepare:done\t00:03", "section_start:script:Running script",
                  "section_end:script:Running script\t62:05", "section_end:after:After script",
                  "section_start:a:A", "section_start:b:B", "section_end:b:B\t01:01"));
}

TEST(LogSink, ClosingASectionWithoutIdNamesPrepare) {
  Collect c;
  // The start line arrives through emit with an empty id, and the sink still counts it as an open
  // section.
  c.sink.emit("section_start::odd");
  c.sink.closeSection();
  EXPECT_EQ(c.lines.back(), "section_end:prepare:done\t00:00");
}

TEST(LogSink, ALongLineWithoutLineFeedIsWrittenAtTheCap) {
  Collect c;
  std::string chunk(1 << 20, 'x');
  // Five chunks make 5 MiB without a line feed. The counts below need a cap above half of that, so
  // that the text fills one line but not two.
  for (int i = 0; i < 5; ++i) c.sink.Write(chunk);
  ASSERT_EQ(c.lines.size(), 1u) << "one line at the cap, the rest still partial";
  EXPECT_EQ(c.lines[0].size(), kMaxLogLine);
  c.sink.flush();
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[1].size(), (5u << 20) - kMaxLogLine);
}

// The appends of a batch, in order.
struct Appends {
  std::mutex mu;
  std::vector<std::string> texts;
  // The function keeps a pointer to this object, so an Appends must outlive the batch; the tests
  // declare it first. The lock is there because a batch also appends when its interval ends,
  // outside any call of the test.
  logBatch::Append fn() {
    return [this](const std::string& t) {
      std::lock_guard lock(mu);
      texts.push_back(t);
    };
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu);
    return texts;
  }
};

TEST(LogBatch, AppendsFullBatchesAtOnceAndTheRestAtTheEnd) {
  Appends a;
  {
    // The limit is 10 bytes, which two lines of five reach exactly. The hour keeps the interval
    // from causing an append during the test.
    logBatch batch(a.fn(), std::chrono::hours(1), 10);
    batch.Add("aaaa\n");
    EXPECT_THAT(a.got(), ElementsAre()) << "a batch waits until it is full";
    batch.Add("bbbb\n");
    EXPECT_THAT(a.got(), ElementsAre("aaaa\nbbbb\n"));
    batch.Add("c\n");
    batch.Flush();
    batch.Add("d\n");
    batch.Flush();
    batch.Flush();  // Nothing waits: no empty append.
    // Left waiting on purpose: the end of the scope destroys the batch, which has to append it.
    batch.Add("e\n");
  }
  EXPECT_THAT(a.got(), ElementsAre("aaaa\nbbbb\n", "c\n", "d\n", "e\n"));
}

TEST(LogBatch, WaitingLinesGoOutAfterTheInterval) {
  Appends a;
  logBatch batch(a.fn(), std::chrono::milliseconds(20), logBatch::kMaxBytes);
  // How the lines are split over appends depends on timing, so only their joined text is compared.
  auto joined = [&] {
    std::string all;
    for (const auto& t : a.got()) all += t;
    return all;
  };
  batch.Add("one\n");
  batch.Add("two\n");
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return joined() == "one\ntwo\n"; })) << joined();
  // A second round shows that the interval still works after it has fired once.
  batch.Add("three\n");
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return joined() == "one\ntwo\nthree\n"; }));
}

// Output past the stored log's cap costs no write at all: a job printing without end writes
// about the cap and then nothing.
TEST(LogBatch, NothingIsWrittenOncePastTheCap) {
  Appends a;
  const std::string line(1000, 'x');
  {
    logBatch batch(a.fn(), std::chrono::hours(1), logBatch::kMaxBytes);
    for (std::size_t written = 0; written < 3 * store::kMaxJobLogBytes; written += line.size())
      batch.Add(line);
  }
  std::size_t total = 0;
  for (const auto& t : a.got()) total += t.size();
  // The total may pass the cap by no more than one batch and one line, although three times the
  // cap was added.
  EXPECT_GT(total, store::kMaxJobLogBytes);
  EXPECT_LE(total, store::kMaxJobLogBytes + logBatch::kMaxBytes + line.size());
}

}  // namespace
}  // namespace wendrix::runner
