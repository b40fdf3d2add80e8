// The diff APIs: the plain-text diffs of a commit and of a merge request, and the JSON diff of a
// commit. Their answers are the bytes the whole diff gives (git's text with the cut notice; the
// JSON object writeJSON writes for the parsed files). The plain-text diff is written by git into
// a spool before the answer begins, so a client that reads nothing keeps no git alive; the JSON
// diff is sent a file at a time while git still writes the files after it.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "gitrepo/diff.h"
#include "gitrepo/read.h"
#include "push_site.h"
#include "server/api_openapi.h"
#include "server/code/api_content.h"
#include "server/core/api.h"
#include "store/tokens.h"
#include "support/gitfixture.h"
#include "support/openapi_check.h"
#include "support/testutil.h"

namespace wendrix::server::testing {
namespace {

using json = nlohmann::json;

// The text of a file's "diff": its parsed lines with their markers, each followed by a line feed.
std::string diffText(const gitrepo::PatchFile& f) {
  std::string diff;
  for (const gitrepo::DiffLine& l : f.Binary ? std::vector<gitrepo::DiffLine>{} : f.Lines) {
    if (l.Kind == gitrepo::LineKind::kAdd) diff += "+";
    if (l.Kind == gitrepo::LineKind::kDel) diff += "-";
    if (l.Kind == gitrepo::LineKind::kCtx) diff += " ";
    diff += l.Text + "\n";
  }
  return diff;
}

// The JSON answer as CommitPatch reads the diff whole: every parsed file, in the answer's order of
// keys; when the read was cut, its last file and the answer are marked truncated.
std::string wholeJSON(const std::string& bare, const std::string& sha) {
  auto patch = gitrepo::CommitPatch(Ctx(), "git", bare, sha);
  EXPECT_TRUE(patch) << patch.error().Text();
  if (!patch) return "";
  std::string files;
  for (std::size_t i = 0; i < patch->files.size(); ++i) {
    const gitrepo::PatchFile& f = patch->files[i];
    const bool cut = patch->cut && i + 1 == patch->files.size();
    if (i > 0) files += ",";
    files += "{\"binary\":" + std::string(f.Binary ? "true" : "false") +
             ",\"old_path\":" + jsonText(json(f.OldPath)) + ",\"path\":" + jsonText(json(f.Path)) +
             ",\"status\":" + jsonText(json(gitrepo::StatusText(f.Status))) +
             ",\"diff\":" + jsonText(json(diffText(f))) + ",\"added\":" + std::to_string(f.Added) +
             ",\"deleted\":" + std::to_string(f.Deleted) +
             ",\"truncated\":" + (cut ? "true" : "false") + "}";
  }
  return "{\"files\":[" + files + "],\"id\":" + jsonText(json(sha)) +
         ",\"parents\":" + jsonText(json(patch->parents)) +
         ",\"truncated\":" + (patch->cut ? "true" : "false") + "}\n";
}

// git's text of the diff within the git layer's limit, then the cut notice when it was cut.
std::string wholeText(const gitrepo::DiffText& d) {
  return d.text + (d.cut ? std::string(gitrepo::kCutMarker) + "\n" : "");
}

// Lines of text that need escaping in JSON and in a page: markup, quotes, a backslash, a tab, a
// carriage return, a control character, non-ASCII letters and bytes that are no UTF-8 (one cut
// short before the line's end).
std::string awkwardLines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "line " + std::to_string(i) +
           " <b>&amp;</b> \"quoted\" back\\slash\ttab caf\xC3\xA9 \x01 bad \xFF\xFE end\xC3\r\n";
  }
  return out;
}

// The ids of the running processes whose arguments hold the word and the folder (git run with
// "-C folder").
std::vector<int> gitRuns(const std::string& word, const std::string& folder) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::string> args = base::Split(line, std::string(1, '\0'));
    bool has_word = false, has_folder = false;
    for (const std::string& a : args) {
      has_word = has_word || a == word;
      has_folder = has_folder || a == folder;
    }
    if (has_word && has_folder) found.push_back(std::stoi(name));
  }
  ::closedir(proc);
  return found;
}

// A client that reads nothing for a while: at the answer's first bytes it notes which git diff
// runs of the repository are alive, as a stalled client would find them for as long as it stalls.
class StalledClient : public http::Recorder {
 public:
  explicit StalledClient(std::string bare) : bare_(std::move(bare)) {}
  Status Write(std::string_view data) override {
    if (!data.empty() && !alive_) alive_ = gitRuns("diff", bare_);
    return http::Recorder::Write(data);
  }
  // The git diff runs alive at the first bytes; none when nothing was written.
  const std::optional<std::vector<int>>& Alive() const { return alive_; }

 private:
  std::string bare_;
  std::optional<std::vector<int>> alive_;
};

class DiffAPI : public ::testing::Test {
 protected:
  DiffAPI() {
    push_.Commit({{"README.md", "# site\n"},
                  {"old.txt", "to be removed\n"},
                  {"move.txt", "one\ntwo\nthree\nfour\nfive\nsix\n"}});
    push_.Send("main");
    auto token = store::CreateToken(push_.site_.Store(), Ctx(), push_.owner_.ID, "t");
    EXPECT_TRUE(token) << token.error().Text();
    token_ = token.value_or("");
  }

  std::unique_ptr<http::Recorder> Get(const std::string& target) {
    return push_.site_.Do("GET", target, {{"Authorization", "Bearer " + token_}});
  }
  void Stalled(StalledClient& w, const std::string& target) {
    auto r = http::Request::Make("GET", target, {{"Authorization", "Bearer " + token_}}, "");
    r.SetRemoteAddr("192.0.2.10:5555");
    push_.site_.handler(w, r);
  }
  std::string Work() const { return push_.work_.work(); }

  PushSite push_;
  std::string token_;
};

TEST_F(DiffAPI, AnswersAreTheBytesOfTheWholeDiff) {
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::string work = Work();
  const std::vector<Case> cases = {
      {"added", [&] { push_.work_.Write("new.txt", awkwardLines(3)); }},
      {"deleted", [&] { std::filesystem::remove(work + "/old.txt"); }},
      {"renamed",
       [&] {
         wendrix::testing::Git({"mv", "move.txt", "moved.txt"}, work);
         push_.work_.Write("moved.txt", "one\ntwo\nthree\nfour\nfive\nsix\nseven\n");
       }},
      {"binary", [&] { push_.work_.Write("blob.bin", std::string("\x89PNG\0\0\x01\x02", 8)); }},
      {"several files",
       [&] {
         push_.work_.Write("README.md", "# site\n\nA <new> & \"better\" text.\n");
         push_.work_.Write("a folder/caf\xC3\xA9 \"x\".txt", "named oddly\n");
         // Over 64 KiB of diff in one file, so its text is written in several pieces.
         push_.work_.Write("big.txt", awkwardLines(2000));
         push_.work_.Write("z.bin", std::string(100, '\0'));
       }},
      {"empty", [] {}},
  };
  for (const Case& c : cases) {
    c.change();
    const std::string sha = push_.Commit({});
    push_.Send("main");
    const std::string api = "/api/v1/projects/ann/site/repository/commits/" + sha + "/diff";
    auto w = Get(api);
    ASSERT_EQ(w->Code(), 200) << c.name << ": " << w->Body();
    EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "application/json; charset=utf-8") << c.name;
    const std::string want = wholeJSON(push_.bare_, sha);
    EXPECT_GT(want.size(), 40u) << c.name;
    EXPECT_EQ(w->Body(), want) << c.name;

    auto text = Get("/api/v1/repos/ann/site/commits/" + sha + "/diff");
    ASSERT_EQ(text->Code(), 200) << c.name << ": " << text->Body();
    auto whole = gitrepo::CommitDiff(Ctx(), "git", push_.bare_, sha);
    ASSERT_TRUE(whole) << whole.error().Text();
    EXPECT_EQ(text->Body(), wholeText(*whole)) << c.name;
    if (c.name != "empty") {
      EXPECT_FALSE(text->Body().empty()) << c.name;
    }
  }

  // A merge request's diff: git's three-dot diff of its branches.
  const std::string head =
      push_.Feature("topic", {{"t.txt", awkwardLines(5)}, {"README.md", "x\n"}});
  const store::MergeRequest mr = push_.Open("topic");
  auto w = Get("/api/v1/repos/ann/site/merge-requests/" + std::to_string(mr.Number) + "/diff");
  ASSERT_EQ(w->Code(), 200) << w->Body();
  auto whole =
      gitrepo::CompareDiff(Ctx(), "git", push_.bare_, "refs/heads/main", "refs/heads/topic");
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_THAT(whole->text, ::testing::HasSubstr("+++ b/t.txt"));
  EXPECT_EQ(w->Body(), wholeText(*whole));
  // The JSON diff of the branch's commit names its parent.
  auto j = Get("/api/v1/projects/ann/site/repository/commits/" + head + "/diff");
  EXPECT_EQ(j->Body(), wholeJSON(push_.bare_, head));
  EXPECT_EQ(json::parse(j->Body())["parents"], json::array({push_.work_.RevParse("main")}));
}

// A diff longer than the git layer's limit: the plain-text answer is git's text up to the limit
// and the cut notice, the JSON answer the files read up to the cut, the cut file with git's
// counts of its whole change, as before.
TEST_F(DiffAPI, ACutDiffAnswersAsTheWholeReadDid) {
  push_.work_.Write("a.txt", "first\n");
  std::string big;
  for (int i = 0; big.size() <= gitrepo::kDiffLimit + (1 << 20); ++i)
    big += "row " + std::to_string(i) + " <" + std::string(80, 'x') + ">\n";
  push_.work_.Write("b.txt", big);
  push_.work_.Write("c.txt", "left out\n");
  const std::string sha = push_.Commit({});
  push_.Send("main");

  auto text = Get("/api/v1/repos/ann/site/commits/" + sha + "/diff");
  ASSERT_EQ(text->Code(), 200);
  auto whole = gitrepo::CommitDiff(Ctx(), "git", push_.bare_, sha);
  ASSERT_TRUE(whole) << whole.error().Text();
  ASSERT_TRUE(whole->cut);
  EXPECT_EQ(text->Body().size(), gitrepo::kDiffLimit + gitrepo::kCutMarker.size() + 1);
  EXPECT_TRUE(text->Body() == wholeText(*whole)) << "the plain-text answer differs";
  EXPECT_TRUE(text->Body().ends_with(std::string(gitrepo::kCutMarker) + "\n"));

  auto w = Get("/api/v1/projects/ann/site/repository/commits/" + sha + "/diff");
  ASSERT_EQ(w->Code(), 200);
  EXPECT_TRUE(w->Body() == wholeJSON(push_.bare_, sha)) << "the JSON answer differs";
  const json d = json::parse(w->Body());
  ASSERT_EQ(d["files"].size(), 2u);
  EXPECT_EQ(d["truncated"], true);
  EXPECT_EQ(d["files"][0]["truncated"], false);
  EXPECT_EQ(d["files"][1]["path"], "b.txt");
  EXPECT_EQ(d["files"][1]["truncated"], true);
  EXPECT_EQ(d["files"][1]["added"], std::count(big.begin(), big.end(), '\n'));
}

// The JSON diff cut at a limit, given small here: what is sent is a prefix of the whole answer's
// files a client can tell apart. The file the limit cuts inside is marked truncated and keeps the
// counts of its whole change while its diff holds whole lines only; a file cut before its first
// line is left out with the files after it; the answer says it is not whole, and its document
// describes the mark.
TEST_F(DiffAPI, ACutFileIsMarkedAndKeepsItsWholeCounts) {
  std::string rows;
  for (int i = 0; i < 400; ++i)
    rows += "row " + std::to_string(i) + " " + std::string(20, 'x') + "\n";
  push_.work_.Write("a.txt", "first\nsecond\n");
  push_.work_.Write("b.txt", rows);
  push_.work_.Write("c.txt", "left out\n");
  const std::string sha = push_.Commit({});
  push_.Send("main");
  auto range = gitrepo::CommitRange(Ctx(), "git", push_.bare_, sha);
  ASSERT_TRUE(range) << range.error().Text();
  auto raw = gitrepo::CommitDiff(Ctx(), "git", push_.bare_, sha);
  ASSERT_TRUE(raw) << raw.error().Text();
  const std::size_t b_at = raw->text.find("diff --git a/b.txt");
  const std::size_t b_hunk = raw->text.find("@@", b_at);
  ASSERT_NE(b_hunk, std::string::npos);
  const std::size_t b_rows = raw->text.find('\n', b_hunk) + 1;  // After b's hunk header.

  auto answer = [&](std::size_t limit) {
    http::Recorder w;
    const Status st = writeCommitDiff(w, Ctx(), "git", push_.bare_, sha, *range,
                                      {.bytes = limit, .paths = gitrepo::kViewPaths});
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_EQ(w.Code(), 200);
    return json::parse(w.Body());
  };
  const json whole = answer(gitrepo::kDiffLimit);
  ASSERT_EQ(whole["files"].size(), 3u);
  EXPECT_EQ(whole["truncated"], false);
  for (const json& f : whole["files"]) EXPECT_EQ(f["truncated"], false) << f["path"];
  EXPECT_EQ(whole["files"][1]["added"], 400);
  const std::string b_diff = whole["files"][1]["diff"];

  const json doc = json(openAPIDoc());
  const json schema = doc["paths"]["/projects/{owner}/{repo}/repository/commits/{sha}/diff"]["get"]
                         ["responses"]["200"]["content"]["application/json"]["schema"];
  EXPECT_THAT(wendrix::testing::CheckValue(doc, schema, whole), ::testing::IsEmpty());

  struct Case {
    std::string name;
    std::size_t limit;
    std::size_t files;  // Sent; the last one cut when it is b.txt.
    bool a_cut;         // The cut came right after a.txt's last line: it may have had more.
  };
  const Case kCases[] = {
      {"inside b's lines", b_hunk + 1000, 2, false},
      {"right after b's hunk header", b_rows, 2, false},
      {"in the middle of b's hunk header", b_hunk + 5, 1, false},
      {"inside b's header, before its first line", b_at + 30, 1, false},
      {"at b's first byte", b_at, 1, true},
  };
  for (const Case& c : kCases) {
    const json cut = answer(c.limit);
    EXPECT_EQ(cut["truncated"], true) << c.name;
    EXPECT_EQ(cut["id"], sha) << c.name;
    ASSERT_EQ(cut["files"].size(), c.files) << c.name;
    json a = whole["files"][0];
    a["truncated"] = c.a_cut;
    EXPECT_EQ(cut["files"][0], a) << c.name << ": a.txt is sent whole";
    EXPECT_THAT(wendrix::testing::CheckValue(doc, schema, cut), ::testing::IsEmpty()) << c.name;
    if (c.files < 2) continue;
    const json& b = cut["files"][1];
    EXPECT_EQ(b["path"], "b.txt") << c.name;
    EXPECT_EQ(b["truncated"], true) << c.name;
    EXPECT_EQ(b["added"], 400) << c.name << ": the whole change's count";
    EXPECT_EQ(b["deleted"], 0) << c.name;
    const std::string part = b["diff"];
    EXPECT_LT(part.size(), b_diff.size()) << c.name;
    EXPECT_TRUE(b_diff.starts_with(part)) << c.name << ": not a prefix of the whole text";
    if (!part.empty()) {
      EXPECT_EQ(part.back(), '\n') << c.name << ": a line sent in part";
    }
  }
}

// A client that reads nothing: the plain-text diff of a commit and of a merge request has no git
// run alive when its first bytes go out, so git and what it holds are gone however long the
// client stalls. The JSON diff's first file goes out while git still writes the files after it.
TEST_F(DiffAPI, TheTextDiffLeavesNoGitToAStalledClient) {
  std::string big;
  for (int i = 0; big.size() < (4 << 20); ++i) big += "row " + std::to_string(i) + "\n";
  const std::string head = push_.Feature("topic", {{"a.txt", "first\n"}, {"b.txt", big}});
  const store::MergeRequest mr = push_.Open("topic");
  const std::pair<std::string, std::string> texts[] = {
      {"commit", "/api/v1/repos/ann/site/commits/" + head + "/diff"},
      {"merge request",
       "/api/v1/repos/ann/site/merge-requests/" + std::to_string(mr.Number) + "/diff"},
  };
  for (const auto& [name, target] : texts) {
    StalledClient w(push_.bare_);
    Stalled(w, target);
    ASSERT_EQ(w.Code(), 200) << name;
    EXPECT_GT(w.Body().size(), big.size()) << name;
    ASSERT_TRUE(w.Alive()) << name;
    EXPECT_THAT(*w.Alive(), ::testing::IsEmpty()) << name << ": git still runs for the client";
  }
  StalledClient w(push_.bare_);
  Stalled(w, "/api/v1/projects/ann/site/repository/commits/" + head + "/diff");
  ASSERT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), wholeJSON(push_.bare_, head));
  ASSERT_TRUE(w.Alive());
  EXPECT_THAT(*w.Alive(), ::testing::Not(::testing::IsEmpty()))
      << "the JSON diff was held until git ended";
}

}  // namespace
}  // namespace wendrix::server::testing
