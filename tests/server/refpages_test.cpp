// The commit list and commit page with their authors matched to users, and the pure rules of
// the commit, branch and tag pages: page numbers and list links, diff
// anchors, the side-by-side pairing, the changed-file tree, folding and links of the diff
// presentation, archive names, staleness, and the branch-name decoding and rule of the
// operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "authored_repo.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "server/code/branches.h"
#include "server/code/commit_rows.h"
#include "server/code/commits.h"
#include "server/people/people.h"
#include "server/repo/refops.h"
#include "store/users.h"

namespace wendrix::server {
namespace {

using gitrepo::DiffLine;
using gitrepo::FileStatus;
using gitrepo::LineKind;
using gitrepo::PatchFile;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(CommitList, PageNumbers) {
  const std::pair<const char*, int> cases[] = {
      {"", 1},    {"0", 1},       {"abc", 1},     {"-3", 1},
      {" 7 ", 7}, {"1000", 1000}, {"5000", 1000}, {"99999999999999999999", 1000},
      {"2x", 1},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(commitPageNum(text), want) << text;
}

TEST(CommitList, ListLinks) {
  EXPECT_EQ(commitListURL("o/r", "main", "a b", 2), "/o/r/-/commits?page=2&q=a+b&rev=main");
  EXPECT_EQ(commitListURL("o/r", "main", "a b", 1), "/o/r/-/commits?q=a+b&rev=main");
  EXPECT_EQ(commitListURL("o/r", "", "", 1), "/o/r/-/commits");
  EXPECT_EQ(commitListURL("o/r", "feature/x", "", 3), "/o/r/-/commits?page=3&rev=feature%2Fx");
}

TEST(CommitList, MatchesAndDays) {
  gitrepo::Commit c;
  c.SHA = "abcdef1234";
  c.Subject = "Fix the Parser";
  c.Author = "Ann";
  c.Email = "ann@example.org";
  EXPECT_TRUE(commitMatches("fix", c));
  EXPECT_TRUE(commitMatches("example", c));
  EXPECT_FALSE(commitMatches("abcdef", c));
  i18n::Lang en("en");
  EXPECT_EQ(commitDayLabel(en, "not a date"), "not a date");
  EXPECT_NE(commitDayLabel(en, "2026-03-04"), "2026-03-04");
  tmpl::List rows;
  for (const char* d : {"2026-03-04", "2026-03-04", "2026-03-01", "2026-03-04"}) {
    rows.push_back(tmpl::Value(tmpl::Map{{"Date", d}}));
  }
  tmpl::List days = groupCommitDays(rows, en);
  ASSERT_EQ(days.size(), 3u);  // An unsorted history makes a day twice.
  EXPECT_EQ(days[0].Get("Items").AsList().size(), 2u);
}

// A commit whose author e-mail names a user shows that user's name, page and picture; one
// whose e-mail names nobody shows its own name, escaped, beside an identicon of the e-mail.
TEST(CommitAuthors, ListAndCommitPage) {
  testing::AuthoredRepo repo;
  store::Store& st = repo.site.st();
  ASSERT_TRUE(store::SetProfile(st, testing::Ctx(), repo.ann.UserID, "Ann Smith", ""));
  ASSERT_TRUE(store::SetUserAvatar(st, testing::Ctx(), repo.ann.UserID,
                                   "https://pics.example/ann.png", "remote", ""));
  const std::string hostile = "Mal \"x\" & 'y' Ltd";
  const std::string anns =
      repo.Commit("Ann on her laptop", "ANN@laptop.example", "a.txt", "by ann");
  const std::string strangers = repo.Commit(hostile, "mal@nowhere.example", "b.txt", "by mal");
  const std::string again = repo.Commit("ann", "ann@other.example", "c.txt", "ann again");

  struct Want {
    std::string sha;
    bool user;
  };
  const Want wants[] = {{anns, true}, {strangers, false}, {again, true}};
  const std::string list = repo.Page("/ann/web/-/commits");
  const std::string ann_link = "<a href=\"/users/ann\">Ann Smith</a>";
  const std::string ann_pic = "<img class=\"mark round\" src=\"https://pics.example/ann.png\"";
  const std::string ident = identiconSVG("mal@nowhere.example");
  for (const Want& w : wants) {
    for (const bool page : {false, true}) {
      const std::string what = w.sha + (page ? " on its page" : " in the list");
      const std::string part =
          page ? testing::Slice(repo.Page("/ann/web/-/commit/" + w.sha), "<div class=\"commithead",
                                "class=\"fullsha\"")
               : testing::Slice(list, "data-commit=\"" + w.sha + "\"", "</article>");
      ASSERT_FALSE(part.empty()) << what;
      EXPECT_EQ(part.find(ann_link) != std::string::npos, w.user) << what;
      EXPECT_EQ(part.find(ann_pic) != std::string::npos, w.user) << what;
      EXPECT_EQ(part.find(ident) != std::string::npos, !w.user) << what;
      EXPECT_EQ(part.find(base::HTMLEscape(hostile)) != std::string::npos, !w.user) << what;
      EXPECT_EQ(part.find(hostile), std::string::npos) << what;
      EXPECT_EQ(part.find("/users/mal"), std::string::npos) << what;
    }
  }
}

// A page past the end of the list says so and leads to the first page; it never says that a
// repository with commits has none.
TEST(CommitList, APagePastTheEnd) {
  testing::AuthoredRepo repo;
  (void)repo.Commit("Ann", "ann@example.test", "a.txt", "a");
  const std::string first = repo.Page("/ann/web/-/commits");
  EXPECT_TRUE(base::Contains(first, "data-commit=")) << "the commit is listed";
  for (const char* page : {"?page=2", "?page=99999", "?page=2&q=a"}) {
    const std::string past = repo.Page(std::string("/ann/web/-/commits") + page);
    EXPECT_FALSE(base::Contains(past, "No commits yet")) << page;
    EXPECT_FALSE(base::Contains(past, "No commits match your search.")) << page;
    EXPECT_TRUE(base::Contains(past, "This page lies past the end of the list.")) << page;
    EXPECT_TRUE(base::Contains(past, "Go to the first page")) << page;
    EXPECT_FALSE(base::Contains(past, "rel=\"prev\"")) << page << ": no link to another empty page";
  }
  // The way back is the first page of the same list, the search kept.
  for (const char* page : {"?page=2", "?page=3&q=a"}) {
    const std::string marker = "past the end of the list. <a href=\"";
    std::string link =
        testing::Slice(repo.Page(std::string("/ann/web/-/commits") + page), marker, "\">");
    link = link.size() >= marker.size() ? link.substr(marker.size()) : "";
    EXPECT_TRUE(link.starts_with("/ann/web/-/commits")) << page << ": " << link;
    EXPECT_FALSE(base::Contains(link, "page=")) << page << ": " << link;
    EXPECT_EQ(base::Contains(link, "q=a"), base::Contains(page, "q=a")) << page << ": " << link;
  }
}

TEST(Diff, Anchors) {
  std::map<std::string, int> seen;
  EXPECT_EQ(diffAnchor("a/b", seen), "diff-a-b");
  EXPECT_EQ(diffAnchor("a.b", seen), "diff-a-b-1");
  EXPECT_EQ(diffAnchor("a b", seen), "diff-a-b-2");
  EXPECT_EQ(diffAnchor("é.txt", seen), "diff---txt");
  // A path whose own anchor is an earlier repeat's still gets one of its own.
  EXPECT_EQ(diffAnchor("a-b-1", seen), "diff-a-b-1-1");
}

TEST(Diff, PairsRunsOfRemovalsAndAdditions) {
  std::vector<CommitLine> lines = {
      {"hunk", 0, 0, "@@ -1,3 +1,1 @@ a &lt; b"},
      {"del", 1, 0, "x"},
      {"del", 2, 0, "y"},
      {"del", 3, 0, "z"},
      {"add", 0, 1, "w"},
      {"ctx", 4, 2, "c"},
  };
  std::vector<CommitPair> pairs = pairDiff(lines);
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0].Hunk, "@@ -1,3 +1,1 @@ a < b");
  EXPECT_EQ(pairs[1].LKind, "del");
  EXPECT_EQ(pairs[1].RKind, "add");
  EXPECT_EQ(pairs[1].RNo, 1);
  EXPECT_EQ(pairs[2].RKind, "");
  EXPECT_EQ(pairs[3].LNo, 3);
  EXPECT_EQ(pairs[3].RKind, "");
  EXPECT_EQ(pairs[4].LKind, "ctx");
  EXPECT_EQ(pairs[4].RNo, 2);
}

PatchFile file(std::string path, FileStatus st, std::int64_t changed, bool binary = false) {
  PatchFile f;
  f.Path = std::move(path);
  f.Status = st;
  f.Added = changed;
  f.Binary = binary;
  if (!binary) {
    f.Lines.push_back({LineKind::kHunk, 0, 0, "@@ -0,0 +1 @@"});
    f.Lines.push_back({LineKind::kAdd, 0, 1, "int x; /* open"});
    f.Lines.push_back({LineKind::kAdd, 0, 2, "still comment */"});
  }
  return f;
}

TEST(Diff, PresentationFoldsLinksAndTree) {
  std::string parent(40, 'b');
  std::vector<PatchFile> files = {
      file("README.md", FileStatus::kModified, 200),
      file("src/big.c", FileStatus::kAdded, 201),
      file("gone.txt", FileStatus::kDeleted, 1),
      file("B.txt", FileStatus::kModified, 1),
      file("a.txt", FileStatus::kModified, 1),
      file("img.png", FileStatus::kAdded, 500, true),
      file("", FileStatus::kModified, 1),
  };
  CommitDiff d = presentCommitDiff("o/r", std::string(40, 'a'), {parent, "zz"}, files);
  ASSERT_EQ(d.FilesN, 6);
  ASSERT_EQ(d.Parents.size(), 1u);
  EXPECT_EQ(d.Parents[0].Short, "bbbbbbbb");
  EXPECT_FALSE(d.Files[0].Collapsed);
  EXPECT_TRUE(d.Files[1].Collapsed);
  EXPECT_FALSE(d.Files[5].Collapsed);
  EXPECT_TRUE(d.Files[5].HasBody);
  EXPECT_EQ(d.Files[2].FileURL, "/o/r/-/blob/gone.txt?rev=" + parent);
  EXPECT_EQ(d.Files[1].FileURL, "/o/r/-/blob/src/big.c?rev=" + std::string(40, 'a'));
  // The block comment carries from one line to the next.
  EXPECT_THAT(d.Files[1].Lines[2].HTML, ::testing::HasSubstr("hl-c"));
  EXPECT_EQ(d.Added, 200 + 201 + 1 + 1 + 1 + 500);
  std::vector<std::string> order;
  for (const CommitTreeRow& t : d.Tree) order.push_back(t.Name);
  EXPECT_THAT(order, ::testing::ElementsAre("src", "big.c", "a.txt", "B.txt", "gone.txt", "img.png",
                                            "README.md"));
  EXPECT_TRUE(d.Tree[0].Dir);
  EXPECT_EQ(d.Tree[1].Depth, 1);
}

// A file the diff was cut before any of its lines were read still has git's counts: its raw
// content is linked, as for a file cut inside. A file whose change has no lines (a mode change)
// gets no such link.
TEST(Diff, AFileCutBeforeItsFirstLineLinksToItsRawContent) {
  PatchFile cut;
  cut.Path = "data/big.csv";
  cut.Status = FileStatus::kModified;
  cut.Added = 120;
  cut.Deleted = 3;
  PatchFile mode;
  mode.Path = "run.sh";
  CommitDiff d = presentCommitDiff("o/r", std::string(40, 'a'), {}, {cut, mode});
  ASSERT_EQ(d.Files.size(), 2u);
  EXPECT_EQ(d.Files[0].RawURL, "/o/r/-/raw/data/big.csv?rev=" + std::string(40, 'a'));
  EXPECT_FALSE(d.Files[0].HasBody);
  EXPECT_EQ(d.Files[1].RawURL, "");
}

// How often the text occurs in the page.
std::size_t occurrences(const std::string& page, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = page.find(text); at != std::string::npos; at = page.find(text, at + 1)) ++n;
  return n;
}

// A commit too large for one page: a small file, then a file whose diff passes what the page
// shows, then one after it. The page shows the first whole, the large one up to the cut with
// its true counts (in its section and the tree) and a link to its raw content, and leaves the
// last out under the cut notice, which counts it; the headline counts the whole commit. Cut by
// the lines of a long CSV, and by the bytes of the rows of a file whose every line is heavily
// highlighted.
TEST(Diff, ALargeCommitIsCutWithTheTrueCountsAndARawLink) {
  testing::AuthoredRepo repo;
  struct Case {
    std::string name, path, text;
    std::int64_t lines;
  };
  std::string csv = "id,name,value\n";
  for (int i = 1; i <= 300000; ++i)
    csv += std::to_string(i) + ",item" + std::to_string(i) + "," + std::to_string(i % 997) + "\n";
  std::string numbers;
  for (int i = 0; i < 80; ++i) numbers += std::to_string(i % 10) + ",";
  std::string js;
  for (int i = 0; i < 4000; ++i) js += "[" + numbers + "];\n";
  const Case cases[] = {{"lines", "data.csv", csv, 300001}, {"bytes", "data.js", js, 4000}};
  for (const Case& c : cases) {
    const std::string sha = repo.CommitFiles("Ann", "ann@example.org",
                                             {{"a-" + c.name + ".txt", "small\n"},
                                              {c.path, c.text},
                                              {"z-" + c.name + ".txt", "after\n"}},
                                             "large " + c.name);
    const std::string page = repo.Page("/ann/web/-/commit/" + sha);
    const std::string n = std::to_string(c.lines);
    EXPECT_TRUE(base::Contains(
        page, "This diff is too large to show whole; 1 file after the cut is left out."))
        << c.name;
    const std::string anchor = c.path == "data.csv" ? "diff-data-csv" : "diff-data-js";
    const std::string section = testing::Slice(page, "id=\"" + anchor + "\"", "</header>");
    EXPECT_THAT(section,
                HasSubstr("<span class=\"add\">+" + n + "</span> <span class=\"del\">−0</span>"))
        << c.name;
    EXPECT_THAT(section, HasSubstr("href=\"/ann/web/-/raw/" + c.path + "?rev=" + sha + "\""))
        << c.name;
    const std::string tree = testing::Slice(page, "<nav class=\"difftree\"", "</nav>");
    EXPECT_THAT(tree, HasSubstr("<a href=\"#" + anchor + "\" class=\"st-added\">" + c.path +
                                "</a> <span class=\"add\">+" + n + "</span>"))
        << c.name;
    const std::string bar = testing::Slice(page, "<div class=\"diffbar\">", "</div>");
    EXPECT_THAT(bar, HasSubstr("<span>3 files changed</span>")) << c.name;
    EXPECT_THAT(bar, HasSubstr("+" + std::to_string(c.lines + 2) + "</span>")) << c.name;
    // The small file before it is whole and has no raw link; the file after it is left out.
    const std::string small =
        testing::Slice(page, "data-path=\"a-" + c.name + ".txt\"", "</header>");
    EXPECT_THAT(small, HasSubstr("+1</span>")) << c.name;
    EXPECT_THAT(small, Not(HasSubstr("/-/raw/"))) << c.name;
    EXPECT_FALSE(base::Contains(page, "data-path=\"z-" + c.name + ".txt\"")) << c.name;
    // What is shown of the large file stays within the page's bounds.
    const std::size_t shown = occurrences(page, "<tr class=\"add diffline\"");
    EXPECT_GT(shown, 100u) << c.name;
    EXPECT_LT(shown, std::min<std::size_t>(kPageDiffLines, static_cast<std::size_t>(c.lines)))
        << c.name;
    EXPECT_LT(page.size(), 2 * kPageDiffBytes) << c.name;
  }
}

TEST(Diff, FileReplacedByFolderShowsOnce) {
  std::vector<CommitFile> files(2);
  files[0].Path = "x";
  files[1].Path = "x/y";
  std::vector<CommitTreeRow> rows = commitTree(files);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].Dir);
}

TEST(Archives, FileNames) {
  EXPECT_EQ(archiveFilename("web", "feature/login", "zip"), "web-feature-login.zip");
  EXPECT_EQ(archiveFilename("wéb", "v1", "tar.gz"), "w-b-v1.tar.gz");
  EXPECT_EQ(archiveFilename("", "", "zip"), "archive.zip");
  store::Repo repo;
  repo.OwnerPath = "o";
  repo.Name = "r";
  EXPECT_EQ(branchArchiveURL(repo, "a/b c", "zip"),
            "/o/r/-/branches/archive?name=a%2Fb+c&format=zip");
}

TEST(Branches, Staleness) {
  const std::int64_t now = 1'800'000'000;
  const std::int64_t days90 = 7'776'000;
  EXPECT_FALSE(branchIsStale(now - days90, false, now));
  EXPECT_TRUE(branchIsStale(now - days90 - 1, false, now));
  EXPECT_FALSE(branchIsStale(now - days90 - 1, true, now));
  EXPECT_FALSE(branchIsStale(0, false, now));
  EXPECT_EQ(branchWhen(i18n::Lang("en"), "x").first, "");
  EXPECT_EQ(branchWhen(i18n::Lang("en"), "86400").second, "1970-01-02 00:00 UTC");
}

TEST(BranchOps, DecodingAndNameRule) {
  const std::pair<const char*, const char*> decode[] = {
      {"feature%2Fx", "feature/x"},
      {"feature%252Fx", "feature/x"},
      {"feature%25252Fx", "feature/x"},
      {"feature%2525252Fx", "feature%2Fx"},
      {"a+b", "a+b"},
      {"trail%", "trail%"},
      {"  main ", "main"},
  };
  for (const auto& [in, want] : decode) EXPECT_EQ(decodeBranch(in), want) << in;
  for (const char* ok : {"main", "feature/x", "v1.2"}) EXPECT_TRUE(validBranchName(ok)) << ok;
  for (const char* bad : {"", "@", "-x", "/x", "x/", "x.", "a..b", "a//b", "a@{b", "a b", "a~b",
                          "a^b", "a:b", "a?b", "a*b", "a[b", "a\\b"}) {
    EXPECT_FALSE(validBranchName(bad)) << bad;
  }
}

}  // namespace
}  // namespace wendrix::server
