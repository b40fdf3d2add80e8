// The commit list and commit page with their authors matched to users, and the pure rules of
// the commit, branch and tag pages: page numbers and list links, diff
// anchors, the side-by-side pairing, the changed-file tree, folding and links of the diff
// presentation, archive names, staleness, and the branch-name decoding and rule of the
// operations. Also the pages and answers of repositories with long lists, made by git
// fast-import straight into the bare repository: thousands of tags, thousands of branches, a
// folder of thousands of files; each page shows its share, with the count and the way to the
// rest, and the API pages read theirs alone. And what the pages link to: a branch's archive
// whatever its name, the rest of a cut side tree, a raw file at any revision git reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "authored_repo.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "server/code/branches.h"
#include "server/code/commit_rows.h"
#include "server/code/commits.h"
#include "server/code/list_pages.h"
#include "server/people/people.h"
#include "server/repo/gitcache.h"
#include "server/repo/refops.h"
#include "store/users.h"
#include "support/testutil.h"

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

std::size_t countOf(const std::string& body, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = body.find(what); at != std::string::npos; at = body.find(what, at + 1)) ++n;
  return n;
}

// ann/web with what a fast-import stream writes into its bare repository, announced as a push
// would announce it.
class LongLists : public ::testing::Test {
 protected:
  void SetUp() override { bare_ = *gitrepo::Dir(repo_.site.dir.Sub("storage"), "ann", "web"); }

  void Import(const std::string& stream) {
    base::Command import;
    import.argv = {"git", "-C", bare_, "fast-import", "--quiet"};
    import.input = stream;
    const base::Output out = wendrix::testing::RunCommand(import);
    ASSERT_EQ(out.exit_code, 0) << out.err;
    refsChanged(repo_.site.srv(), repo_.repo);
  }

  // One commit on the default branch touching the files (mark :1 is their one blob).
  static std::string commitStream(const std::string& branch, const std::vector<std::string>& paths,
                                  int mark, std::int64_t when) {
    std::string s = "blob\nmark :1\ndata 6\nhello\n";
    s += "commit refs/heads/" + branch + "\nmark :" + std::to_string(mark) +
         "\ncommitter Ann <ann@example.test> " + std::to_string(when) + " +0000\ndata 4\nsome\n";
    for (const std::string& p : paths) s += "M 100644 :1 " + p + "\n";
    return s;
  }

  nlohmann::json API(const std::string& target, std::string* total = nullptr) {
    auto w = repo_.site.Get(nullptr, target);
    EXPECT_EQ(w->Code(), 200) << target << ": " << w->Body();
    if (total) *total = w->SentHeaders().Get("X-Total");
    return nlohmann::json::parse(w->Body(), nullptr, false);
  }

  testing::AuthoredRepo repo_;
  std::string bare_;
};

// 3,010 annotated tags, each a second newer than the one before: the tags page shows 50 a page,
// newest first, says how many there are, and finds a tag by a piece of its name; the tags API
// pages by name.
TEST_F(LongLists, TagsArePagedNewestFirstWithTheirCountAndASearch) {
  constexpr int kTags = 3010;
  std::string stream = commitStream(repo_.repo.DefaultBranch, {"a.txt"}, 2, 1700000000);
  for (int i = 0; i < kTags; ++i) {
    stream += "tag t" + std::to_string(i) + "\nfrom :2\ntagger Ann <ann@example.test> " +
              std::to_string(1700000000 + i) + " +0000\ndata 3\nmsg\n";
  }
  Import(stream);

  const std::string first = repo_.Page("/ann/web/-/tags");
  EXPECT_THAT(first, HasSubstr("3010 tags"));
  EXPECT_EQ(countOf(first, "class=\"card tagrow\""), static_cast<std::size_t>(kTagsPerPage));
  EXPECT_THAT(first, HasSubstr("data-name=\"t3009\""));  // The newest.
  EXPECT_THAT(first, Not(HasSubstr("data-name=\"t2959\"")));
  EXPECT_LT(first.size(), 200u * 1024) << "a page of 50 tags";
  EXPECT_THAT(first, HasSubstr("/ann/web/-/tags?page=2"));

  const std::string second = repo_.Page("/ann/web/-/tags?page=2");
  EXPECT_THAT(second, HasSubstr("data-name=\"t2959\""));
  EXPECT_THAT(second, HasSubstr("data-name=\"t2910\""));
  EXPECT_THAT(second, Not(HasSubstr("data-name=\"t2960\"")));
  const std::string last = repo_.Page("/ann/web/-/tags?page=61");
  EXPECT_EQ(countOf(last, "class=\"card tagrow\""), 10u);
  EXPECT_THAT(last, HasSubstr("data-name=\"t0\""));
  EXPECT_THAT(last, Not(HasSubstr("rel=\"next\"")));

  // "t30" is in t30, t300..t309 and t3000..t3009.
  const std::string found = repo_.Page("/ann/web/-/tags?q=T30");
  EXPECT_THAT(found, HasSubstr("21 tags"));
  EXPECT_EQ(countOf(found, "class=\"card tagrow\""), 21u);
  EXPECT_THAT(found, Not(HasSubstr("data-name=\"t31\"")));

  std::string total;
  nlohmann::json names =
      API("/api/v1/projects/ann/web/repository/tags?per_page=100&page=2", &total);
  ASSERT_TRUE(names.is_array());
  ASSERT_EQ(names.size(), 100u);
  EXPECT_EQ(total, "3010");
  // By name: t0, t1, t10, t100, t1000, ...: the second hundred begins past them.
  std::vector<std::string> all;
  for (int i = 0; i < kTags; ++i) all.push_back("t" + std::to_string(i));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(names.front(), all[100]);
  EXPECT_EQ(names.back(), all[199]);
  EXPECT_TRUE(API("/api/v1/projects/ann/web/repository/tags?per_page=100&page=99").empty());
}

// 3,000 branches beside the default one: the branches page shows 50 a page (the default first),
// with the count; the pickers of the overview and the commit list offer the first 100 and say
// where the others are; the new-request form takes any name typed; the branches API pages by
// name and reads a page past the end as empty.
TEST_F(LongLists, BranchesArePagedAndPickersAreCut) {
  constexpr int kBranches = 3000;
  const std::string def = repo_.repo.DefaultBranch;
  std::string stream = commitStream(def, {"a.txt"}, 2, 1700000000);
  for (int i = 0; i < kBranches; ++i)
    stream += "reset refs/heads/b" + std::to_string(i) + "\nfrom :2\n\n";
  Import(stream);

  const std::string page = repo_.Page("/ann/web/-/branches?state=all");
  EXPECT_THAT(page, HasSubstr("3001 branches"));
  EXPECT_EQ(countOf(page, "class=\"card branchrow\""),
            static_cast<std::size_t>(kBranchesPerPage + 1));
  EXPECT_THAT(page, HasSubstr("data-name=\"" + def + "\""));
  EXPECT_LT(page.size(), 400u * 1024) << "a page of 51 branches";
  const std::string later = repo_.Page("/ann/web/-/branches?state=all&page=60");
  EXPECT_EQ(countOf(later, "class=\"card branchrow\""), static_cast<std::size_t>(kBranchesPerPage));
  EXPECT_THAT(later, Not(HasSubstr("data-name=\"" + def + "\"")));
  const std::string named = repo_.Page("/ann/web/-/branches?state=all&q=b2999");
  EXPECT_THAT(named, HasSubstr("1 branch<"));
  EXPECT_EQ(countOf(named, "class=\"card branchrow\""), 1u);

  for (const std::string target : {"/ann/web", "/ann/web/-/commits"}) {
    const std::string body = repo_.Page(target);
    EXPECT_LE(countOf(body, "<option value=\"b"), kPickerRows) << target;
    EXPECT_THAT(body, HasSubstr("100 of 3001 branches listed")) << target;
    EXPECT_THAT(body, HasSubstr("<option value=\"" + def + "\"")) << target;
  }
  EXPECT_THAT(repo_.Page("/ann/web"), HasSubstr("3001</b>"));

  auto w = repo_.site.Get(&repo_.ann, "/ann/web/-/merge-requests/new?source=b2999&target=" + def);
  ASSERT_EQ(w->Code(), 200);
  EXPECT_THAT(w->Body(), HasSubstr("<input type=\"text\" name=\"source\" value=\"b2999\""));
  EXPECT_LE(countOf(w->Body(), "<option value=\"b"), kPickerRows);

  std::string total;
  nlohmann::json rows =
      API("/api/v1/projects/ann/web/repository/branches?per_page=100&page=3", &total);
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(total, "3001");
  std::vector<std::string> all = {def};
  for (int i = 0; i < kBranches; ++i) all.push_back("b" + std::to_string(i));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(rows.front().value("name", ""), all[200]);
  EXPECT_EQ(rows.back().value("name", ""), all[299]);
  EXPECT_FALSE(rows.front().value("commit", "").empty());
  EXPECT_TRUE(API("/api/v1/projects/ann/web/repository/branches?per_page=100&page=400").empty());
}

// A folder of 5,000 files: its page lists 500 a page in git's order with the count and a pager;
// the side tree's "more" row sends the reader to the listing's page where the rest begins; the
// tree API hands out exactly the page asked for.
TEST_F(LongLists, AFolderOfManyFilesIsPaged) {
  constexpr int kFiles = 5000;
  std::vector<std::string> paths = {"README.md"};
  for (int i = 0; i < kFiles; ++i) paths.push_back("all/f" + std::to_string(i) + ".txt");
  Import(commitStream(repo_.repo.DefaultBranch, paths, 2, 1700000000));
  std::vector<std::string> names;  // git's order.
  for (int i = 0; i < kFiles; ++i) names.push_back("f" + std::to_string(i) + ".txt");
  std::sort(names.begin(), names.end());

  const std::string first = repo_.Page("/ann/web/-/tree/all");
  EXPECT_THAT(first, HasSubstr("5000 entries in this folder"));
  const std::string table = testing::Slice(first, "<table class=\"filetable\"", "</table>");
  EXPECT_EQ(countOf(table, "<td class=\"fname\">"), static_cast<std::size_t>(kFolderPerPage));
  EXPECT_THAT(first, HasSubstr("/ann/web/-/tree/all?rev=" + repo_.repo.DefaultBranch +
                               "&amp;page=2#files"));
  EXPECT_LT(first.size(), 2u * 1024 * 1024);

  const std::string third = repo_.Page("/ann/web/-/tree/all?page=3");
  const std::string rows = testing::Slice(third, "<table class=\"filetable\"", "</table>");
  EXPECT_THAT(rows, HasSubstr(">" + names[1000] + "</a>"));
  EXPECT_THAT(rows, HasSubstr(">" + names[1499] + "</a>"));
  EXPECT_THAT(rows, Not(HasSubstr(">" + names[999] + "</a>")));

  // The side tree keeps some of the folder's rows; its "more" row leads to the listing's page
  // of the first row it left out, never back to this page's top.
  const std::string more = testing::Slice(first, "<li class=\"tree-more", "</li>");
  ASSERT_FALSE(more.empty());
  EXPECT_THAT(more, HasSubstr("#files"));
  EXPECT_THAT(more,
              Not(HasSubstr("href=\"/ann/web/-/tree/all?rev=" + repo_.repo.DefaultBranch + "\"")));

  std::string total;
  nlohmann::json entries =
      API("/api/v1/projects/ann/web/repository/tree?path=all&per_page=100&page=30", &total);
  ASSERT_TRUE(entries.is_array());
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(total, "5000");
  EXPECT_EQ(entries.front().value("name", ""), names[2900]);
  EXPECT_EQ(entries.back().value("name", ""), names[2999]);
  EXPECT_TRUE(
      API("/api/v1/projects/ann/web/repository/tree?path=all&per_page=100&page=51").empty());
  // The top level keeps its one page, sorted folders first.
  const std::string overview = repo_.Page("/ann/web");
  EXPECT_LT(overview.find(">all</a>"), overview.find(">README.md</a>"));
}

// What the pages link to answers: the archive of a branch kept under a name the rules for new
// names refuse, and the raw file at a peeled tag or a search, as git reads them.
TEST_F(LongLists, LinksOfBranchesAndRawRevisionsAnswer) {
  const std::string def = repo_.repo.DefaultBranch;
  std::string stream = commitStream(def, {"a.txt"}, 2, 1700000000);
  stream += "reset refs/heads/f\xC3\xA9\nfrom :2\n\n";
  stream += "tag v1\nfrom :2\ntagger Ann <ann@example.test> 1700000001 +0000\ndata 3\nmsg\n";
  Import(stream);

  const std::string page = repo_.Page("/ann/web/-/branches?state=all");
  const std::string zip = "/ann/web/-/branches/archive?name=f%C3%A9&amp;format=zip";
  ASSERT_THAT(page, HasSubstr(zip));
  auto w = repo_.site.Get(nullptr, "/ann/web/-/branches/archive?name=f%C3%A9&format=zip");
  EXPECT_EQ(w->Code(), 200);
  EXPECT_TRUE(w->Body().starts_with("PK"));
  EXPECT_EQ(repo_.site.Get(nullptr, "/ann/web/-/branches/archive?name=nope&format=zip")->Code(),
            404);

  for (const std::string& rev : std::vector<std::string>{"v1%5E%7B%7D", "v1%5E%7Bcommit%7D",
                                                         def + "%5E%7B%2Fsome%7D", "v1~0"}) {
    auto raw = repo_.site.Get(nullptr, "/ann/web/-/raw/a.txt?rev=" + rev);
    EXPECT_EQ(raw->Code(), 200) << rev;
    EXPECT_EQ(raw->Body(), "hello\n") << rev;
  }
  EXPECT_EQ(repo_.site.Get(nullptr, "/ann/web/-/raw/a.txt?rev=v2%5E%7B%7D")->Code(), 404);
}

TEST(ListPages, PageNumbersAndPagers) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"", 1}, {"0", 1}, {"-2", 1}, {"x", 1}, {" 3 ", 3}, {"99999999999999999999", kMaxListPage}};
  for (const auto& [text, want] : cases) EXPECT_EQ(listPageNum(text), want) << text;
  auto url = [](std::int64_t n) { return "p" + std::to_string(n); };
  EXPECT_TRUE(listPager(1, 50, 50, url).IsNull());
  const tmpl::Value mid = listPager(2, 50, 101, url);
  EXPECT_EQ(mid.Get("Pages").AsInt(), 3);
  EXPECT_EQ(mid.Get("Prev").Text(), "p1");
  EXPECT_EQ(mid.Get("Next").Text(), "p3");
  // A page past the end leads back to the last one.
  EXPECT_EQ(listPager(9, 50, 101, url).Get("Prev").Text(), "p3");
  EXPECT_EQ(folderPageURL("o/r", "a b", "d/e f", 2), "/o/r/-/tree/d/e%20f?rev=a+b&page=2#files");
  EXPECT_EQ(folderPageURL("o/r", "main", "", 1), "/o/r/-/tree?rev=main#files");
}

}  // namespace
}  // namespace wendrix::server
