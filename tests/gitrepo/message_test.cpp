// Commit messages of any size: every query that reads a message keeps at most its bound of it
// (whole characters) and says it cut it, and the whole message is read as a stream of its own.
#include <gtest/gtest.h>

#include <string>

#include "base/exec.h"
#include "base/utf8.h"
#include "gitrepo/blobstream.h"
#include "gitrepo/history.h"
#include "gitrepo/read.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

// One repository, main: "first" (a file), then the long commit (a first paragraph of 40 KB of
// two-byte characters, then a body of 3 MB), then "after", whose message holds the bytes 0x1F
// and 0x1E.
class LongMessageTest : public ::testing::Test {
 protected:
  // Runs once for the suite, because building and importing a message of 3 MB for each test would
  // be wasteful. The tests only query the repository, so they can share it and run in any order.
  static void SetUpTestSuite() {
    tmp_ = new testing::TempDir();
    dir_ = testing::EmptyBare(tmp_->Sub("repo.git"));
    subject_.reserve(40 << 10);
    while (subject_.size() < (40 << 10)) subject_ += "\xC3\xA9t\xC3\xA9 ";
    // The repeated unit is 6 bytes, so the loop stops at 40962 bytes (6827 units) and this makes
    // the subject 40965. Ending on a word leaves no trailing space that git could strip.
    subject_ += "end";
    while (body_.size() < (3 << 20)) body_ += "body line " + std::to_string(body_.size()) + "\n";
    body_ += "END-OF-MESSAGE";
    message_ = subject_ + "\n\n" + body_ + "\n";
    // Builds one fast-import commit. The data length counts bytes, so newlines, 0x1F and 0x1E go
    // in unescaped. No "from" is given: fast-import takes the branch's current tip as parent,
    // which chains the three commits.
    auto commit = [](const std::string& msg, int n, const std::string& files) {
      return "commit refs/heads/main\ncommitter Ann <ann@example.test> " +
             std::to_string(1700000000 + n) + " +0000\ndata " + std::to_string(msg.size()) + "\n" +
             msg + "\n" + files;
    };
    const std::string stream =
        commit("first\n", 1, "M 100644 inline a.txt\ndata 2\na\n\n") +
        commit(message_, 2, "M 100644 inline b.txt\ndata 2\nb\n\n") +
        commit("sep \x1f and \x1e stay\n", 3, "M 100644 inline c.txt\ndata 2\nc\n\n");
    base::Command import;
    import.argv = {"git", "-C", dir_, "fast-import", "--quiet"};
    import.input = stream;
    const base::Output out = testing::RunCommand(import);
    ASSERT_EQ(out.exit_code, 0) << out.err;
    // One step back from the tip "after" is the long commit.
    long_ = Show(ctx(), "git", dir_, "main~1")->SHA;
    ASSERT_FALSE(long_.empty());
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }
  static base::Context ctx() { return base::Context::Background(); }

  // The kept part of a cut text: whole characters, at most the bound, and the text's start.
  static void expectCut(const std::string& kept, const std::string& whole, std::size_t bound,
                        const std::string& what) {
    // The bound counts bytes, not characters.
    EXPECT_LE(kept.size(), bound) << what;
    // A UTF-8 character has at most four bytes, so backing up to a character boundary costs three
    // at most. This lower limit catches a query that cuts far too early.
    EXPECT_GE(kept.size() + 4, bound) << what;
    EXPECT_TRUE(base::ValidUTF8(kept)) << what;
    EXPECT_EQ(whole.substr(0, kept.size()), kept) << what;
  }

  // A pointer, so that the folder is made and released with the suite rather than at static
  // initialisation and exit.
  static testing::TempDir* tmp_;
  static std::string dir_, long_, subject_, body_, message_;
};
testing::TempDir* LongMessageTest::tmp_ = nullptr;
std::string LongMessageTest::dir_, LongMessageTest::long_, LongMessageTest::subject_,
    LongMessageTest::body_, LongMessageTest::message_;

TEST_F(LongMessageTest, ListsKeepTheirBound) {
  // Newest first: index 0 is "after", 1 the long commit, 2 "first".
  auto page = LogPage(ctx(), "git", dir_, "main", 0, 10);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->size(), 3u);
  // The ASCII unit and record separators inside a message must neither split a field nor start
  // another commit.
  EXPECT_EQ((*page)[0].Subject, "sep \x1f and \x1e stay");
  EXPECT_FALSE((*page)[0].Cut);
  const Commit& c = (*page)[1];
  EXPECT_EQ(c.SHA, long_);
  EXPECT_EQ(c.Author, "Ann");
  EXPECT_EQ(c.Unix, 1700000002);
  EXPECT_TRUE(c.Cut);
  expectCut(c.Subject, subject_, kRowMessage.subject, "subject");
  expectCut(c.Body, body_, kRowMessage.body, "body");
  EXPECT_EQ((*page)[2].Subject, "first");
  EXPECT_FALSE((*page)[2].Cut);

  // An all-zero old id means there is no starting point, so the range runs back to the root: the
  // long commit and "first", without "after".
  auto range = RangeLog(ctx(), "git", dir_, std::string(40, '0'), long_);
  ASSERT_TRUE(range) << range.error().Text();
  ASSERT_EQ(range->size(), 2u);
  EXPECT_TRUE(range->front().Cut);
  expectCut(range->front().Body, body_, kRowMessage.body, "range body");

  auto msgs = Messages(ctx(), "git", dir_, "main", 3);
  ASSERT_TRUE(msgs) << msgs.error().Text();
  ASSERT_EQ(msgs->size(), 3u);
  EXPECT_TRUE((*msgs)[1].Cut);
  EXPECT_FALSE((*msgs)[0].Cut);
  expectCut((*msgs)[1].Subject, subject_, kRowMessage.subject, "message subject");
  expectCut((*msgs)[1].Body, body_, kRowMessage.body, "message body");
  // Messages lists oldest first, unlike LogPage. With a bound of 5, "first" fits exactly and is
  // not cut, while "sep \x1f and..." keeps its first five bytes, the control byte being the fifth.
  auto narrow = Messages(ctx(), "git", dir_, "main", 3, MessageBound{5, 5});
  ASSERT_TRUE(narrow) << narrow.error().Text();
  EXPECT_EQ((*narrow)[0].Subject, "first");
  EXPECT_FALSE((*narrow)[0].Cut);
  EXPECT_EQ((*narrow)[2].Subject, "sep \x1f");
  EXPECT_TRUE((*narrow)[2].Cut);

  auto whole = RangeMessages(ctx(), "git", dir_, std::string(40, '0'), long_);
  ASSERT_TRUE(whole) << whole.error().Text();
  ASSERT_EQ(whole->size(), 2u);
  // RangeMessages gives each message as one text, so the kept part is compared with subject, blank
  // line and body together.
  expectCut(whole->front(), message_, kPageMessage.body, "range message");

  // Only the long commit touches b.txt, so it is the answer although the tip is newer.
  auto last = LastCommit(ctx(), "git", dir_, "main", "b.txt");
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(last->SHA, long_);
  EXPECT_TRUE(last->Cut);
  expectCut(last->Subject, subject_, kRowMessage.subject, "last commit");

  auto subjects = Subjects(ctx(), "git", dir_, long_, 2);
  ASSERT_TRUE(subjects) << subjects.error().Text();
  ASSERT_EQ(subjects->size(), 2u);
  expectCut(subjects->front(), subject_, kRowMessage.subject, "subjects");
  EXPECT_EQ((*subjects)[1], "first");

  auto touched = Touch(ctx(), "git", dir_, "main");
  ASSERT_TRUE(touched) << touched.error().Text();
  const Commit* toucher = touched->Find("b.txt");
  ASSERT_NE(toucher, nullptr);
  EXPECT_TRUE(toucher->Cut);
  expectCut(toucher->Subject, subject_, kRowMessage.subject, "touch");

  auto graph = GraphHistory(ctx(), "git", dir_, 10);
  ASSERT_TRUE(graph) << graph.error().Text();
  ASSERT_EQ(graph->commits.size(), 3u);
  EXPECT_EQ(graph->commits[1].SHA, long_);
  // The long text must not spill into the parent list, which holds just "first".
  EXPECT_EQ(graph->commits[1].Parents.size(), 1u);
  expectCut(graph->commits[1].Subject, subject_, kRowMessage.subject, "graph");
}

TEST_F(LongMessageTest, OneCommitKeepsThePageBoundAndStreamsWhole) {
  auto c = Show(ctx(), "git", dir_, long_);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->Cut);
  expectCut(c->Subject, subject_, kPageMessage.subject, "subject");
  expectCut(c->Body, body_, kPageMessage.body, "body");
  auto first = Show(ctx(), "git", dir_, "main~2");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Subject, "first");
  EXPECT_FALSE(first->Cut);

  std::string streamed;
  int begun = 0;
  // The first callback must run exactly once and before any chunk; the second gathers the text,
  // which has to match byte for byte, final newline included.
  Status st = StreamMessage(
      ctx(), "git", dir_, long_,
      [&](std::string_view) -> Status {
        ++begun;
        EXPECT_TRUE(streamed.empty());
        return {};
      },
      [&](std::string_view chunk) -> Status {
        streamed.append(chunk);
        return {};
      });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(begun, 1);
  EXPECT_EQ(streamed, message_);
  streamed.clear();
  begun = 0;
  // No object has this id: the call has to fail without handing over a single chunk.
  EXPECT_FALSE(StreamMessage(
      ctx(), "git", dir_, std::string(40, 'a'), [&](std::string_view) -> Status { return {}; },
      [&](std::string_view chunk) -> Status {
        streamed.append(chunk);
        return {};
      }));
  EXPECT_TRUE(streamed.empty());
}

}  // namespace
}  // namespace wendrix::gitrepo
