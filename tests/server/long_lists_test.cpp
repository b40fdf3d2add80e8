// Pages and answers of repositories with long lists, made by git fast-import straight into the
// bare repository: thousands of tags, thousands of branches, a folder of thousands of files. Each
// page shows its share, with the count and the way to the rest; the API pages read theirs alone.
// Also what the pages link to: a branch's archive whatever its name, the rest of a cut side tree,
// and a raw file at any revision expression git reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "authored_repo.h"
#include "base/exec.h"
#include "server/code/list_pages.h"
#include "server/code/side_tree.h"
#include "server/repo/gitcache.h"
#include "support/testutil.h"

namespace wendrix::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::size_t countOf(const std::string& body, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = body.find(what); at != std::string::npos; at = body.find(what, at + 1))
    ++n;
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
  nlohmann::json names = API("/api/v1/projects/ann/web/repository/tags?per_page=100&page=2", &total);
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
  EXPECT_EQ(countOf(page, "class=\"card branchrow\""), static_cast<std::size_t>(kBranchesPerPage + 1));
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
  EXPECT_THAT(first, HasSubstr("/ann/web/-/tree/all?rev=" + repo_.repo.DefaultBranch + "&amp;page=2#files"));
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
  EXPECT_THAT(more, Not(HasSubstr("href=\"/ann/web/-/tree/all?rev=" + repo_.repo.DefaultBranch + "\"")));

  std::string total;
  nlohmann::json entries =
      API("/api/v1/projects/ann/web/repository/tree?path=all&per_page=100&page=30", &total);
  ASSERT_TRUE(entries.is_array());
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(total, "5000");
  EXPECT_EQ(entries.front().value("name", ""), names[2900]);
  EXPECT_EQ(entries.back().value("name", ""), names[2999]);
  EXPECT_TRUE(API("/api/v1/projects/ann/web/repository/tree?path=all&per_page=100&page=51").empty());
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

  for (const std::string rev : {"v1%5E%7B%7D", "v1%5E%7Bcommit%7D", def + "%5E%7B%2Fsome%7D",
                                "v1~0"}) {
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
