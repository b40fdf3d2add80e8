// The side tree of a tree larger than a page's share: the rows a folder or file page sends (the
// current entry, the folders on its way with their contents, the top level; never more than
// the bound), the notice of how many were left out, and the rows route that fetches a folder's
// rows and looks up a filter in the whole tree. A small tree is sent whole, without a notice.
#include "server/code/side_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "authored_repo.h"
#include "base/strings.h"
#include "readcache/readcache.h"
#include "server/repo/gitcache.h"

namespace wendrix::server {
namespace {

using ::testing::ElementsAreArray;

// The data-path of every side tree row in the markup, in order.
std::vector<std::string> sideRowPaths(const std::string& html) {
  static const std::regex kRow(R"re(<li class="tree-row[^"]*" data-path="([^"]*)")re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kRow); it != std::sregex_iterator();
       ++it)
    out.push_back((*it)[1]);
  return out;
}

// The attributes of the row of the path (its opening tag), or "" when it is missing.
std::string sideRow(const std::string& html, const std::string& path) {
  const std::size_t at = html.find("data-path=\"" + path + "\"");
  if (at == std::string::npos) return "";
  const std::size_t begin = html.rfind("<li", at);
  return html.substr(begin, html.find('>', at) - begin);
}

std::string sideTreeOf(const std::string& page) {
  return testing::Slice(page, "<nav class=\"sidetree\"", "</nav>");
}

std::vector<std::string> numbered(const std::string& prefix, int n, const char* fmt) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + base::Sprintf(fmt, i));
  return out;
}

TEST(SideTree, ALargeTreeSendsTheWayTheTopLevelAndTheNoticeWithinTheBound) {
  testing::AuthoredRepo repo;
  Server& srv = repo.site.srv();
  wendrix::testing::TempDir tmp;
  auto cache = readcache::Cache::Open(tmp.Sub("cache"), 0);
  ASSERT_TRUE(cache) << cache.error().Text();
  SetReadCache(srv, *cache);

  // A small tree is sent whole, as ever, with nothing left out.
  (void)repo.Commit("Ann", "ann@example.test", "README.md", "# web");
  std::string small = sideTreeOf(repo.Page("/ann/web/-/tree"));
  EXPECT_THAT(sideRowPaths(small), ElementsAreArray({"README.md"}));
  EXPECT_FALSE(base::Contains(small, "tree-notice"));
  EXPECT_FALSE(base::Contains(small, "data-rows"));

  // 2,076 entries: big/ with 2,010 files, d0/ to d9/ with a.txt to e.txt, deep/a/b/file.txt.
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& f : numbered("big/f", 2010, "%04d.txt")) files.push_back({f, "x\n"});
  for (int d = 0; d < 10; ++d) {
    for (const char* f : {"a", "b", "c", "d", "e"})
      files.push_back({base::Sprintf("d%d/%s.txt", d, f), "y\n"});
  }
  files.push_back({"deep/a/b/file.txt", "z\n"});
  for (const auto& [path, content] : files) {
    ASSERT_TRUE(base::MakeDirs(repo.site.dir.Sub("work/" + path.substr(0, path.rfind('/'))), 0755));
  }
  (void)repo.CommitFiles("Ann", "ann@example.test", files, "Fill");
  refsChanged(srv, repo.repo);  // As every push announces it.
  ASSERT_TRUE(repoArea(srv).Refresher().WaitIdle(std::chrono::seconds(60)));
  const std::string rev = "rev=" + repo.repo.DefaultBranch;
  const std::vector<std::string> top = {"README.md", "big", "d0", "d1", "d2", "d3",  "d4",
                                        "d5",        "d6",  "d7", "d8", "d9", "deep"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b, std::size_t at) {
    a.insert(a.begin() + static_cast<std::ptrdiff_t>(at), b.begin(), b.end());
    return a;
  };

  struct Case {
    std::string name, page;
    std::vector<std::string> rows;
    int leftOut;
    std::vector<std::string> active;  // Rows marked active (folders among them open).
    std::string more;                 // The text of a folder's left-out row, if any.
  };
  const std::vector<std::string> kD3 = {"d3/a.txt", "d3/b.txt", "d3/c.txt", "d3/d.txt", "d3/e.txt"};
  std::vector<std::string> bigKept = numbered("big/f", 1985, "%04d.txt");
  std::vector<std::string> bigPlus = bigKept;
  bigPlus.push_back("big/f2005.txt");
  const Case kCases[] = {
      {"root folder", "/ann/web/-/tree", top, 2063, {}, ""},
      {"folder", "/ann/web/-/tree/d3", with(top, kD3, 6), 2058, {"d3"}, ""},
      {"file in a huge folder",
       "/ann/web/-/blob/big/f0005.txt",
       with(top, bigKept, 2),
       78,
       {"big", "big/f0005.txt"},
       "25 more in this folder"},
      {"file past the huge folder's share",
       "/ann/web/-/blob/big/f2005.txt",
       with(top, bigPlus, 2),
       77,
       {"big", "big/f2005.txt"},
       "24 more in this folder"},
      {"deep file",
       "/ann/web/-/blob/deep/a/b/file.txt",
       with(top, {"deep/a", "deep/a/b", "deep/a/b/file.txt"}, 13),
       2060,
       {"deep", "deep/a", "deep/a/b", "deep/a/b/file.txt"},
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int view = 0; view < 2; ++view) {  // The second from what the first left held.
      const std::string page = repo.Page(c.page);
      const std::string side = sideTreeOf(page);
      const std::vector<std::string> rows = sideRowPaths(side);
      EXPECT_LE(rows.size(), kSideTreeRows);
      EXPECT_EQ(rows, c.rows);
      EXPECT_TRUE(base::Contains(
          side, "<p class=\"tree-notice\">" + std::to_string(c.leftOut) +
                    " entries are not listed here: open their folders or search for them.</p>"))
          << side.substr(0, 600);
      EXPECT_TRUE(base::Contains(side, "data-rows=\"/ann/web/-/tree-rows?" + rev + "\""));
      for (const std::string& p : rows) {
        const std::string row = sideRow(side, p);
        const bool active = std::find(c.active.begin(), c.active.end(), p) != c.active.end();
        EXPECT_EQ(base::Contains(row, "is-active"), active) << row;
        if (!base::Contains(row, "is-dir")) continue;
        // A folder on the way is open with its rows; any other has its rows still to fetch.
        EXPECT_EQ(base::Contains(row, "data-open=\"1\""), active) << row;
        EXPECT_EQ(base::Contains(row, "data-more=\"1\""), !active) << row;
      }
      if (!c.more.empty()) {
        EXPECT_TRUE(
            // The folder's listing at its page of the first entry left out (the 1986th of
            // 500 a page), not the folder page's top.
            base::Contains(side, "<a href=\"/ann/web/-/tree/big?" + rev + "&amp;page=4#files\">" +
                                     c.more + "</a>"))
            << c.more;
      } else {
        EXPECT_FALSE(base::Contains(side, "tree-more"));
      }
    }
  }

  // The rows route: one folder's rows, at most the bound of them; the matches of a filter in
  // the whole tree with the folders above them.
  auto rowsOf = [&](const std::string& query) {
    auto w = repo.site.Get(nullptr, "/ann/web/-/tree-rows?" + rev + "&" + query);
    return std::make_pair(w->Code(), w->Body());
  };
  auto [code, body] = rowsOf("dir=d3");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(sideRowPaths(body), kD3);
  std::tie(code, body) = rowsOf("dir=deep");
  EXPECT_THAT(sideRowPaths(body), ElementsAreArray({"deep/a"}));
  EXPECT_TRUE(base::Contains(sideRow(body, "deep/a"), "data-more=\"1\""));
  std::tie(code, body) = rowsOf("dir=big");
  EXPECT_EQ(sideRowPaths(body), numbered("big/f", 2000, "%04d.txt"));
  EXPECT_TRUE(base::Contains(body, "10 more in this folder"));
  std::tie(code, body) = rowsOf("dir=");
  EXPECT_EQ(sideRowPaths(body), top);
  for (const char* missing : {"dir=nope", "dir=README.md", "dir=../x"}) {
    EXPECT_EQ(rowsOf(missing).first, 404) << missing;
  }
  std::tie(code, body) = rowsOf("q=E.TXT");
  EXPECT_EQ(code, 200);
  std::vector<std::string> matches;
  for (int d = 0; d < 10; ++d) {
    matches.push_back("d" + std::to_string(d));
    matches.push_back("d" + std::to_string(d) + "/e.txt");
  }
  for (const char* p : {"deep", "deep/a", "deep/a/b", "deep/a/b/file.txt"}) matches.push_back(p);
  EXPECT_EQ(sideRowPaths(body), matches);
  std::tie(code, body) = rowsOf("q=a/b");
  EXPECT_THAT(sideRowPaths(body),
              ElementsAreArray({"deep", "deep/a", "deep/a/b", "deep/a/b/file.txt"}));
  std::tie(code, body) = rowsOf("q=f0");  // 1,000 matches: the first 500, and a word on the rest.
  EXPECT_EQ(sideRowPaths(body), with(numbered("big/f", 500, "%04d.txt"), {"big"}, 0));
  EXPECT_TRUE(base::Contains(body, "Only the first 500 matches are shown"));
  std::tie(code, body) = rowsOf("q=");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body, "");
  std::tie(code, body) = rowsOf("q=nothing-matches");
  EXPECT_EQ(body, "");
}

}  // namespace
}  // namespace wendrix::server
