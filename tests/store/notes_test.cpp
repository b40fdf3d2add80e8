// Merge-request notes: body limits, the three shapes and their rules, and the contribution
// that each note gives its author in the same transaction.
#include "store/notes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repofixture.h"
#include "store/merge_requests.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;
using testing::KeyOf;

// Bob writes most of the notes and Ann owns the repositories and merge requests, so a note
// credited to the wrong person shows. Two merge requests share a repository and a third lies in
// another one, which lets a test get the merge request wrong and the repository wrong separately.
class NotesTest : public testing::RepoStoreTest {
 protected:
  void SetUp() override {
    RepoStoreTest::SetUp();
    ann_ = AddUser("ann");
    bob_ = AddUser("bob");
    repo_ = MustRepo(RepoOwner::kUser, ann_, "garden").ID;
    other_repo_ = MustRepo(RepoOwner::kUser, ann_, "shed").ID;
    mr_ = MustMR(repo_);
    other_mr_ = MustMR(repo_);
    foreign_mr_ = MustMR(other_repo_);
  }
  // Answers only the id, or 0 after a failure that is already recorded.
  std::int64_t MustMR(std::int64_t repo) {
    auto m = CreateMergeRequest(s(), Ctx(), repo, ann_, "t", "", "f", "main");
    EXPECT_TRUE(m) << m.error().Text();
    return m ? m->ID : 0;
  }
  Note MustNote(std::int64_t repo, std::int64_t mr, const std::string& body = "looks good") {
    auto n = AddNote(s(), Ctx(), repo, mr, bob_, body);
    EXPECT_TRUE(n) << n.error().Text();
    return n ? *n : Note{};
  }
  // Always in the first repository. The base text has two lines, matching the range 5 to 6, while
  // the suggestion has one, so the two texts cannot be mistaken for each other.
  Note MustLineNote(std::int64_t mr) {
    auto n = AddLineNote(s(), Ctx(), repo_, mr, bob_, "use a const", "src/a.cc", 5, 6,
                         "const int x = 1;", "int x = 1;\nx++;");
    EXPECT_TRUE(n) << n.error().Text();
    return n ? *n : Note{};
  }
  // Counts over all repositories, so a note that ended up in the wrong place is noticed too.
  std::int64_t Notes() { return Count("SELECT COUNT(*) FROM notes"); }

  std::int64_t ann_ = 0, bob_ = 0, repo_ = 0, other_repo_ = 0;
  std::int64_t mr_ = 0, other_mr_ = 0, foreign_mr_ = 0;
};

TEST_F(NotesTest, BodiesAreTrimmedAndCutToTheirKindsLimit) {
  struct Case {
    std::string_view name;
    bool line;
    std::string body, want;
  };
  // The last case has 3999 one-byte characters and two of two bytes: 4001 characters in 4003
  // bytes. Keeping 4000 characters leaves 4001 bytes, whereas a cut at 4000 bytes would split the
  // first accented character in half.
  const Case kCases[] = {
      {"general note of 5000 characters", false, std::string(5000, 'g'), std::string(4000, 'g')},
      {"line note of 5000 characters", true, std::string(5000, 'l'), std::string(5000, 'l')},
      {"line note of 25000 characters", true, std::string(25000, 'l'), std::string(20000, 'l')},
      {"blanks around the words", false, " \n\t two words \xE3\x80\x80\n", "two words"},
      {"cut at a character, not a byte", false, std::string(3999, 'a') + "\xC3\xA9\xC3\xA9",
       std::string(3999, 'a') + "\xC3\xA9"},
  };
  for (const Case& c : kCases) {
    // The path and the range are valid in every case, so only the body decides the outcome.
    auto n = c.line ? AddLineNote(s(), Ctx(), repo_, mr_, bob_, c.body, "f.txt", 1, 1, "", "")
                    : AddNote(s(), Ctx(), repo_, mr_, bob_, c.body);
    ASSERT_TRUE(n) << c.name << ": " << n.error().Text();
    EXPECT_EQ(n->Body, c.want) << c.name;
    EXPECT_EQ(NoteByID(s(), Ctx(), repo_, n->ID)->Body, c.want) << c.name;
  }
  // The last of these is a no-break space, so trimming goes beyond ASCII blanks. A body with
  // nothing left after trimming is refused for all three shapes.
  for (std::string blank : {"", "  \n\t ", "\xC2\xA0"}) {
    EXPECT_EQ(KeyOf(AddNote(s(), Ctx(), repo_, mr_, bob_, blank)), "err.noteEmpty");
    EXPECT_EQ(KeyOf(AddReply(s(), Ctx(), repo_, mr_, bob_, 1, blank)), "err.noteEmpty");
    EXPECT_EQ(KeyOf(AddLineNote(s(), Ctx(), repo_, mr_, bob_, blank, "f", 1, 1, "", "")),
              "err.noteEmpty");
  }
  // One note for each of the five cases above; the nine refused calls left none.
  EXPECT_EQ(Notes(), 5);
}

TEST_F(NotesTest, TheReturnedNoteCarriesWhatWasWrittenAndItsShape) {
  Note general = MustNote(repo_, mr_);
  EXPECT_GT(general.ID, 0);
  // The note returned by AddNote carries only the author's id. The name is filled in when notes
  // are read, as the list below shows.
  EXPECT_EQ(general.Author, "");
  EXPECT_EQ(general.AuthorID, bob_);
  EXPECT_EQ(general.Kind(), NoteKind::kGeneral);
  EXPECT_FALSE(base::IsZero(general.CreatedAt));

  Note line = MustLineNote(mr_);
  EXPECT_EQ(line.Kind(), NoteKind::kLine);
  EXPECT_EQ(line.FilePath, "src/a.cc");
  EXPECT_EQ(line.LineStart, 5);
  EXPECT_EQ(line.LineEnd, 6);
  EXPECT_EQ(line.Suggestion, "const int x = 1;");
  EXPECT_EQ(line.BaseText, "int x = 1;\nx++;");

  // The parent is a line note and the author is Ann, so the reply differs from its parent in both
  // shape and author.
  auto reply = AddReply(s(), Ctx(), repo_, mr_, ann_, line.ID, "ok");
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->Kind(), NoteKind::kReply);
  EXPECT_EQ(reply->ParentID, line.ID);
  EXPECT_EQ(reply->FilePath, "");  // A reply to a line note has no path of its own.

  // Read back, in id order, with the authors' names.
  auto list = *ListNotes(s(), Ctx(), mr_);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, general.ID);
  EXPECT_EQ(list[0].Author, "bob");
  EXPECT_EQ(list[1].Suggestion, line.Suggestion);
  EXPECT_EQ(list[1].BaseText, line.BaseText);
  // The returned time equals the one read back, so storing it loses no precision.
  EXPECT_EQ(list[1].CreatedAt, line.CreatedAt);
  EXPECT_EQ(list[2].Author, "ann");
  EXPECT_EQ(list[2].ParentID, line.ID);
  // The id exists, but under another repository, and that counts as not found.
  EXPECT_TRUE(NoteByID(s(), Ctx(), other_repo_, general.ID).error().Is(ErrNotFound));
}

TEST_F(NotesTest, RepliesStayOneLevelDeepInsideTheirThread) {
  Note top = MustNote(repo_, mr_);
  Note reply = *AddReply(s(), Ctx(), repo_, mr_, ann_, top.ID, "answer");
  Note elsewhere = MustNote(repo_, other_mr_);
  Note foreign = MustNote(other_repo_, foreign_mr_);
  // Counted after the four valid notes, so any note that slips through below raises it.
  std::int64_t before = Notes();
  struct Case {
    std::string_view name;
    std::int64_t repo, mr, parent;
  };
  // Each case breaks one rule. For the note of another repository, the merge request and the
  // parent do belong together and only the repository is wrong, so comparing those two alone would
  // let it pass.
  const Case kCases[] = {
      {"reply to a reply", repo_, mr_, reply.ID},
      {"reply to a note of another merge request", repo_, mr_, elsewhere.ID},
      {"reply to a note of another repository", repo_, foreign_mr_, foreign.ID},
      {"reply to a missing note", repo_, mr_, 9999},
      {"no parent", repo_, mr_, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(KeyOf(AddReply(s(), Ctx(), c.repo, c.mr, bob_, c.parent, "x")), "err.noteParent")
        << c.name;
  }
  EXPECT_EQ(Notes(), before);
}

TEST_F(NotesTest, ALineNoteNeedsAPathAndARange) {
  struct Case {
    std::string_view name, path;
    int first, last;
    bool ok;
  };
  // Lines count from 1 and the last may equal the first, so 5 to 5 is one line. All refusals share
  // one key, including the one for an empty path.
  const Case kCases[] = {
      {"first line 0", "a.txt", 0, 3, false},
      {"last line below the first", "a.txt", 4, 3, false},
      {"empty path", "", 1, 1, false},
      {"one line", "a.txt", 5, 5, true},
  };
  for (const Case& c : kCases) {
    auto n = AddLineNote(s(), Ctx(), repo_, mr_, bob_, "b", c.path, c.first, c.last, "", "");
    // KeyOf answers "<success>" for a result without an error, which lets one comparison serve
    // both outcomes.
    EXPECT_EQ(KeyOf(n), c.ok ? "<success>" : "err.sugLines") << c.name;
  }
  EXPECT_EQ(Notes(), 1);
}

TEST_F(NotesTest, EveryNoteGivesItsAuthorAContributionInTheSameTransaction) {
  Note n = MustNote(repo_, mr_);
  Note line = MustLineNote(mr_);
  // Ordered by id, so the rows stand in the order in which the notes were made.
  auto rows = *s().Query(Ctx(),
                         "SELECT user_id, repo_id, kind, ref, occurred_at FROM contributions "
                         "ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Int(0), bob_);
  EXPECT_EQ(rows[0].Int(1), repo_);
  EXPECT_EQ(rows[0].Text(2), "comment");
  // The reference holds the note's own id, which ties the contribution to exactly one note.
  EXPECT_EQ(rows[0].Text(3), "note:" + std::to_string(n.ID));
  // The contribution has the same time as its note, not a second reading of the clock.
  EXPECT_EQ(rows[0].Time(4), n.CreatedAt);
  EXPECT_EQ(rows[1].Text(3), "note:" + std::to_string(line.ID));

  // When the contribution cannot be written, neither is the note.
  Exec(
      "CREATE TRIGGER refuse_contribution BEFORE INSERT ON contributions "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // RAISE(ABORT) undoes only the refused insert and leaves an open transaction standing. A note
  // written before it disappears only when the whole transaction is rolled back, which is what the
  // unchanged count shows.
  std::int64_t before = Notes();
  EXPECT_FALSE(AddNote(s(), Ctx(), repo_, mr_, bob_, "lost?"));
  // The parent is a valid top-level note, so the reply gets past the thread rules and fails on the
  // trigger.
  EXPECT_FALSE(AddReply(s(), Ctx(), repo_, mr_, bob_, n.ID, "lost?"));
  EXPECT_FALSE(AddLineNote(s(), Ctx(), repo_, mr_, bob_, "lost?", "a", 1, 1, "", ""));
  EXPECT_EQ(Notes(), before);
  // Removed before the next check, which must fail because of the missing merge request and not
  // because of the trigger.
  Exec("DROP TRIGGER refuse_contribution");

  // A note for a merge request that does not exist fails on its reference and leaves nothing.
  EXPECT_FALSE(AddNote(s(), Ctx(), repo_, 9999, bob_, "orphan"));
  EXPECT_EQ(Notes(), before);
  // Still the two from the start: the failed notes left no contributions either.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM contributions"), 2);
}

TEST_F(NotesTest, EditingABody) {
  Note n = MustNote(repo_, mr_);
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view key;  // Empty: stored as given.
  };
  // The cases run in order on one note. Unlike AddNote, an edit neither trims nor cuts: a body is
  // stored as given or refused.
  const Case kCases[] = {
      {"blanks only", " \n ", "err.noteEmpty"},
      {"20001 characters", std::string(20001, 'x'), "err.issueBody"},
      {"20000 characters, beyond a general note's first limit", std::string(20000, 'y'), ""},
      {"blanks around a word stay", "  - [x] done  \n", ""},
  };
  for (const Case& c : kCases) {
    auto st = UpdateNoteBody(s(), Ctx(), repo_, n.ID, c.body);
    // Read after every attempt, refused or not, to see what the row really holds.
    std::string stored = NoteByID(s(), Ctx(), repo_, n.ID)->Body;
    if (c.key.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
      EXPECT_EQ(stored, c.body) << c.name;
    } else {
      EXPECT_EQ(KeyOf(st), c.key) << c.name;
      EXPECT_NE(stored, c.body) << c.name;
    }
  }
  // A note of another repository and a note that does not exist give the same error.
  EXPECT_TRUE(UpdateNoteBody(s(), Ctx(), other_repo_, n.ID, "x").error().Is(ErrNotFound));
  EXPECT_TRUE(UpdateNoteBody(s(), Ctx(), repo_, 9999, "x").error().Is(ErrNotFound));
}

TEST_F(NotesTest, NotesGoWithTheirMergeRequestsRepository) {
  MustNote(repo_, mr_);
  MustNote(other_repo_, foreign_mr_);
  ASSERT_TRUE(DeleteRepo(s(), Ctx(), repo_));
  // The note of the other repository is the one that remains.
  EXPECT_EQ(Notes(), 1);
  // Listing the notes of a merge request that is gone gives an empty list and no error.
  EXPECT_THAT(*ListNotes(s(), Ctx(), mr_), ::testing::IsEmpty());
}

}  // namespace
}  // namespace wendrix::store
