// Walks tests/gitrepo/cases: each NAME.txt holds the change list and the parsed patch of the
// fixture commit tagged NAME, as CommitFileChanges and CommitPatch read them from the real git.
// A mismatch prints a unified diff; WENDRIX_UPDATE_CASES=1 rewrites the files (review them).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "gitrepo/diff.h"
#include "gitrepo/internal.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

const std::string kTab = "tab\there.txt";
const std::string kBlank = "with blank.txt";
const std::string kAccent = "d\xC3\xA9j\xC3\xA0 vu.txt";  // "déjà vu.txt"
const std::string kQuote = "say \"hi\" \\o.txt";
const std::string kControl = "bell\x01.txt";  // git quotes it with an octal escape.

std::string numbered(int from, int to, const std::string& word = "line") {
  std::string out;
  for (int i = from; i <= to; ++i) out += word + " " + std::to_string(i) + "\n";
  return out;
}

// The fixture: one commit per case on main (the merge brings in the branch "side"). Returns
// the cases by name; ids_ names every commit, helpers included.
class PatchCases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testing::TempDir();
    testing::RepoBuilder b(tmp_->Sub("work"));
    std::int64_t t = 1700000000;
    auto commit = [&](const std::string& name) {
      std::string id = b.Commit(name, t += 100);
      cases_[name] = id;
      names_[id] = name;
    };
    const std::string work = b.work();
    auto remove = [&](const std::string& path) {
      ASSERT_TRUE(base::RemoveAll(base::JoinPath(work, path)));
    };

    b.Write("README.md", "# Fixture\n\nA small repository.\n");
    b.Write("src/main.c", numbered(1, 10));
    b.Write("empty.txt", "");
    b.Write("link-me", "a plain file\n");
    b.Write("notes.txt", numbered(1, 20));
    b.Write("gone.txt", "soon removed\n");
    commit("root");

    remove("src/main.c");
    std::string edited = numbered(1, 10);
    edited.replace(edited.find("line 5\n"), 7, "line five\n");
    b.Write("src/app.c", edited);
    commit("rename-edit");

    remove("README.md");
    b.Write("docs/README.md", "# Fixture\n\nA small repository.\n");
    commit("pure-rename");

    b.Write("logo.bin", std::string("\x89PNG\0\0\0\rIHDR", 12) + numbered(1, 30));
    commit("binary");

    remove("logo.bin");
    b.Write("art/logo.bin", std::string("\x89PNG\0\0\0\rIHDR", 12) + numbered(1, 31));
    commit("binary-rename");

    for (const auto& n : {kTab, kBlank, kAccent, kQuote, kControl}) b.Write(n, "name " + n + "\n");
    commit("names");

    remove(kTab);
    b.Write("plain.txt", "name " + kTab + "\n");
    remove(kBlank);
    b.Write("still blank.txt", "name " + kBlank + "\n");
    remove(kAccent);
    b.Write("tab\tagain.txt", "name " + kAccent + "\n");
    commit("names-rename");

    remove("link-me");
    ASSERT_EQ(::symlink("docs/README.md", base::JoinPath(work, "link-me").c_str()), 0);
    commit("type-change");

    b.Write("src/app.c", edited + "last line without newline");
    commit("no-final-newline");

    b.Write("src/app.c", edited + "last line without newline\nand one more\n");
    commit("newline-restored");

    std::string notes = numbered(1, 20);
    notes.replace(notes.find("line 2\n"), 7, "line two\nline two and a half\n");
    notes.replace(notes.find("line 18\n"), 8, "");
    b.Write("notes.txt", notes);
    commit("two-hunks");

    remove("gone.txt");
    commit("delete");

    b.Branch("side");
    b.Write("main.txt", "on main\n");
    commit("before-merge");
    b.Checkout("side");
    b.Write("side.txt", "on side\n");
    std::string side = b.Commit("side work", t += 100);
    names_[side] = "side";
    b.Checkout("main");
    std::string merge = b.Merge("side", "merge side", t += 100);
    cases_["merge"] = merge;
    names_[merge] = "merge";

    dir_ = b.Bare(tmp_->Sub("repo.git"));
  }
  static void TearDownTestSuite() { delete tmp_; }

  // The change list and the parsed patch of one commit as text.
  static std::string render(const std::vector<Change>& changes, const CommitPatchResult& patch) {
    std::ostringstream out;
    out << "parents:";
    if (patch.parents.empty()) out << " none";
    for (const auto& p : patch.parents) out << " " << (names_.count(p) ? names_[p] : p);
    out << "\nchanges:\n";
    for (const auto& c : changes) {
      out << "  " << StatusText(c.Status) << " " << base::Quote(c.Path);
      if (!c.OldPath.empty()) out << " from " << base::Quote(c.OldPath);
      out << " +" << c.Added << " -" << c.Deleted << (c.Binary ? " binary" : "") << "\n";
    }
    out << "patch:\n";
    for (const auto& f : patch.files) {
      out << "  " << StatusText(f.Status) << " " << base::Quote(f.Path);
      if (!f.OldPath.empty()) out << " from " << base::Quote(f.OldPath);
      out << " +" << f.Added << " -" << f.Deleted << (f.Binary ? " binary" : "") << "\n";
      for (const auto& l : f.Lines)
        out << "    " << KindText(l.Kind) << " " << l.Old << " " << l.New << " "
            << base::Quote(l.Text) << "\n";
    }
    return out.str();
  }

  static std::string unifiedDiff(const std::string& want_path, const std::string& got) {
    testing::TempDir tmp;
    std::string got_path = tmp.Write("got.txt", got);
    base::Command cmd;
    cmd.argv = {"diff", "-u", want_path, got_path};
    return testing::RunCommand(cmd).out;
  }

  base::Context ctx_ = base::Context::Background();
  static inline testing::TempDir* tmp_ = nullptr;
  static inline std::map<std::string, std::string> cases_;  // Case name to commit id.
  static inline std::map<std::string, std::string> names_;  // Commit id to name.
  static inline std::string dir_;
};

TEST_F(PatchCases, ParsedOutputMatchesExpectedFiles) {
  const std::string dir = testing::SourceDir() + "/tests/gitrepo/cases";
  const char* update = std::getenv("WENDRIX_UPDATE_CASES");
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".txt") files.push_back(e.path().stem().string());
  std::sort(files.begin(), files.end());
  std::vector<std::string> want_names;
  for (const auto& [name, id] : cases_) want_names.push_back(name);
  if (!update) {
    EXPECT_EQ(files, want_names) << "every fixture case has one expected file";
  }

  for (const auto& [name, id] : cases_) {
    SCOPED_TRACE(name);
    auto changes = CommitFileChanges(ctx_, "git", dir_, id);
    ASSERT_TRUE(changes) << changes.error().Text();
    auto patch = CommitPatch(ctx_, "git", dir_, id);
    ASSERT_TRUE(patch) << patch.error().Text();
    EXPECT_FALSE(patch->cut);
    // The raw diff parses to the same files.
    auto raw = CommitDiff(ctx_, "git", dir_, id);
    ASSERT_TRUE(raw) << raw.error().Text();
    EXPECT_EQ(ParsePatch(raw->text), patch->files);

    std::string got = render(*changes, *patch);
    std::string path = dir + "/" + name + ".txt";
    if (update) {
      ASSERT_TRUE(base::WriteFileAtomic(path, got, 0644));
      continue;
    }
    auto want = base::ReadFile(path);
    if (!want) {
      ADD_FAILURE() << "missing " << path << "; the output was:\n" << got;
      continue;
    }
    EXPECT_EQ(*want, got) << unifiedDiff(path, got);
  }
}

// A diff longer than the limit is cut while git runs; only whole lines are parsed.
TEST_F(PatchCases, LimitsCutTheDiff) {
  const std::string id = cases_.at("two-hunks");
  auto whole = CommitDiff(ctx_, "git", dir_, id);
  ASSERT_TRUE(whole);
  ASSERT_FALSE(whole->cut);
  const std::size_t limit = whole->text.size() - 10;
  auto cut = CommitDiff(ctx_, "git", dir_, id, limit);
  ASSERT_TRUE(cut) << cut.error().Text();
  EXPECT_TRUE(cut->cut);
  EXPECT_EQ(cut->text, whole->text.substr(0, limit));

  auto full = CommitPatch(ctx_, "git", dir_, id);
  auto part = CommitPatch(ctx_, "git", dir_, id, limit);
  ASSERT_TRUE(full && part);
  EXPECT_TRUE(part->cut);
  ASSERT_EQ(part->files.size(), 1u);
  const auto& lines = part->files[0].Lines;
  ASSERT_LT(lines.size(), full->files[0].Lines.size());
  // Every line kept is whole: the same as in the full parse.
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], full->files[0].Lines[i]);

  // A change list cut inside a name keeps only the files read whole.
  auto names = CommitFileChanges(ctx_, "git", dir_, cases_.at("names"), 12);
  ASSERT_TRUE(names) << names.error().Text();
  auto all = CommitFileChanges(ctx_, "git", dir_, cases_.at("names"));
  ASSERT_TRUE(all);
  ASSERT_LT(names->size(), all->size());
  for (std::size_t i = 0; i < names->size(); ++i) EXPECT_EQ((*names)[i].Path, (*all)[i].Path);
}

// A diff cut inside a file, by its bytes or by its lines, keeps the lines before the cut, and
// that file's counts are git's own for its whole change (a rename's too), for a commit and for
// a comparison.
TEST_F(PatchCases, AFileCutInsideKeepsItsTrueCounts) {
  struct Read {
    std::vector<PatchFile> files;
    bool cut = false;
  };
  struct Case {
    std::string what;
    std::function<Result<DiffText>()> text;  // The whole diff.
    std::function<Result<Read>(std::size_t bytes, std::size_t lines)> read;
  };
  auto commit = [&](const std::string& name) {
    const std::string id = cases_.at(name);
    return Case{name, [this, id] { return CommitDiff(ctx_, "git", dir_, id); },
                [this, id](std::size_t bytes, std::size_t lines) -> Result<Read> {
                  auto p = TRY(CommitPatch(ctx_, "git", dir_, id, bytes, lines));
                  return Read{std::move(p.files), p.cut};
                }};
  };
  const std::string a = cases_.at("root"), b = cases_.at("two-hunks");
  const Case cases[] = {
      commit("two-hunks"),
      commit("rename-edit"),
      {"comparison", [this, a, b] { return CompareDiff(ctx_, "git", dir_, a, b); },
       [this, a, b](std::size_t bytes, std::size_t) -> Result<Read> {
         auto p = TRY(ComparePatch(ctx_, "git", dir_, a, b, bytes));
         return Read{std::move(p.files), p.cut};
       }},
  };
  for (const Case& c : cases) {
    auto full = c.read(kDiffLimit, 0);
    ASSERT_TRUE(full) << c.what << ": " << full.error().Text();
    ASSERT_FALSE(full->cut) << c.what;
    ASSERT_FALSE(full->files.empty()) << c.what;
    const PatchFile& want = full->files.back();
    auto whole = c.text();
    ASSERT_TRUE(whole) << c.what;
    // Cut right before the last changed line; and after the first three lines of the last file.
    const std::size_t last_change =
        std::max(whole->text.rfind("\n+"), whole->text.rfind("\n-")) + 1;
    std::size_t before_last = 0;
    for (std::size_t i = 0; i + 1 < full->files.size(); ++i)
      before_last += full->files[i].Lines.size();
    std::vector<std::pair<std::size_t, std::size_t>> limits = {{last_change, 0}};
    if (c.what != "comparison") limits.push_back({kDiffLimit, before_last + 3});
    for (auto [bytes, lines] : limits) {
      const std::string how = c.what + (lines ? " by lines" : " by bytes");
      auto part = c.read(bytes, lines);
      ASSERT_TRUE(part) << how << ": " << part.error().Text();
      EXPECT_TRUE(part->cut) << how;
      ASSERT_EQ(part->files.size(), full->files.size()) << how;
      const PatchFile& got = part->files.back();
      ASSERT_LT(got.Lines.size(), want.Lines.size()) << how;
      for (std::size_t i = 0; i < got.Lines.size(); ++i)
        EXPECT_EQ(got.Lines[i], want.Lines[i]) << how;
      EXPECT_EQ(got.Path, want.Path) << how;
      EXPECT_EQ(got.OldPath, want.OldPath) << how;
      EXPECT_EQ(got.Added, want.Added) << how;
      EXPECT_EQ(got.Deleted, want.Deleted) << how;
    }
  }
}

// The reader hands git's diff on as it comes: the pieces make git's whole text, and at a limit
// exactly the bytes before it, cut only when git had more.
TEST_F(PatchCases, StreamedDiffIsGitsTextUpToTheLimit) {
  const std::string id = cases_.at("two-hunks");
  auto whole = CommitDiff(ctx_, "git", dir_, id);
  ASSERT_TRUE(whole);
  auto range = CommitRange(ctx_, "git", dir_, id);
  ASSERT_TRUE(range) << range.error().Text();
  for (std::size_t limit : {kDiffLimit, whole->text.size(), whole->text.size() - 10, 1ul}) {
    std::string got;
    int pieces = 0;
    auto cut = StreamDiff(ctx_, "git", dir_, *range, limit, [&](std::string_view chunk) -> Status {
      got.append(chunk);
      ++pieces;
      return {};
    });
    ASSERT_TRUE(cut) << limit << ": " << cut.error().Text();
    EXPECT_EQ(*cut, limit < whole->text.size()) << limit;
    EXPECT_EQ(got, whole->text.substr(0, limit)) << limit;
    EXPECT_GE(pieces, 1) << limit;
  }
  // A diff of exactly the limit is whole, and gathered whole it says so.
  auto exact = CommitDiff(ctx_, "git", dir_, id, whole->text.size());
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_FALSE(exact->cut);
  EXPECT_EQ(exact->text, whole->text);
  // A sink that fails stops git, and its error comes back.
  const Error gone("client gone");
  auto failed = StreamDiff(ctx_, "git", dir_, *range, kDiffLimit,
                           [&](std::string_view) -> Status { return Fail(gone); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(gone));
  EXPECT_FALSE(CommitRange(ctx_, "git", dir_, std::string(40, 'e')));
}

// Whatever stops a read early (the bounds, or a sink that has enough), the whole change's counts
// are git's own; a read to the end counts the files it handed on. For commits of several files
// and a comparison.
TEST_F(PatchCases, AReadCutShortKeepsTheWholeChangesCounts) {
  struct Case {
    std::string name;
    Result<DiffRange> range;
  };
  std::vector<Case> cases;
  for (const char* name :
       {"root", "names", "names-rename", "two-hunks", "binary-rename", "type-change"})
    cases.push_back({name, CommitRange(ctx_, "git", dir_, cases_.at(name))});
  cases.push_back({"comparison", CompareRange(cases_.at("root"), cases_.at("two-hunks"))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.range) << c.range.error().Text();
    std::vector<PatchFile> all;
    auto whole = ReadPatch(ctx_, "git", dir_, *c.range, {}, [&](PatchFile f) -> Result<Take> {
      all.push_back(std::move(f));
      return Take::kMore;
    });
    ASSERT_TRUE(whole) << whole.error().Text();
    EXPECT_FALSE(whole->cut);
    // A change of type is two sections of one path, and one file to git.
    DiffTotals sums;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i == 0 || all[i].Path != all[i - 1].Path) ++sums.files;
      sums.added += all[i].Added;
      sums.deleted += all[i].Deleted;
    }
    EXPECT_EQ(whole->whole, sums);
    ASSERT_FALSE(all.empty());

    // The sink takes the first file and has enough.
    std::vector<PatchFile> first;
    auto enough = ReadPatch(ctx_, "git", dir_, *c.range, {}, [&](PatchFile f) -> Result<Take> {
      first.push_back(std::move(f));
      return Take::kEnough;
    });
    ASSERT_TRUE(enough) << enough.error().Text();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], all[0]);
    EXPECT_EQ(enough->cut, all.size() > 1);
    EXPECT_EQ(enough->whole, sums);

    // The bounds stop inside the first file's lines.
    std::vector<PatchFile> part;
    auto bounded =
        ReadPatch(ctx_, "git", dir_, *c.range, {kDiffLimit, 1}, [&](PatchFile f) -> Result<Take> {
          part.push_back(std::move(f));
          return Take::kMore;
        });
    ASSERT_TRUE(bounded) << bounded.error().Text();
    EXPECT_LE(part.size(), all.size());
    EXPECT_EQ(bounded->whole, sums);
  }
}

// The ranges of the fixture's cases and two comparisons, as the readers take them.
std::vector<std::pair<std::string, DiffRange>> caseRanges(
    const base::Context& ctx, const std::string& dir,
    const std::map<std::string, std::string>& cases) {
  std::vector<std::pair<std::string, DiffRange>> out;
  for (const auto& [name, id] : cases) {
    auto range = CommitRange(ctx, "git", dir, id);
    EXPECT_TRUE(range) << name << ": " << range.error().Text();
    if (range) out.emplace_back(name, *range);
  }
  out.emplace_back("root...two-hunks", *CompareRange(cases.at("root"), cases.at("two-hunks")));
  out.emplace_back("delete...side", *CompareRange(cases.at("delete"), "refs/heads/side"));
  return out;
}

// The size of a change, counted from the trees that differ, is what git lists before it looks
// for renames: its added, deleted and otherwise changed paths. A bound stops the count, and the
// readers given a bound of paths read nothing of a larger change.
TEST_F(PatchCases, ChangeSizesAreGitsListingBeforeRenames) {
  for (const auto& [name, range] : caseRanges(ctx_, dir_, cases_)) {
    SCOPED_TRACE(name);
    std::vector<std::string> args = {"-C", dir_, "diff", "--no-renames", "--name-status", "-z"};
    args.insert(args.end(), range.revs.begin(), range.revs.end());
    const std::vector<std::string> pieces = base::Split(testing::Git(args), std::string(1, '\0'));
    internal::ChangeSize want;
    for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
      if (pieces[i] == "A")
        ++want.added;
      else if (pieces[i] == "D")
        ++want.deleted;
      else
        ++want.modified;
    }
    auto got = internal::changeSize(ctx_, "git", dir_, range.revs, 1000);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->added, want.added);
    EXPECT_EQ(got->deleted, want.deleted);
    EXPECT_EQ(got->modified, want.modified);
    EXPECT_FALSE(got->over);
    if (want.paths() < 2) continue;

    const std::size_t max = want.paths() - 1;
    auto bounded = internal::changeSize(ctx_, "git", dir_, range.revs, max);
    ASSERT_TRUE(bounded) << bounded.error().Text();
    EXPECT_TRUE(bounded->over);
    EXPECT_LE(bounded->paths(), max + 1);
    int handed = 0;
    auto unread =
        ReadPatch(ctx_, "git", dir_, range, {.paths = max}, [&](PatchFile) -> Result<Take> {
          ++handed;
          return Take::kMore;
        });
    ASSERT_TRUE(unread) << unread.error().Text();
    EXPECT_TRUE(unread->unread);
    EXPECT_TRUE(unread->cut);
    EXPECT_EQ(handed, 0);
    auto read = ReadPatch(ctx_, "git", dir_, range, {.paths = want.paths()},
                          [&](PatchFile) -> Result<Take> { return Take::kMore; });
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_FALSE(read->unread);
    if (range.revs.size() == 2) {
      auto changes = CommitFileChanges(ctx_, "git", dir_, range.revs[1], kDiffLimit, max);
      ASSERT_FALSE(changes);
      EXPECT_TRUE(changes.error().Is(ErrChangeTooLarge));
    }
  }
  // A revision that names nothing fails the count as it fails git.
  EXPECT_FALSE(internal::changeSize(ctx_, "git", dir_, {"main", "no-such-rev"}, 1000));
  EXPECT_FALSE(internal::changeSize(ctx_, "git", dir_, {"main...no-such-rev"}, 1000));
}

// The diff handed on a line at a time is the diff read a file at a time: the same heads, lines
// and counts, whole or cut by a limit (the file the cut falls in then ends cut, with the counts
// the read gives it); a file cut before its first line is left out.
TEST_F(PatchCases, StreamedLinesAreTheFilesReadWhole) {
  for (const auto& [name, range] : caseRanges(ctx_, dir_, cases_)) {
    SCOPED_TRACE(name);
    std::string text;
    ASSERT_TRUE(StreamDiff(ctx_, "git", dir_, range, kDiffLimit, [&](std::string_view c) -> Status {
      text.append(c);
      return {};
    }));
    for (std::size_t limit : {kDiffLimit, text.size() / 2, text.size() / 3}) {
      SCOPED_TRACE(limit);
      std::vector<PatchFile> files;
      auto read =
          ReadPatch(ctx_, "git", dir_, range, {.bytes = limit}, [&](PatchFile f) -> Result<Take> {
            files.push_back(std::move(f));
            return Take::kMore;
          });
      ASSERT_TRUE(read) << read.error().Text();
      std::vector<PatchFile> got;
      std::vector<bool> cuts;
      bool open = false;
      const PatchLines out{
          .file = [&](const PatchFile& head) -> Status {
            EXPECT_FALSE(open) << "a head before the end of the file before";
            EXPECT_TRUE(head.Lines.empty());
            got.push_back(head);
            open = true;
            return {};
          },
          .line = [&](const DiffLine& l) -> Status {
            EXPECT_TRUE(open) << "a line before its file's head";
            got.back().Lines.push_back(l);
            return {};
          },
          .end = [&](const PatchFile& counts, bool cut) -> Status {
            EXPECT_TRUE(open);
            EXPECT_EQ(counts.Path, got.back().Path);
            got.back().Added = counts.Added;
            got.back().Deleted = counts.Deleted;
            got.back().Binary = counts.Binary;
            cuts.push_back(cut);
            open = false;
            return {};
          },
      };
      auto streamed = StreamPatch(ctx_, "git", dir_, range, {.bytes = limit}, out);
      ASSERT_TRUE(streamed) << streamed.error().Text();
      EXPECT_FALSE(open);
      EXPECT_EQ(streamed->cut, read->cut);
      if (!read->cut) {
        EXPECT_EQ(got, files);
        EXPECT_EQ(cuts, std::vector<bool>(files.size(), false));
        continue;
      }
      // The read hands on the file the cut fell in even without a line of it (a binary file
      // has none).
      const bool left_out = !files.empty() && files.back().Lines.empty();
      ASSERT_EQ(got.size() + (left_out ? 1 : 0), files.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], files[i]) << i;
        EXPECT_EQ(cuts[i], i + 1 == files.size()) << i;
      }
    }
    // A receiver that fails stops the read, and its error comes back.
    const Error gone("client gone");
    const PatchLines failing{.file = [&](const PatchFile&) -> Status { return Fail(gone); },
                             .line = [](const DiffLine&) -> Status { return {}; },
                             .end = [](const PatchFile&, bool) -> Status { return {}; }};
    auto failed = StreamPatch(ctx_, "git", dir_, range, {}, failing);
    if (!text.empty()) {
      ASSERT_FALSE(failed);
      EXPECT_TRUE(failed.error().Is(gone));
    }
  }
}

// A read cut short counts what it leaves out from the output of its one git run: whatever cuts
// it, git runs one diff, and the counts are git's own.
TEST_F(PatchCases, ACutReadRunsOneDiff) {
  testing::TempDir tmp;
  const std::string runs = tmp.Sub("runs");
  const std::string git =
      tmp.Write("bin/git", "#!/bin/sh\necho \"$*\" >> '" + runs + "'\nexec git \"$@\"\n");
  ASSERT_EQ(::chmod(git.c_str(), 0755), 0);
  auto diffs = [&] {
    std::size_t n = 0;
    for (const std::string& line : base::Split(base::ReadFile(runs).value_or(""), "\n"))
      n += base::Contains(" " + line + " ", " diff ");
    return n;
  };
  auto range = CommitRange(ctx_, "git", dir_, cases_.at("names"));
  ASSERT_TRUE(range) << range.error().Text();
  auto whole = ReadPatch(ctx_, "git", dir_, *range, {},
                         [](PatchFile) -> Result<Take> { return Take::kMore; });
  ASSERT_TRUE(whole) << whole.error().Text();
  struct Case {
    std::string name;
    DiffBounds bounds;
    bool enough;  // The sink has enough after the first file.
  };
  const Case kCases[] = {{"bytes", {60, 0}, false},
                         {"lines", {kDiffLimit, 1}, false},
                         {"a sink with enough", {}, true}};
  for (const Case& c : kCases) {
    const std::size_t before = diffs();
    std::vector<PatchFile> got;
    auto read = ReadPatch(ctx_, git, dir_, *range, c.bounds, [&](PatchFile f) -> Result<Take> {
      got.push_back(std::move(f));
      return c.enough ? Take::kEnough : Take::kMore;
    });
    ASSERT_TRUE(read) << c.name << ": " << read.error().Text();
    EXPECT_TRUE(read->cut) << c.name;
    EXPECT_EQ(read->whole, whole->whole) << c.name;
    EXPECT_EQ(diffs() - before, 1u) << c.name << ":\n" << base::ReadFile(runs).value_or("");
  }
}

TEST_F(PatchCases, ComparisonsAndMissingCommits) {
  // b's changes since it left a: the merge base's side only.
  auto cmp = CompareChanges(ctx_, "git", dir_, "main", "side");
  ASSERT_TRUE(cmp) << cmp.error().Text();
  ASSERT_EQ(cmp->size(), 0u) << "side is merged into main";
  cmp = CompareChanges(ctx_, "git", dir_, cases_.at("delete"), "side");
  ASSERT_TRUE(cmp) << cmp.error().Text();
  ASSERT_EQ(cmp->size(), 1u);
  EXPECT_EQ((*cmp)[0].Path, "side.txt");
  EXPECT_EQ((*cmp)[0].Status, ChangeStatus::kAdded);
  EXPECT_EQ((*cmp)[0].Added, 1);
  auto diff = CompareDiff(ctx_, "git", dir_, cases_.at("delete"), "side");
  ASSERT_TRUE(diff);
  auto files = ParsePatch(diff->text);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Path, "side.txt");

  auto same = CompareChanges(ctx_, "git", dir_, "main", "main");
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_TRUE(same->empty());

  // An empty side fails before git runs: the missing program would fail otherwise.
  const std::string no_git = "/nonexistent/git";
  for (auto [a, b] : {std::pair{"", "main"}, std::pair{"main", ""}}) {
    auto c = CompareChanges(ctx_, no_git, dir_, a, b);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "lege vergelijking");
    auto d = CompareDiff(ctx_, no_git, dir_, a, b);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), "lege vergelijking");
  }

  auto missing = CommitFileChanges(ctx_, "git", dir_, "no-such-commit");
  EXPECT_FALSE(missing);
  EXPECT_FALSE(CommitPatch(ctx_, "git", dir_, "no-such-commit"));
}

TEST_F(PatchCases, BlobTextIsWholeOrAnError) {
  auto bin = BlobText(ctx_, "git", dir_, cases_.at("binary"), "logo.bin");
  ASSERT_TRUE(bin) << bin.error().Text();
  EXPECT_EQ(*bin, std::string("\x89PNG\0\0\0\rIHDR", 12) + numbered(1, 30));
  auto exact = BlobText(ctx_, "git", dir_, "main", "side.txt", 8);
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(*exact, "on side\n");
  auto big = BlobText(ctx_, "git", dir_, "main", "side.txt", 7);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "bestand groter dan 7 bytes");
  auto name = BlobText(ctx_, "git", dir_, "main", kTab);
  EXPECT_FALSE(name) << "renamed away";
  auto accent = BlobText(ctx_, "git", dir_, cases_.at("names"), kAccent);
  ASSERT_TRUE(accent) << accent.error().Text();
  EXPECT_EQ(*accent, "name " + kAccent + "\n");
  EXPECT_FALSE(BlobText(ctx_, "git", dir_, "main", "missing.txt"));
}

}  // namespace
}  // namespace wendrix::gitrepo
