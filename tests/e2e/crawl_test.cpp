// The whole site as its people meet it: an installation with a group, public and private
// repositories, a merge request, issues, pipelines with jobs, releases, a fork and webhooks,
// walked from the landing page by a visitor, a reporter, a developer, a maintainer and an
// installation administrator, in English and Dutch. Every link and every form target a page
// offers must lead somewhere for the person it is offered to: none answers 403, 404, 405, 413
// or 500 (the repository holds a file over the raw view's limit, whose page must offer no raw
// link, and a page offers nobody a link or form they would be refused). Forms that
// post are sent without their form token, so the server refuses them before acting and the
// answer still shows whether the route exists; a post that is accepted without the token is a
// fault of its own. Then headless Chromium opens one page of each page family per role at
// 1400 and 700 pixels, saves screenshots in the test's folder and fails on console errors and
// content security policy violations. Each person is a test of its own, in both languages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "gitsite.h"
#include "http/client.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "store/ci/jobs.h"
#include "store/ci/pipeline_status.h"
#include "store/ci/pipelines.h"
#include "store/groups.h"
#include "store/issues.h"
#include "store/merge_requests.h"
#include "store/releases.h"
#include "store/webhooks.h"
#include "support/browser.h"

namespace wendrix::e2e {
namespace {

// Pipelines are planned and queued, but nothing runs: the built-in runner is paused and its
// docker program does nothing. One job is finished by hand so that a log exists.
constexpr const char* kCI = "ci:\n  enabled: true\n  docker_binary: /bin/false\n";

// The size above which the raw view answers 413, and the page of the file over it.
constexpr std::size_t kRawLimit = 50 << 20;
constexpr std::string_view kBigFilePage = "/team/app/-/blob/big.bin?rev=assets";

constexpr const char* kPipelineFile =
    "stages: [build, test, deploy]\n"
    "compile:\n  stage: build\n  image: busybox\n  script: [make]\n"
    "unit:\n  stage: test\n  image: busybox\n  script: [make test]\n"
    "ship:\n  stage: deploy\n  image: busybox\n  script: [echo ship]\n  when: manual\n";

// ---- A small reader of the tags a crawler needs ----

std::string unescapeHTML(std::string_view s) {
  static const std::pair<std::string_view, char> kNamed[] = {
      {"&amp;", '&'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&#x27;", '\''},
      {"&lt;", '<'},  {"&gt;", '>'},   {"&#47;", '/'},  {"&#x2F;", '/'}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool done = false;
    if (s[i] == '&') {
      for (const auto& [name, c] : kNamed) {
        if (s.substr(i, name.size()) == name) {
          out += c;
          i += name.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

using Attrs = std::map<std::string, std::string>;

struct Tag {
  std::string name;  // Lower case.
  Attrs attrs;       // Names in lower case, values unescaped.
  std::size_t begin = 0, end = 0;
};

// The start tags of the names given, in document order; script and style bodies are skipped.
std::vector<Tag> startTags(const std::string& html, const std::set<std::string>& names) {
  std::vector<Tag> tags;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string::npos) {
    if (html.compare(i, 4, "<!--") == 0) {
      std::size_t e = html.find("-->", i);
      if (e == std::string::npos) break;
      i = e + 3;
      continue;
    }
    std::size_t j = i + 1;
    while (j < html.size() && (std::isalnum(static_cast<unsigned char>(html[j])) != 0)) ++j;
    std::string name = base::ToLower(html.substr(i + 1, j - i - 1));
    if (name.empty()) {
      ++i;
      continue;
    }
    Tag t{name, {}, i, 0};
    // Attributes up to the closing '>'.
    while (j < html.size() && html[j] != '>') {
      while (j < html.size() &&
             (std::isspace(static_cast<unsigned char>(html[j])) != 0 || html[j] == '/'))
        ++j;
      if (j >= html.size() || html[j] == '>') break;
      std::size_t k = j;
      while (k < html.size() && html[k] != '=' && html[k] != '>' &&
             (std::isspace(static_cast<unsigned char>(html[k])) == 0))
        ++k;
      std::string an = base::ToLower(html.substr(j, k - j));
      std::string av;
      if (k < html.size() && html[k] == '=') {
        ++k;
        if (k < html.size() && (html[k] == '"' || html[k] == '\'')) {
          char q = html[k];
          std::size_t e = html.find(q, k + 1);
          if (e == std::string::npos) e = html.size();
          av = html.substr(k + 1, e - k - 1);
          k = e + 1;
        } else {
          std::size_t e = k;
          while (e < html.size() && html[e] != '>' &&
                 (std::isspace(static_cast<unsigned char>(html[e])) == 0))
            ++e;
          av = html.substr(k, e - k);
          k = e;
        }
      }
      if (!an.empty()) t.attrs.emplace(an, unescapeHTML(av));
      j = std::max(k, j + 1);
    }
    t.end = j;
    i = j;
    if (name == "script" || name == "style") {
      std::size_t e = html.find("</" + name, i);
      i = e == std::string::npos ? html.size() : e;
    }
    if (names.contains(name)) tags.push_back(std::move(t));
  }
  return tags;
}

struct FormTarget {
  std::string method;  // "GET" or "POST".
  std::string action;  // As written; empty for the page itself.
  std::string query;   // For GET: the values the form sends untouched.
  bool token = false;  // It carries the session's form token.
};

std::vector<FormTarget> formsOf(const std::string& html) {
  std::vector<FormTarget> forms;
  std::vector<Tag> tags =
      startTags(html, {"form", "input", "select", "option", "textarea", "button"});
  std::optional<FormTarget> open;
  std::size_t formEnd = 0;
  http::Values values;
  std::string select;  // The open select's name, until its first (or selected) option.
  auto close = [&] {
    if (!open) return;
    open->query = values.Encode();
    forms.push_back(*open);
    open.reset();
  };
  for (const Tag& t : tags) {
    if (open && t.begin > formEnd) close();
    if (t.name == "form") {
      close();
      FormTarget f;
      f.method = base::ToUpper(t.attrs.contains("method") ? t.attrs.at("method") : "GET");
      f.action = t.attrs.contains("action") ? t.attrs.at("action") : "";
      open = f;
      values = http::Values{};
      std::size_t e = html.find("</form>", t.end);
      formEnd = e == std::string::npos ? html.size() : e;
      continue;
    }
    if (!open) continue;
    auto attr = [&](const char* n) { return t.attrs.contains(n) ? t.attrs.at(n) : ""; };
    if (t.name == "input" && attr("name") == "csrf") open->token = true;
    if (open->method != "GET") continue;
    if (t.name == "input" && !attr("name").empty()) {
      std::string type = base::ToLower(attr("type"));
      if (type == "submit" || type == "button" || type == "image" || type == "file") continue;
      if ((type == "checkbox" || type == "radio") && !t.attrs.contains("checked")) continue;
      values.Add(attr("name"), attr("value"));
    } else if (t.name == "select") {
      select = attr("name");
    } else if (t.name == "option" && !select.empty()) {
      values.Add(select, t.attrs.contains("value") ? attr("value") : "");
      select.clear();
    }
  }
  close();
  return forms;
}

// ---- Page families ----

bool hexID(std::string_view s) {
  if (s.size() < 7 || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(c) != 0; }) &&
         std::any_of(s.begin(), s.end(), [](char c) { return std::isdigit(c) != 0; });
}
bool number(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(c) != 0; });
}

// The route a path belongs to, its variable parts named: "/{o}/{r}/-/pipelines/{n}". Files of
// the tree and blob views, commits of a log and the steps of help are one family each.
std::string familyOf(const std::string& path) {
  static const std::set<std::string> kTop = {"users", "groups", "help", "admin", "settings", "new",
                                             "setup", "assets", "api",  "-",     "login"};
  std::vector<std::string> seg;
  for (const std::string& s : base::Split(path, "/"))
    if (!s.empty()) seg.push_back(s);
  if (seg.empty()) return "/";
  std::string out;
  std::size_t i = 0;
  if (!kTop.contains(seg[0])) {
    out = seg.size() == 1 ? "/{name}" : "/{o}/{r}";
    i = std::min<std::size_t>(2, seg.size());
  } else if ((seg[0] == "users" || seg[0] == "groups" || seg[0] == "help") && seg.size() >= 2) {
    out = "/" + seg[0] + "/{name}";
    i = 2;
  }
  for (; i < seg.size(); ++i) {
    const std::string& s = seg[i];
    if (s == "tree" || s == "blob" || s == "raw") {
      out += "/" + s + "/{path}";
      break;
    }
    if (number(s)) {
      out += "/{n}";
    } else if (hexID(s)) {
      out += "/{sha}";
    } else if (i > 0 && (seg[i - 1] == "archive" || seg[i - 1] == "releases" ||
                         seg[i - 1] == "assets" || seg[i - 1] == "act")) {
      out += "/{x}";
    } else {
      out += "/" + s;
    }
  }
  return out;
}

// ---- The crawl ----

struct Dead {
  std::string what;  // "GET /path", "POST /path".
  int status = 0;
  std::string foundOn;
};

struct CrawlResult {
  std::vector<Dead> dead;
  std::vector<Dead> tokenless;               // Posts accepted without the form token.
  std::map<std::string, std::string> pages;  // Family to the first HTML page of it.
  std::set<std::string> walked;              // Every HTML page, by path.
  std::string lang;                          // The landing page's language.
  int fetched = 0, formsChecked = 0;
};

class Crawler {
 public:
  Crawler(std::string base, std::string cookie)
      : base_(std::move(base)), cookie_(std::move(cookie)) {
    http::ClientOptions o;
    o.redirects = http::RedirectPolicy::kNone;
    o.timeout = std::chrono::seconds(30);
    o.max_body = 4 << 20;
    o.cut_body = true;
    client_ = http::Client(o);
  }

  // Walks from the landing page and from the other starts given.
  CrawlResult Run(const std::string& role, const std::vector<std::string>& starts = {}) {
    enqueue("/", "(start)");
    for (const std::string& s : starts) enqueue(s, "(start)");
    while (!queue_.empty() && result_.fetched < kPageCap) {
      auto [path, from] = queue_.front();
      queue_.pop_front();
      visit(path, from);
    }
    EXPECT_LT(result_.fetched, kPageCap) << role << ": the crawl hit its page cap";
    return std::move(result_);
  }

 private:
  static constexpr int kPageCap = 1500;

  // What a link or form must never answer the person it is shown to: no such page or method,
  // a refusal of that person, a limit the target is over, or a failure. A form sent without
  // its token is refused with 400 (after the route's check of the person), which is not
  // counted.
  static bool refused(int status) {
    return status == 403 || status == 404 || status == 405 || status == 413 || status >= 500;
  }
  static constexpr int kPerFamily = 4;

  // A link as written on the page at `from` made absolute within the site; empty for another
  // origin or something that is no page.
  std::string resolve(std::string href, const std::string& from) const {
    href = base::Trim(href);
    if (href.empty() || href[0] == '#') return "";
    if (std::size_t h = href.find('#'); h != std::string::npos) href.resize(h);
    if (href.starts_with(base_)) href = href.substr(base_.size());
    if (href.starts_with("//")) return "";
    if (href.find(':') != std::string::npos && href.find(':') < href.find('/')) return "";
    if (href.empty()) return from;
    if (href[0] == '?') {
      return from.substr(0, from.find('?')) + href;
    }
    if (href[0] != '/') {
      std::string dir = from.substr(0, from.find('?'));
      dir = dir.substr(0, dir.rfind('/') + 1);
      href = dir + href;
    }
    return href;
  }

  void enqueue(const std::string& path, const std::string& from) {
    if (path.empty() || seen_.contains(path)) return;
    const std::string p = path.substr(0, path.find('?'));
    // Signing in and out are no pages: the development sign-in behind "/login" would make
    // the visitor its fixed person (or rename the user who holds that identity).
    if (p == "/logout" || p == "/login" || p.starts_with("/auth/")) return;
    std::string key = familyOf(p);
    if (std::size_t q = path.find('?'); q != std::string::npos) {
      std::vector<std::string> names;
      for (const std::string& kv : base::Split(path.substr(q + 1), "&"))
        names.push_back(kv.substr(0, kv.find('=')));
      std::sort(names.begin(), names.end());
      key += "?" + base::Join(names, "&");
    }
    if (++perFamily_[key] > kPerFamily) return;
    seen_.insert(path);
    queue_.emplace_back(path, from);
  }

  Result<http::ClientResponse> send(const std::string& method, const std::string& path,
                                    std::string body = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = base_ + path;
    if (!cookie_.empty()) req.headers.Set("Cookie", cookie_);
    if (method == "POST") req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body = std::move(body);
    return client_.Do(base::Context::Background(), std::move(req));
  }

  void visit(const std::string& path, const std::string& from) {
    ++result_.fetched;
    auto got = send("GET", path);
    if (!got) {
      result_.dead.push_back({"GET " + path, 0, from + " (" + got.error().Text() + ")"});
      return;
    }
    const int status = got->status;
    if (refused(status)) {
      result_.dead.push_back({"GET " + path, status, from});
      return;
    }
    if (status >= 300 && status < 400) {
      enqueue(resolve(got->headers.Get("Location"), path), from);
      return;
    }
    if (status != 200) return;
    if (!got->headers.Get("Content-Type").starts_with("text/html")) return;
    const std::string fam = familyOf(path.substr(0, path.find('?')));
    result_.pages.emplace(fam, path);
    result_.walked.insert(path.substr(0, path.find('?')));
    if (path == "/") {
      for (const Tag& h : startTags(got->body, {"html"}))
        if (h.attrs.contains("lang")) result_.lang = h.attrs.at("lang");
    }
    for (const Tag& a : startTags(got->body, {"a"})) {
      if (!a.attrs.contains("href")) continue;
      const std::string target = resolve(a.attrs.at("href"), path);
      // A download is fetched once, not walked.
      if (a.attrs.contains("download")) {
        check("GET", target, path);
      } else {
        enqueue(target, path);
      }
    }
    for (const FormTarget& f : formsOf(got->body)) {
      std::string target = f.action.empty() ? path : resolve(f.action, path);
      if (target.empty()) continue;
      if (f.method == "GET") {
        target = target.substr(0, target.find('?'));
        if (!f.query.empty()) target += "?" + f.query;
        enqueue(target, path + " (form)");
      } else if (f.method == "POST") {
        check("POST", target, path, f.token);
      }
    }
  }

  // A target that is not walked: a download, or a form that posts, sent without its token (a
  // form that carries one must then be refused).
  void check(const std::string& method, const std::string& target, const std::string& from,
             bool token = false) {
    if (target.empty() || target == "/logout") return;
    if (!checked_.insert(method + " " + target).second) return;
    ++result_.formsChecked;
    auto got = send(method, target);
    if (!got) {
      result_.dead.push_back({method + " " + target, 0, from + " (" + got.error().Text() + ")"});
      return;
    }
    const int status = got->status;
    // The built-in runner's panel refuses a form without its token with 403 "csrf" of its own.
    const bool tokenRefused = method == "POST" && status == 403 && base::Trim(got->body) == "csrf";
    if (refused(status) && !tokenRefused) {
      result_.dead.push_back({method + " " + target, status, from});
    } else if (token && (status < 300 || status == 303)) {
      result_.tokenless.push_back({method + " " + target, status, from});
    }
  }

  std::string base_, cookie_;
  http::Client client_;
  std::deque<std::pair<std::string, std::string>> queue_;
  std::set<std::string> seen_, checked_;
  std::map<std::string, int> perFamily_;
  CrawlResult result_;
};

// ---- The installation ----

struct Person {
  std::string role;  // "visitor", "reporter", ...
  std::optional<store::User> user;
};

class CrawlSite {
 public:
  CrawlSite() {
    GitSite& s = site;
    // The very first user is the installation administrator.
    ada = s.User("ada");
    ann = s.User("ann");
    rita = s.User("rita");
    dev = s.User("dev");
    mai = s.User("mai");
    EXPECT_TRUE(store::SetProfile(*s.db, Ctx(), ann.ID, "Ann Owner", "Keeps the **team** going."));

    auto g =
        store::CreateGroup(*s.db, Ctx(), ann.ID, "Team", "team", "Tools we share.", "developer");
    EXPECT_TRUE(g) << g.error().Text();
    if (!g) return;
    team = *g;
    EXPECT_TRUE(store::UpdateGroup(*s.db, Ctx(), team.ID, "Tools we share.", "public", "reporter"));
    for (const auto& [name, role] : {std::pair{"rita", "reporter"}, std::pair{"dev", "developer"},
                                     std::pair{"mai", "maintainer"}})
      EXPECT_TRUE(store::SetMember(*s.db, Ctx(), store::ScopeKind::kGroup, team.ID, name, role));
    app = groupRepo("app", "public");
    vault = groupRepo("vault", "private");
    // A public repository in a private group nobody else belongs to: its pages name the group
    // but link it only for those who may open the group's page.
    auto back = store::CreateGroup(*s.db, Ctx(), ann.ID, "Back room", "backroom", "", "developer");
    EXPECT_TRUE(back) << back.error().Text();
    if (!back) return;
    EXPECT_EQ(back->Visibility, "private");
    notes = groupRepo(*back, "notes", "public");
    // A private repository whose releases alone are public.
    kit = s.Repo(ann, "kit", "private");
    EXPECT_TRUE(store::SetReleaseVisibility(*s.db, Ctx(), kit.ID, "public"));
    s.Member(kit, "rita", "reporter");
    s.Member(kit, "dev", "developer");
    s.Member(kit, "mai", "maintainer");

    s.AddConfig(kCI);
    EXPECT_TRUE(
        base::WriteFileAtomic(s.state() + "/runner-settings.json", R"({"paused": true})", 0600));
    s.Start();
    if (::testing::Test::HasFatalFailure()) return;

    const std::string work = s.dir.Sub("work");
    EXPECT_EQ(s.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
    CommitFile(s, work, "README.md",
               "# App\n\nA small tool. See [the guide](docs/guide.md) and "
               "[the source](src/main.c).\n",
               "Start the app");
    EXPECT_TRUE(base::MakeDirs(work + "/src", 0755));
    EXPECT_TRUE(base::MakeDirs(work + "/docs", 0755));
    EXPECT_TRUE(base::WriteFileAtomic(work + "/src/main.c",
                                      "#include <stdio.h>\n\nint main(void) {\n"
                                      "  puts(\"hello\");\n  return 0;\n}\n",
                                      0644));
    EXPECT_TRUE(base::WriteFileAtomic(work + "/docs/guide.md",
                                      "# Guide\n\n- [ ] read it\n- [x] write it\n", 0644));
    EXPECT_TRUE(base::WriteFileAtomic(work + "/data.bin", std::string("ab\0cd\1\2", 7), 0644));
    CommitAll(s, work, "Add the source and the guide\n\nEverything the app needs.");
    head = CommitFile(s, work, "wend-ci-cd.yml", kPipelineFile, "Build it");
    EXPECT_EQ(s.Git({"tag", "-a", "v1.0", "-m", "First release"}, work).exit_code, 0);
    EXPECT_EQ(s.Git({"checkout", "-q", "-b", "feature"}, work).exit_code, 0);
    CommitFile(s, work, "src/main.c",
               "#include <stdio.h>\n\nint main(void) {\n"
               "  puts(\"hello, world\");\n  return 0;\n}\n",
               "Greet the world");
    EXPECT_EQ(s.Git({"checkout", "-q", "main"}, work).exit_code, 0);

    const std::string token = s.Token(ann);
    for (const store::Repo& r : {app, vault, kit}) {
      auto pushed = s.Git({"push", "-q", s.URL(r, "ann", token), "main", "feature", "v1.0"}, work);
      EXPECT_EQ(pushed.exit_code, 0) << pushed.err << s.server->Out();
    }
    EXPECT_TRUE(s.PushesProcessed());

    // The push planned a pipeline of the main branch; its first job has run.
    auto pipes = store::ListPipelines(*s.db, Ctx(), app.ID);
    EXPECT_TRUE(pipes && !pipes->empty()) << s.server->Out();
    if (pipes && !pipes->empty()) {
      const std::int64_t pipe = pipes->back().ID;
      auto jobs = store::JobsByPipeline(*s.db, Ctx(), pipe);
      EXPECT_TRUE(jobs && !jobs->empty());
      if (jobs && !jobs->empty()) {
        const std::int64_t job = jobs->front().ID;
        EXPECT_TRUE(store::MarkJobRunning(*s.db, Ctx(), job));
        EXPECT_TRUE(store::AppendJobLog(*s.db, Ctx(), job,
                                        "$ make\n\x1b[32mcc -o app src/main.c\x1b[0m\n"));
        EXPECT_TRUE(store::FinishJob(*s.db, Ctx(), job, store::JobStatus::kRunning,
                                     store::JobStatus::kSuccess, "Job succeeded\n"));
        EXPECT_TRUE(store::RefreshPipelineStatus(*s.db, Ctx(), pipe));
      }
    }

    // A branch of the public repository with a file one byte over what the raw view serves
    // (zeros, so that git packs it small). Its one commit is years old, so it is listed last
    // and the walk takes no archive of it; the walk starts at the file's page, so every
    // person sees it.
    testing::RepoBuilder assets(s.dir.Sub("assets"));
    assets.Write("big.bin", std::string(kRawLimit + 1, '\0'));
    assets.Commit("Add the big picture", 1'600'000'000);
    auto big =
        s.Git({"push", "-q", s.URL(app, "ann", token), "main:refs/heads/assets"}, assets.work());
    EXPECT_EQ(big.exit_code, 0) << big.err;

    auto mr = store::CreateMergeRequest(*s.db, Ctx(), app.ID, dev.ID, "Greet the world",
                                        "Says **hello, world**.\n\nCloses #1", "feature", "main");
    EXPECT_TRUE(mr) << mr.error().Text();
    auto label = store::UpsertLabel(*s.db, Ctx(), app.ID, "bug", "#d73a4a");
    EXPECT_TRUE(label);
    EXPECT_TRUE(store::CreateIssue(*s.db, Ctx(), app.ID, rita.ID,
                                   {.Title = "It says too little",
                                    .Description = "Only `hello`.\n\n- [ ] say more",
                                    .LabelIDs = {label ? label->ID : 0}}));
    EXPECT_TRUE(store::CreateIssue(*s.db, Ctx(), app.ID, mai.ID,
                                   {.Title = "A secret plan", .Confidential = true}));
    EXPECT_TRUE(store::CreateIssue(*s.db, Ctx(), vault.ID, mai.ID, {.Title = "Hidden work"}));

    release(app, "v1.0", {"app-linux.tar.gz", "checksums.txt"});
    release(kit, "v1.0", {"kit.zip"});

    // The developer's fork of the public repository, made through the form.
    auto forked = PostForm(s, dev, "/team/app/-/fork", {{"namespace", ""}, {"name", ""}});
    EXPECT_EQ(forked.code, 303) << forked.body;

    for (auto [kind, id] : {std::pair{store::ScopeKind::kRepo, app.ID},
                            std::pair{store::ScopeKind::kGroup, team.ID}}) {
      store::Webhook h;
      h.Scope = kind;
      h.ScopeID = id;
      h.Name = "receiver";
      h.URLTemplate = "https://hooks.example.org/team";
      h.Events = {"push", "issue"};
      EXPECT_TRUE(store::CreateWebhook(*s.db, Ctx(), h));
    }
    ready = !::testing::Test::HasFailure();
  }

  // The installation administrator is a member of nothing.
  std::vector<Person> People() const {
    return {{"visitor", std::nullopt},
            {"reporter", rita},
            {"developer", dev},
            {"maintainer", mai},
            {"admin", ada}};
  }

  GitSite site;
  store::User ada, ann, rita, dev, mai;
  store::Group team;
  store::Repo app, vault, kit, notes;
  std::string head;
  bool ready = false;

 private:
  store::Repo groupRepo(const std::string& name, const std::string& visibility) {
    return groupRepo(team, name, visibility);
  }
  store::Repo groupRepo(const store::Group& group, const std::string& name,
                        const std::string& visibility) {
    auto r = store::CreateRepo(*site.db, Ctx(), store::RepoOwner::kGroup, group.ID, name,
                               "The " + name + " of the team", "main", visibility);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {};
    auto made = gitrepo::Init("git", site.Bare(*r), "main", testing::WendrixBinary());
    EXPECT_TRUE(made) << made.error().Text();
    return *r;
  }
  void release(const store::Repo& r, const std::string& tag,
               const std::vector<std::string>& files) {
    std::vector<store::ReleaseAsset> assets;
    for (const std::string& name : files) {
      const std::string path =
          site.storage() + "/releases/" + r.OwnerPath + "/" + r.Name + "/" + tag + "/" + name;
      const std::string content = name + " of " + tag + "\n";
      EXPECT_TRUE(base::MakeDirs(path.substr(0, path.rfind('/')), 0755));
      EXPECT_TRUE(base::WriteFileAtomic(path, content, 0644));
      assets.push_back({name, path, static_cast<std::int64_t>(content.size())});
    }
    auto id = store::CreateRelease(*site.db, Ctx(), r.ID, tag, head, "Release " + tag,
                                   "The first *release*.", ann.ID, 0, assets);
    EXPECT_TRUE(id) << id.error().Text();
  }
};

// A family as a file name: "/{o}/{r}/-/pipelines/{n}" gives "o-r-pipelines-n".
std::string fileName(const std::string& family) {
  std::string out;
  for (char c : family) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "home" : out;
}

// The crawler itself, on a small site of its own: what it must report, and what it must not.
TEST(Crawl, ReportsDeadTargetsWithThePageTheyAreOn) {
  const std::map<std::string, std::string> pages = {
      {"/",
       "<!doctype html><html lang=\"en\"><a href=\"/a?x=1&amp;y=2#top\">a</a>"
       "<a href=\"https://elsewhere.example/\">away</a><a href=\"mailto:x@example.org\">m</a>"
       "<a href=\"/logout\">out</a><form method=\"dialog\"><button>ok</button></form>"
       "<form method=\"post\" action=\"/gone\"><input type=\"hidden\" name=\"csrf\" "
       "value=\"t\"></form><form method=\"post\" action=\"/lax\"><input name=\"csrf\" "
       "value=\"t\"></form><form action=\"/find\"><input name=\"q\" value=\"a b\">"
       "<select name=\"s\"><option value=\"o1\">1</option><option value=\"o2\">2</option>"
       "</select><input type=\"checkbox\" name=\"c\" value=\"on\"></form></html>"},
      {"/a", "<html><a href=\"b\">relative</a><a href=\"/moved\">moved</a></html>"},
      {"/find", "<html>found</html>"},
  };
  std::mutex mu;
  std::vector<std::string> asked;
  auto l = http::Server::Listen("127.0.0.1:0", [&](http::ResponseWriter& w, http::Request& r) {
    std::string target = r.Path() + (r.RawQuery().empty() ? "" : "?" + r.RawQuery());
    {
      std::lock_guard lock(mu);
      asked.push_back(r.Method() + " " + target);
    }
    if (r.Path() == "/moved") {
      w.Header().Set("Location", "/nowhere");
      w.WriteHeader(302);
      return;
    }
    if (r.Method() == "POST") {
      // "/lax" acts without looking at the form token; "/gone" has no route.
      w.WriteHeader(r.Path() == "/lax" ? 303 : 405);
      return;
    }
    auto page = pages.find(r.Path());
    if (page == pages.end()) {
      w.WriteHeader(r.Path() == "/b" ? 500 : 404);
      return;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(page->second);
  });
  ASSERT_TRUE(l) << l.error().Text();
  (*l)->Start();
  CrawlResult got = Crawler("http://" + (*l)->Addr(), "").Run("visitor");
  (*l)->Shutdown(std::chrono::seconds(1));

  std::vector<std::string> dead;
  for (const Dead& d : got.dead)
    dead.push_back(d.what + " " + std::to_string(d.status) + " on " + d.foundOn);
  EXPECT_THAT(dead,
              ::testing::UnorderedElementsAre("POST /gone 405 on /", "GET /b 500 on /a?x=1&y=2",
                                              "GET /nowhere 404 on /a?x=1&y=2"));
  ASSERT_EQ(got.tokenless.size(), 1u);
  EXPECT_EQ(got.tokenless[0].what, "POST /lax");
  EXPECT_EQ(got.lang, "en");
  // The search form went with its values; nothing left the site, and logout was never sent.
  EXPECT_THAT(asked, ::testing::Contains("GET /find?q=a+b&s=o1"));
  for (const std::string& a : asked) EXPECT_EQ(a.find("logout"), std::string::npos) << a;
}

// One person's walk in one language: the crawl, then each family's page in the browser.
void walk(GitSite& s, const std::string& role, const std::string& lang, const WebSession& session,
          const std::string& shots) {
  SCOPED_TRACE(role + " in " + lang);
  std::string cookie = "wendrix_lang=" + lang;
  if (!session.cookie.empty()) cookie += "; " + session.cookie;
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  CrawlResult got =
      Crawler(s.URL(""), cookie).Run(role, {std::string(kBigFilePage), "/backroom/notes"});
  std::string report;
  for (const Dead& d : got.dead)
    report += "  " + d.what + " answers " + std::to_string(d.status) + ", linked from " +
              d.foundOn + "\n";
  if (!got.dead.empty()) {
    // What the server said about it.
    for (const std::string& line : base::Split(s.server->Out(), "\n"))
      if (line.find("level=ERROR") != std::string::npos ||
          line.find("level=WARN") != std::string::npos)
        report += "  server: " + line + "\n";
  }
  EXPECT_TRUE(got.dead.empty()) << got.dead.size() << " dead links\n" << report;
  std::string accepted;
  for (const Dead& d : got.tokenless)
    accepted +=
        "  " + d.what + " answers " + std::to_string(d.status) + " (form on " + d.foundOn + ")\n";
  EXPECT_TRUE(got.tokenless.empty()) << "posts accepted without the form token:\n" << accepted;
  EXPECT_EQ(got.lang, lang);
  // The walk reached what the installation holds for this person.
  std::vector<std::string> expected = {"/groups/{name}",
                                       "/users/{name}",
                                       "/help/{name}",
                                       "/{o}/{r}/-/tree/{path}",
                                       "/{o}/{r}/-/blob/{path}",
                                       "/{o}/{r}/-/commit/{sha}",
                                       "/{o}/{r}/-/branches",
                                       "/{o}/{r}/-/tags",
                                       "/{o}/{r}/-/merge-requests/{n}",
                                       "/{o}/{r}/-/issues/{n}",
                                       "/{o}/{r}/-/pipelines/{n}/jobs/{n}",
                                       "/{o}/{r}/-/releases",
                                       "/{o}/{r}/-/forks"};
  if (role != "visitor") expected.push_back("/settings");
  if (role == "maintainer") expected.push_back("/{o}/{r}/-/settings");
  if (role == "admin") {
    for (const char* page : {"/admin/users", "/admin/runner", "/admin/backup", "/admin/pipelines"})
      expected.push_back(page);
  }
  for (const std::string& family : expected) {
    EXPECT_TRUE(got.pages.contains(family)) << "the walk never reached " << family;
  }
  EXPECT_TRUE(got.walked.contains(std::string(kBigFilePage.substr(0, kBigFilePage.find('?')))))
      << "the walk never reached the page of the file over the raw limit";
  if (role == "visitor") {
    EXPECT_FALSE(got.pages.contains("/settings"));
  }
  std::string families;
  for (const auto& [family, path] : got.pages) families += " " + family;
  std::cerr << "[crawl] " << role << " " << lang << " in " << seconds() << " s: " << got.fetched
            << " pages, " << got.formsChecked << " other targets; families:" << families << "\n";
  if (shots.empty()) return;

  auto started = testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::Browser& b = **started;
  if (!session.cookie.empty()) {
    ASSERT_TRUE(testing::SetSessionCookie(b, s.URL("/healthz"),
                                          session.cookie.substr(session.cookie.find('=') + 1)));
  } else {
    // A page with its own icon, so that no request for "/favicon.ico" is still under way.
    ASSERT_TRUE(b.Load(s.URL("/")));
  }
  ASSERT_TRUE(b.Eval("document.cookie = 'wendrix_lang=" + lang + "; path=/'"));
  for (const auto& [family, path] : got.pages) {
    ASSERT_TRUE(b.SetViewport(1400, 900));
    auto problems = b.Load(s.URL(path));
    ASSERT_TRUE(problems) << path << ": " << problems.error().Text();
    EXPECT_THAT(*problems, ::testing::IsEmpty()) << path;
    for (int width : {1400, 700}) {
      ASSERT_TRUE(b.SetViewport(width, 900));
      auto png = b.CapturePNG();
      ASSERT_TRUE(png) << png.error().Text();
      const std::string file = shots + "/" + lang + "-" + role + "--" + fileName(family) + "--" +
                               std::to_string(width) + ".png";
      ASSERT_TRUE(base::WriteFileAtomic(file, *png, 0644));
    }
    auto later = b.Problems();
    ASSERT_TRUE(later) << later.error().Text();
    // A picture the narrow layout asked for can be dropped by the browser when the machine's
    // network changes; the page is then loaded again at this width.
    if (testing::Browser::NetworkChanged(*later)) later = b.Load(s.URL(path));
    ASSERT_TRUE(later) << later.error().Text();
    EXPECT_THAT(*later, ::testing::IsEmpty()) << path << " at 700 px";
  }
  std::cerr << "[browser] " << role << " " << lang << ": " << got.pages.size()
            << " families, done after " << seconds() << " s\n";
}

// The walks of one person, in each language, on one installation of its own: each person is a
// test of its own, so that none needs long even on a small machine, and together they walk every
// page for every role and language. The walks share the installation because a walk changes
// nothing, which each walk checks after it is done.
class CrawlAs : public ::testing::TestWithParam<std::string> {};

TEST_P(CrawlAs, EveryLinkLeadsSomewhere) {
  const std::string& role = GetParam();
  CrawlSite cs;
  ASSERT_TRUE(cs.ready) << "the fixture could not be made";
  GitSite& s = cs.site;
  std::optional<Person> who;
  for (const Person& p : cs.People())
    if (p.role == role) who = p;
  ASSERT_TRUE(who) << role;
  // The screenshots go to the test's working folder, beside its binary.
  std::string shots;
  if (testing::HaveChromium()) {
    shots = "crawl-shots";
    ASSERT_TRUE(base::MakeDirs(shots, 0755));
  }
  for (const std::string lang : {"en", "nl"}) {
    SCOPED_TRACE("in " + lang);
    for (const store::User& u : {cs.ada, cs.ann, cs.rita, cs.dev, cs.mai})
      ASSERT_TRUE(store::SetLanguage(*s.db, Ctx(), u.ID, lang));
    walk(s, role, lang, who->user ? SessionOf(s, *who->user) : WebSession{}, shots);
    if (HasFatalFailure()) return;
    // The walk changed nothing: the people, the merge request and the repositories are as made.
    auto ada = store::UserByUsername(*s.db, Ctx(), "ada");
    ASSERT_TRUE(ada) << ada.error().Text();
    EXPECT_TRUE(ada->InstanceAdmin);
    auto mr = store::MergeRequestByNumber(*s.db, Ctx(), cs.app.ID, 1);
    ASSERT_TRUE(mr) << mr.error().Text();
    EXPECT_EQ(mr->Status, store::MRStatus::kOpen);
    for (const char* path : {"team/app", "team/vault", "ann/kit", "dev/app"}) {
      const std::string p = path;
      EXPECT_TRUE(
          store::RepoByPath(*s.db, Ctx(), p.substr(0, p.find('/')), p.substr(p.find('/') + 1)))
          << path;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roles, CrawlAs, ::testing::Values("visitor", "reporter", "developer", "maintainer", "admin"),
    [](const ::testing::TestParamInfo<CrawlAs::ParamType>& info) { return info.param; });

}  // namespace
}  // namespace wendrix::e2e
