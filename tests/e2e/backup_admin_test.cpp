// The administration of backup servers against the real wendrix serve and both roles of the
// backup server double: the pages with their forms (a key shown once, the backup server's own
// status, archives and settings from signed calls, its actions), the JSON API, the change
// notices after writes, and a backup server that is down or never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "gitsite.h"
#include "http/client.h"
#include "support/backup_double.h"
#include "support/browser.h"

namespace wendrix::e2e {
namespace {

using namespace std::chrono_literals;
using testing::BackupPeerServer;
using testing::BackupServerDouble;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

std::string keyAfter(const std::string& body, const std::string& marker) {
  auto at = body.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return body.substr(at, body.find_first_of("\"<", at) - at);
}

// A browser's session of one user: a cookie jar that keeps what the answers set.
class AdminBrowser {
 public:
  AdminBrowser(GitSite& site, const store::User& u)
      : site_(site), jar_(site.dir.Sub("jar-" + u.Username)) {
    WebSession s = SessionOf(site, u);
    csrf_ = s.csrf;
    EXPECT_TRUE(base::WriteFileAtomic(
        jar_, "127.0.0.1\tFALSE\t/\tFALSE\t0\twendrix_session\t" + s.cookie.substr(16) + "\n",
        0600));
  }
  CurlAnswer Get(const std::string& path) {
    return Curl(site_.URL(path), {"-b", jar_, "-c", jar_});
  }
  // The form as posted, not followed.
  CurlAnswer Post(const std::string& path, std::vector<std::pair<std::string, std::string>> form,
                  bool with_csrf = true) {
    std::vector<std::string> args = {"-b", jar_, "-c", jar_, "-X", "POST", "--data", ""};
    if (with_csrf) form.insert(form.begin(), {"csrf", csrf_});
    for (const auto& [k, v] : form) {
      args.push_back("--data-urlencode");
      args.push_back(k + "=" + v);
    }
    return Curl(site_.URL(path), args);
  }
  // Posts and reads the page the redirect leads to: its notice or error is on it.
  std::string PostAndFollow(const std::string& path,
                            std::vector<std::pair<std::string, std::string>> form) {
    CurlAnswer posted = Post(path, std::move(form));
    EXPECT_EQ(posted.code, 303) << path << posted.body;
    return Get(CurlHeader(posted, "Location")).body;
  }

 private:
  GitSite& site_;
  std::string jar_;
  std::string csrf_;
};

http::ClientResponse AdminAPI(GitSite& site, const std::string& token, const std::string& method,
                              const std::string& path, const std::string& body = "") {
  http::ClientRequest req;
  req.method = method;
  req.url = site.URL(path);
  req.headers.Set("Authorization", "Bearer " + token);
  req.body = body;
  auto res = http::Client().Do(Ctx(), std::move(req));
  EXPECT_TRUE(res) << res.error().Text();
  return res ? *res : http::ClientResponse{};
}

// Adds a backup server through the API and connects the double with its key at the address.
std::pair<std::string, std::string> AddAndConnect(GitSite& site, const std::string& token,
                                                  const std::string& name,
                                                  const std::string& address) {
  auto added =
      AdminAPI(site, token, "POST", "/api/v1/admin/backup/servers", json{{"name", name}}.dump());
  EXPECT_EQ(added.status, 201) << added.body;
  json doc = json::parse(added.body, nullptr, false);
  std::string key = doc.value("key", "");
  BackupServerDouble client(site.URL(""), key);
  auto connected = client.Connect(address, "srv-" + name);
  EXPECT_TRUE(connected && connected->status == 200);
  return {doc.value("id", ""), key};
}

class BackupAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    rix_ = site_.User("rix");  // The first user: installation administrator.
    bob_ = site_.User("bob");
    token_ = site_.Token(rix_);
    site_.Start();
  }
  GitSite site_;
  store::User rix_, bob_;
  std::string token_;
};

TEST_F(BackupAdmin, KeyShownOnceAndTheBackupServersOwnView) {
  AdminBrowser web(site_, rix_);
  CurlAnswer added = web.Post("/admin/backup/servers", {{"name", "  nightly   copy "}});
  ASSERT_EQ(added.code, 303) << added.body;
  const std::string page = CurlHeader(added, "Location");
  ASSERT_THAT(page, ::testing::StartsWith("/admin/backup/s/"));
  CurlAnswer first = web.Get(page);
  std::string shown = first.body;
  // The page that shows the key deletes its cookie: a reload in a browser shows it no more.
  EXPECT_THAT(first.headers, HasSubstr("Set-Cookie: wendrix_backup_key=; Path=" + page +
                                       "; Max-Age=0; HttpOnly; SameSite=Strict"));
  EXPECT_THAT(CurlHeader(added, "Set-Cookie"), HasSubstr("Max-Age=60; HttpOnly; SameSite=Strict"));
  EXPECT_THAT(shown, HasSubstr("New Backupserver-Key generated"));
  const std::string key = keyAfter(shown, "<code id=\"backup-key\">");
  ASSERT_EQ(key.size(), 69u) << shown;
  EXPECT_THAT(shown, HasSubstr("<h1>nightly copy</h1>"));
  // Another server's key never shows on this one's page, nor this one's on another's.
  CurlAnswer other = web.Post("/admin/backup/servers", {{"name", "other"}});
  ASSERT_EQ(other.code, 303);
  std::string otherPage = web.Get(CurlHeader(other, "Location")).body;
  const std::string otherKey = keyAfter(otherPage, "<code id=\"backup-key\">");
  EXPECT_EQ(otherKey.size(), 69u);
  EXPECT_NE(otherKey, key);
  EXPECT_THAT(web.Get(page).body, Not(HasSubstr(otherKey)));

  // The backup server connects with the key, at an address with a path of its own.
  BackupPeerServer peer(key, "/bk");
  BackupServerDouble client(site_.URL(""), key);
  ASSERT_EQ(client.Connect(peer.URL() + "/", "srv-1")->status, 200);
  std::string view = web.Get(page).body;
  EXPECT_THAT(view, HasSubstr("Connected: " + peer.URL()));
  EXPECT_THAT(view, HasSubstr("12 / 34"));
  EXPECT_THAT(view, HasSubstr("7 files, 3 fetched, 1 removed"));
  EXPECT_THAT(view, HasSubstr("<code>nightly-1</code>"));
  EXPECT_THAT(view, HasSubstr("Archive &lt;interval&gt;")) << "the backup server's label, escaped";
  EXPECT_THAT(view, HasSubstr("name=\"archive_interval\" value=\"24h\""));
  EXPECT_THAT(view, HasSubstr("backup server 1 (supports Wendrix ≥ 1)"));
  for (const char* call :
       {"GET /api/v1/status", "GET /api/v1/archives", "GET /api/v1/admin/config"}) {
    auto made = peer.CallsTo(call);
    ASSERT_EQ(made.size(), 1u) << call;
    EXPECT_TRUE(made[0].signed_ok) << call;
    EXPECT_EQ(made[0].instance + "\n", *base::ReadFile(site_.state() + "/instance_id"));
  }
  for (const auto& c : peer.Calls()) EXPECT_TRUE(c.signed_ok) << c.method << " " << c.path;
  // The API's server object: its own keys ascending, the backup server's records inside in
  // their field order.
  const std::string server = AdminAPI(site_, token_, "GET",
                                      "/api/v1/admin/backup/servers/" +
                                          page.substr(std::string("/admin/backup/s/").size()))
                                 .body;
  EXPECT_THAT(server, ::testing::StartsWith(R"({"archives":[{"name":"a/b","created_at":)"));
  EXPECT_THAT(server, HasSubstr(R"(,"config":{"fields":[{"key":)"));
  EXPECT_THAT(server, HasSubstr(R"(,"remote":{"version":)"));
  EXPECT_LT(server.find(R"("compat":)"), server.find(R"("config":)"));
  EXPECT_LT(server.find(R"("protocol":{"backup":)"), server.find(R"("remote":{)"));
  EXPECT_LT(server.find(R"("remote":{)"), server.find(R"("remote_error":)"));

  // The compatibility banner once the backup server needs a newer protocol.
  peer.SetPeer(1, 9, "v9");
  (void)web.Get(page);
  std::string overview = web.Get("/admin/backup").body;
  EXPECT_THAT(overview, HasSubstr("is not compatible with this Wendrix"));
  EXPECT_THAT(overview, HasSubstr("not compatible: update Wendrix"));
}

TEST_F(BackupAdmin, ActionsOnlyAsOffered) {
  AdminBrowser web(site_, rix_);
  BackupPeerServer peer("", "");
  auto [id, key] = AddAndConnect(site_, token_, "nightly", "http://127.0.0.1:1");
  // The double checks signatures with the key it was given.
  BackupPeerServer signedPeer(key);
  BackupServerDouble client(site_.URL(""), key);
  ASSERT_EQ(client.Connect(signedPeer.URL(), "srv")->status, 200);
  const std::string act = "/admin/backup/s/" + id + "/act/";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> form;
    std::string shown;  // On the page after the redirect.
    std::string sent;   // The call the backup server got, "" for none beyond the list.
    bool lists = true;  // Whether the action list was fetched.
  };
  const Case kCases[] = {
      {"sync", {}, "Done on the backup server", "POST /api/v1/sync"},
      {"archive.delete",
       {{"name", "a/b"}},
       "Done on the backup server",
       "DELETE /api/v1/archives/a/b"},
      {"wipe", {}, "the backup server does not offer this action", ""},
      {"nothing", {}, "the backup server does not offer this action", ""},
      {"elsewhere", {}, "the backup server does not offer this action", ""},
      {"rollback",
       {{"archive", "nightly-1"}, {"confirm", "nightly-1"}},
       "tick that you understand the rollback cannot be undone",
       "",
       false},
      {"rollback",
       {{"archive", "nightly-1"}, {"understood", "1"}, {"confirm", "nightly-2"}},
       "the typed name does not match the archive",
       ""},
      {"rollback",
       {{"archive", "nightly-1"}, {"understood", "1"}, {"confirm", " nightly-1 "}},
       "Rollback to nightly-1 started.",
       "POST /api/v1/rollback"},
  };
  for (const Case& c : kCases) {
    signedPeer.Clear();
    std::string page = web.PostAndFollow(act + c.name, c.form);
    EXPECT_THAT(page, HasSubstr(c.shown)) << c.name;
    std::vector<std::string> made;
    for (const auto& call : signedPeer.Calls()) {
      EXPECT_TRUE(call.signed_ok) << c.name;
      // The page's own view after the redirect is not the action's.
      if (call.method == "GET" && call.path != "/api/v1/admin/actions") continue;
      if (call.path == "/api/v1/notify") continue;  // The form was a write.
      made.push_back(call.method + " " + call.path);
    }
    std::vector<std::string> want;
    if (c.lists) want.push_back("GET /api/v1/admin/actions");
    if (!c.sent.empty()) want.push_back(c.sent);
    EXPECT_EQ(made, want) << c.name;
  }
  // What the calls carried: sync waits not; the archive's name is one path segment.
  signedPeer.Clear();
  (void)web.PostAndFollow(act + "sync", {});
  EXPECT_EQ(signedPeer.CallsTo("POST /api/v1/sync").at(0).JSON(), (json{{"wait", "false"}}));
  signedPeer.Clear();
  (void)web.PostAndFollow(act + "archive.delete", {{"name", "a/b"}});
  auto deleted = signedPeer.CallsTo("DELETE /api/v1/archives/a/b");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].raw_path, "/api/v1/archives/a%2Fb");
  EXPECT_EQ(deleted[0].body, "{}");

  // A backup server's refusal: its words on the page, its answer through the API.
  signedPeer.Script("POST /api/v1/prune", {404, R"({"error":"no such archive"})"});
  EXPECT_THAT(web.PostAndFollow(act + "prune", {}), HasSubstr("Backup server: no such archive"));
  auto relayed =
      AdminAPI(site_, token_, "POST", "/api/v1/admin/backup/servers/" + id + "/actions/prune");
  EXPECT_EQ(relayed.status, 404);
  EXPECT_EQ(relayed.body, R"({"error":"no such archive"})");
  signedPeer.Script("POST /api/v1/prune", {404, ""});
  EXPECT_THAT(web.PostAndFollow(act + "prune", {}), HasSubstr("Backup server: Not Found"));
  auto unknown =
      AdminAPI(site_, token_, "POST", "/api/v1/admin/backup/servers/" + id + "/actions/wipe");
  EXPECT_EQ(unknown.status, 404);
}

TEST_F(BackupAdmin, WritesAreToldOnceAndFailuresRetried) {
  auto [id, key] = AddAndConnect(site_, token_, "nightly", "http://127.0.0.1:1");
  BackupPeerServer peer(key);
  BackupServerDouble client(site_.URL(""), key);
  ASSERT_EQ(client.Connect(peer.URL(), "srv")->status, 200);
  // The add through the API was a write; connecting is none.
  ASSERT_TRUE(peer.WaitCalls("POST /api/v1/notify", 1, 5s));
  peer.Clear();

  const auto first = std::chrono::steady_clock::now();
  // Five writes in one go, on one connection; the notice goes out two seconds later.
  const std::string write = site_.URL("/no/such/form");
  Curl(write, {"-X", "POST", write, write, write, write});
  ASSERT_TRUE(peer.WaitCalls("POST /api/v1/notify", 1, 10s));
  auto notices = peer.CallsTo("POST /api/v1/notify");
  EXPECT_GE(notices[0].at - first, 1900ms);
  EXPECT_TRUE(notices[0].signed_ok);
  EXPECT_EQ(notices[0].content_type, "application/json");
  EXPECT_TRUE(notices[0].JSON().contains("at"));
  EXPECT_FALSE(peer.WaitCalls("POST /api/v1/notify", 2, 3s)) << "five writes, one notice";

  peer.Clear();
  Curl(site_.URL("/healthz"));
  Curl(site_.URL("/rix/none.git/git-upload-pack"), {"-X", "POST"});
  (void)client.Info();
  (void)client.Connect(peer.URL(), "srv");
  EXPECT_FALSE(peer.WaitCalls("POST /api/v1/notify", 1, 3s));

  // A backup server that fails every notice hears it four times, at least 2, 4 and 8 s apart
  // (the exact pauses are the notifier's unit test's).
  peer.Clear();
  peer.Script("POST /api/v1/notify", {500, ""});
  Curl(write, {"-X", "POST"});
  ASSERT_TRUE(peer.WaitCalls("POST /api/v1/notify", 4, 60s));
  auto tries = peer.CallsTo("POST /api/v1/notify");
  const std::chrono::milliseconds gaps[] = {2000ms, 4000ms, 8000ms};
  for (int i = 0; i < 3; ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(tries[i + 1].at - tries[i].at);
    EXPECT_GE(gap, gaps[i] - 100ms) << i;
  }

  // The writes do not wait for the notice: one is answered while a notice hangs unanswered.
  peer.Clear();
  peer.Script("POST /api/v1/notify", {200, ""});
  peer.Hang(true);
  Curl(write, {"-X", "POST"});
  ASSERT_TRUE(peer.WaitCalls("POST /api/v1/notify", 1, 10s));
  EXPECT_NE(Curl(write, {"-X", "POST"}).code, 0) << "answered while the notice hangs";
  peer.Hang(false);
  ASSERT_TRUE(peer.WaitCalls("POST /api/v1/notify", 2, 20s)) << "and it is told once more";
}

TEST_F(BackupAdmin, LimitsDownServersAndRefusals) {
  AdminBrowser web(site_, rix_);
  // A backup server whose port nothing listens on, and one that never answers.
  auto [downID, downKey] = AddAndConnect(site_, token_, "down",
                                         "http://127.0.0.1:" + std::to_string(testing::FreePort()));
  BackupPeerServer hanging("");
  hanging.Hang(true);
  auto [hangID, hangKey] = AddAndConnect(site_, token_, "hanging", hanging.URL());

  std::string down = web.Get("/admin/backup/s/" + downID).body;
  EXPECT_THAT(down, HasSubstr("The backup server cannot be reached: "));
  auto apiDown = AdminAPI(site_, token_, "GET", "/api/v1/admin/backup/servers/" + downID);
  ASSERT_EQ(apiDown.status, 200);
  json doc = json::parse(apiDown.body);
  EXPECT_NE(doc["remote_error"], "");
  EXPECT_EQ(doc["archives"], json::array());
  EXPECT_FALSE(doc.contains("remote"));
  EXPECT_FALSE(doc.contains("key_hash"));
  EXPECT_FALSE(doc.contains("sign_secret"));

  // The page waits the view's limit of 8 s for the server's status and then gives up on the
  // server: it asks for nothing more, so the page's calls share the one limit.
  hanging.Clear();
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(web.Get("/admin/backup/s/" + hangID).body, HasSubstr("cannot be reached"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 7900ms);
  // (The notifier may tell the server of a write meanwhile; that is not the page's.)
  auto asked = [&] {
    std::vector<std::string> out;
    for (const auto& c : hanging.Calls())
      if (c.path != "/api/v1/notify") out.push_back(c.method + " " + c.path);
    return out;
  };
  EXPECT_THAT(asked(), ::testing::ElementsAre("GET /api/v1/status"));
  // The hanging server's disconnect is given up after 5 s; the server is removed all the same.
  hanging.Clear();
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(AdminAPI(site_, token_, "DELETE", "/api/v1/admin/backup/servers/" + hangID).status,
            204);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
  EXPECT_THAT(asked(), ::testing::ElementsAre("POST /api/v1/admin/disconnect"));
  EXPECT_EQ(AdminAPI(site_, token_, "DELETE", "/api/v1/admin/backup/servers/" + hangID).status,
            404);

  // Sixteen at most.
  for (int i = 0; i < 15; ++i)
    EXPECT_EQ(AdminAPI(site_, token_, "POST", "/api/v1/admin/backup/servers", "{}").status, 201)
        << i;
  EXPECT_EQ(AdminAPI(site_, token_, "POST", "/api/v1/admin/backup/servers", "{}").status, 409);
  EXPECT_THAT(web.Get("/admin/backup").body, Not(HasSubstr("action=\"/admin/backup/servers\"")));
  EXPECT_THAT(web.PostAndFollow("/admin/backup/servers", {{"name", "17"}}),
              HasSubstr("at most 16 backup servers"));
  auto list = json::parse(AdminAPI(site_, token_, "GET", "/api/v1/admin/backup").body);
  EXPECT_EQ(list["servers"].size(), 16u);
  EXPECT_EQ(list["max_servers"], 16);

  // Who may: nobody signed out, no one but an administrator, no form without its token.
  EXPECT_EQ(Curl(site_.URL("/admin/backup")).code, 302);
  AdminBrowser bob(site_, bob_);
  EXPECT_EQ(bob.Get("/admin/backup").code, 403);
  EXPECT_EQ(AdminAPI(site_, site_.Token(bob_), "GET", "/api/v1/admin/backup").status, 403);
  EXPECT_EQ(web.Post("/admin/backup/servers", {{"name", "x"}}, false).code, 400);
}

// The two pages in a real browser: a server added through the form shows its key once (a
// reload and another server's page do not), and, once its backup server connected, what that
// backup server reports; no console or policy errors; screenshots kept beside the test.
TEST(BackupPages, InHeadlessChromium) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "chromium is not installed";
  GitSite site;
  site.Start();
  auto browser = testing::Browser::Start();
  ASSERT_TRUE(browser) << browser.error().Text();
  auto& b = **browser;
  auto clean = [](const Result<std::vector<std::string>>& problems, const std::string& what) {
    ASSERT_TRUE(problems) << what << ": " << problems.error().Text();
    EXPECT_TRUE(problems->empty()) << what << ": " << base::Join(*problems, "\n");
  };
  auto shot = [&](const std::string& name) {
    auto png = b.CapturePNG();
    ASSERT_TRUE(png) << png.error().Text();
    (void)base::WriteFileAtomic(name + "-chromium.png", *png, 0644);
  };
  auto text = [&](const std::string& js) { return b.Eval(js).value_or(""); };
  clean(b.Load(site.URL("/login")), "sign-in");
  clean(b.Load(site.URL("/admin/backup")), "overview");
  ASSERT_TRUE(b.Eval("document.querySelector('#backup-name').value = 'offsite'"));
  clean(b.Click("form.backup-add button[type=submit]"), "added");
  EXPECT_EQ(text("document.querySelector('.flash-notice').textContent"),
            "\"New Backupserver-Key generated\"");
  std::string key = text("document.querySelector('#backup-key').textContent");
  ASSERT_EQ(key.size(), 71u) << key;  // Quoted.
  key = key.substr(1, 69);
  const std::string page = text("location.pathname");
  clean(b.Load(site.URL(page.substr(1, page.size() - 2))), "reload");
  EXPECT_EQ(text("document.querySelector('#backup-key') === null"), "true") << "shown once";
  clean(b.Load(site.URL("/admin/backup")), "overview again");
  ASSERT_TRUE(b.Eval("document.querySelector('#backup-name').value = 'second'"));
  clean(b.Click("form.backup-add button[type=submit]"), "second added");
  EXPECT_EQ(text("document.querySelector('#backup-key').textContent.includes('" + key + "')"),
            "false");

  BackupPeerServer peer(key);
  BackupServerDouble client(site.URL(""), key);
  ASSERT_EQ(client.Connect(peer.URL(), "srv-1")->status, 200);
  clean(b.Load(site.URL(page.substr(1, page.size() - 2))), "server page");
  EXPECT_EQ(text("document.querySelector('.backup-remote').textContent.includes('12 / 34')"),
            "true");
  EXPECT_EQ(text("document.querySelectorAll('.backup-archive-list tbody tr').length"), "2");
  EXPECT_EQ(text("document.querySelector('.backup-config label').textContent"),
            "\"Archive <interval>\"");
  shot("backup-server");
  for (const auto& c : peer.Calls()) EXPECT_TRUE(c.signed_ok) << c.method << " " << c.path;
  clean(b.Load(site.URL("/admin/backup")), "overview with servers");
  EXPECT_EQ(text("document.querySelectorAll('.backup-server-list tbody tr').length"), "2");
  shot("backup-overview");
}

}  // namespace
}  // namespace wendrix::e2e
