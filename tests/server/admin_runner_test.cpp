// The built-in runner's panel through the whole handler: its forms (what each field reads, the
// form token, the one-shot outcome in the address), its JSON rows, who may use them, the
// global runners beside it, and the maintenance's cleanup on a short period.
#include "server/runners/admin_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "runner/runner.h"
#include "runnercfg/hardware.h"
#include "server/ci/ci_area.h"
#include "server/ci/runner_settings.h"
#include "server/runners/runners.h"
#include "site.h"
#include "store/ci/runners.h"
#include "store/tokens.h"
#include "store/users.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Requests go through the site's whole handler, while the tests also hold the runner object
// itself. That lets them tell apart what was saved to the settings file, through stored(), and
// what has reached the runner, through ci_->controls().
class AdminRunner : public ::testing::Test {
 protected:
  AdminRunner() : site_(Options{.storage = dir_.path()}) {
    site_.srv.StateDir = dir_.Sub("state");
    ci_ = std::make_shared<runner::Runner>();
    ci_->Store = &site_.Store();
    ci_->Jobs = std::make_shared<runnercfg::Tracker>();
    // The site and the fixture share one runner, so what a request changes in it can be read from
    // ci_.
    ciArea(site_.srv).Runner = ci_;
    adminS_ = site_.SignIn("root", base::Now() + std::chrono::hours(24));
    userS_ = site_.SignIn("bob", base::Now() + std::chrono::hours(24));
    // The comparison yields 1 for root and 0 for everybody else, so exactly one user is an admin
    // whatever the sign-ins set. The users are read after this, so that admin_ and bob_ carry the
    // new value.
    EXPECT_TRUE(site_.Store().Exec(Ctx(), "UPDATE users SET instance_admin = (username = 'root')"));
    admin_ = *store::UserByUsername(site_.Store(), Ctx(), "root");
    bob_ = *store::UserByUsername(site_.Store(), Ctx(), "bob");
  }

  // Posts a form as a browser would, with the session cookie and the token that belongs to the
  // same session. The body must already be URL-encoded; without a session the admin's is used.
  std::unique_ptr<http::Recorder> form(const std::string& path, const std::string& body,
                                       const store::Session* s = nullptr) {
    const store::Session& who = s ? *s : adminS_;
    return site_.Do("POST", path, {{"Cookie", "wendrix_session=" + who.ID}},
                    "csrf=" + who.CSRF + (body.empty() ? "" : "&" + body));
  }
  // Issues a new token for each call, so no call depends on an earlier one or on a browser
  // session. The JSON content type is sent only when there is a body.
  std::unique_ptr<http::Recorder> api(const std::string& method, const std::string& path,
                                      const std::string& body = "",
                                      const store::User* as = nullptr) {
    auto tok = store::IssueToken(site_.Store(), Ctx(), (as ? *as : admin_).ID,
                                 store::TokenRequest{"t", "runners", {}});
    EXPECT_TRUE(tok);
    http::Headers h{{"Authorization", "Bearer " + tok->Token}};
    if (!body.empty()) h.Add("Content-Type", "application/json");
    return site_.Do(method, path, h, body);
  }
  // Reads the settings file on top of the base settings, which fill in whatever was never saved.
  runnercfg::Settings stored() {
    auto s = runnerSettingsFile(site_.srv).Load(runnerBaseSettings(site_.srv));
    EXPECT_TRUE(s) << s.error().Text();
    return s.value_or(runnercfg::Settings{});
  }
  std::string page(const std::string& query = "") {
    auto w =
        site_.Do("GET", "/admin/runner" + query, {{"Cookie", "wendrix_session=" + adminS_.ID}});
    EXPECT_EQ(w->Code(), 200) << w->Body();
    return w->Body();
  }

  // Must stay before site_: members are initialised in the order of their declaration, and site_
  // takes its storage path from this folder.
  wendrix::testing::TempDir dir_;
  Site site_;
  std::shared_ptr<runner::Runner> ci_;
  store::Session adminS_, userS_;
  store::User admin_, bob_;
};

TEST_F(AdminRunner, TheSettingsFormReadsItsFields) {
  struct Case {
    std::string name, body, location;
  };
  // The cases run in order on the same settings. "1e1" is read as 10, and "1%2C5" is "1,5", whose
  // decimal comma gives 1.5.
  const Case kCases[] = {
      // A number field's exponent form is the number it is; what is no whole number is refused
      // as that, not as a number out of range.
      {"exponent form", "concurrency=1e1&max_images=2e1&cpus=1%2C5",
       "/admin/runner?ok=rui.ok.saved"},
      {"not a number", "concurrency=abc", "/admin/runner?err=rui.err.number%7Cabc"},
      {"a fraction", "concurrency=5.5", "/admin/runner?err=rui.err.number%7C5.5"},
      {"out of range", "concurrency=65", "/admin/runner?err=rui.err.concurrency"},
      {"empty concurrency is 1", "concurrency=&max_images=&cpus=1%2C5&cleanup_work=1",
       "/admin/runner?ok=rui.ok.saved"},
  };
  for (const auto& c : kCases) {
    auto w = form("/admin/runner/settings", c.body);
    EXPECT_EQ(w->Code(), 303) << c.name << w->Body();
    // The outcome travels as a message key, followed by its argument after an encoded bar:
    // "rui.err.number%7C5.5" is the key with 5.5 as the refused input.
    EXPECT_EQ(w->SentHeaders().Get("Location"), c.location) << c.name;
    if (c.name == "exponent form") {
      EXPECT_EQ(stored().Concurrency, 10);
      EXPECT_EQ(stored().MaxImages, 20);
    }
  }
  EXPECT_THAT(page("?err=rui.err.number%7C5.5"), HasSubstr("5.5 is not a whole number."));
  // Read after the last case: an empty concurrency was saved as 1, while max_images is still 20
  // after its empty field.
  runnercfg::Settings s = stored();
  EXPECT_EQ(s.Concurrency, 1);
  EXPECT_EQ(s.MaxImages, 20);
  EXPECT_DOUBLE_EQ(s.CPUs, 1.5);
  EXPECT_TRUE(s.CleanupWork);
  EXPECT_FALSE(s.PruneDangling) << "an unticked box sends nothing";
  EXPECT_EQ(ci_->controls().limit, 1) << "applied to the runner at once";
  // The decimal comma of the form must not get through to the container's arguments, which need
  // "1.5".
  EXPECT_THAT(ci_->controls().runArgs, ::testing::Contains("1.5"));

  EXPECT_THAT(page("?err=rui.err.concurrency"),
              HasSubstr("Jobs at the same time must be between 1 and 64."));
  EXPECT_THAT(page("?ok=rui.ok.saved"), HasSubstr("Settings saved."));
  // Only the panel's own messages are shown from the address; a key from elsewhere gives no
  // message at all.
  EXPECT_THAT(page("?ok=flash.saved"), Not(HasSubstr("<p class=\"flash\">")));

  // A wrong form token: 403 "csrf" and nothing saved.
  auto w = site_.Do("POST", "/admin/runner/pause", {{"Cookie", "wendrix_session=" + adminS_.ID}},
                    "csrf=wrong");
  EXPECT_EQ(w->Code(), 403);
  EXPECT_EQ(base::Trim(w->Body()), "csrf");
  EXPECT_FALSE(stored().Paused);
}

TEST_F(AdminRunner, PresetsAndTheirFailures) {
  // An image and a base to build from exclude each other. The name in the message is already in
  // small letters, "team/tools", though "Team/Tools" was typed.
  auto w = form("/admin/runner/presets", "name=Team%2FTools&image=node%3A22&from=debian");
  EXPECT_EQ(w->SentHeaders().Get("Location"),
            "/admin/runner?err=rui.err.presetBoth%7Cteam%2Ftools");
  EXPECT_THAT(page("?err=rui.err.presetBoth%7Cteam%2Ftools"),
              HasSubstr("Preset team/tools: an image cannot be combined"));
  w = form("/admin/runner/presets",
           "name=team%2Ftools&dockerfile=FROM+alpine%0ARUN+true&note=+hi+");
  EXPECT_EQ(w->SentHeaders().Get("Location"), "/admin/runner?ok=rui.ok.preset");
  ASSERT_EQ(stored().Presets.size(), 1u);
  EXPECT_EQ(stored().Presets[0].Note, "hi");
  // The slash in a preset's name becomes two underscores, so "team/tools" gets one folder and not
  // a folder inside another.
  EXPECT_TRUE(base::Exists(dir_.Sub("runner/presets/team__tools/Dockerfile")));
  std::string body = page();
  EXPECT_THAT(body, HasSubstr("team/tools"));
  EXPECT_THAT(body, HasSubstr(R"(id="tip-rui-tip-cleanupWork")"));
  // Deleting a preset that does not exist is reported as done, and the one that is there stays.
  w = form("/admin/runner/presets/delete", "name=none%2Fsuch");
  EXPECT_EQ(w->SentHeaders().Get("Location"), "/admin/runner?ok=rui.ok.presetDeleted");
  EXPECT_EQ(stored().Presets.size(), 1u);
}

// A refused settings, preset or runner rename form comes back with what was typed, once.
TEST_F(AdminRunner, RefusedFormsComeBackFilledIn) {
  struct Case {
    std::string name, path, body;
    std::vector<std::string> shown;
  };
  // Each form has something that gets it refused, such as 99 jobs where 64 is the most, next to
  // fields that are fine. All of them must come back, in the spelling that was typed: "Team/Tools"
  // keeps its capitals here.
  const Case kCases[] = {
      {"settings",
       "/admin/runner/settings",
       "name=Night+runner&concurrency=99&max_images=7&labels=gpu%2C+arm",
       {"value=\"Night runner\"", "value=\"99\"", "value=\"7\"", "value=\"gpu, arm\""}},
      // A number that is no whole number comes back as typed, not as what it could not be.
      {"settings with a fraction",
       "/admin/runner/settings",
       "name=Day+runner&concurrency=2.5&max_images=7&pids_limit=-3",
       {"value=\"Day runner\"", "name=\"concurrency\" value=\"2.5\"",
        "name=\"pids_limit\" value=\"-3\""}},
      {"preset",
       "/admin/runner/presets",
       "name=Team%2FTools&image=node%3A22&from=debian&note=typed+note&dockerfile=FROM+x%0ARUN+y",
       {"value=\"Team/Tools\"", "value=\"node:22\"", "value=\"typed note\"",
        "FROM x\nRUN y</textarea>"}},
  };
  // A runner of the installation, renamed on the same page.
  auto reg =
      store::CreateRunnerRegToken(site_.Store(), Ctx(), store::RunnerOwner::kGlobal, 0, admin_.ID);
  ASSERT_TRUE(reg);
  auto runner = store::RegisterRunner(site_.Store(), Ctx(), *reg, "ci-one", "1.0");
  ASSERT_TRUE(runner);
  // Stands apart from the other cases because its body needs the id of the runner registered just
  // above. The name of 81 characters is too long.
  const Case rename{"runner name over the limit",
                    "/admin/runners/update",
                    "id=" + std::to_string(runner->runner.ID) + "&name=" + std::string(81, 'r'),
                    {"value=\"" + std::string(81, 'r') + "\""}};
  for (const auto& c : {kCases[0], kCases[1], kCases[2], rename}) {
    SCOPED_TRACE(c.name);
    auto w = form(c.path, c.body);
    ASSERT_EQ(w->Code(), 303);
    std::string to = w->SentHeaders().Get("Location");
    // A browser keeps the part after "#" to itself, so it is cut off before the address is
    // requested. Without a "#" find gives npos and substr keeps the whole string.
    to = to.substr(0, to.find('#'));
    // The panel's outcome travels in the address, the other forms' in the one-shot cookie.
    ASSERT_TRUE(to.find("?err=") != std::string::npos || !SetCookieOf(*w, "wendrix_error").empty());
    // The semicolon belongs to the check: it makes sure that the path ends there, so the draft
    // goes to the panel's page only.
    ASSERT_THAT(SetCookieOf(*w, "wendrix_draft"), HasSubstr("Path=/admin/runner;"));
    const http::Headers h{{"Cookie", "wendrix_session=" + adminS_.ID + "; " + CookiesFrom(*w)}};
    auto first = site_.Do("GET", to, h);
    ASSERT_EQ(first->Code(), 200);
    for (const std::string& s : c.shown) EXPECT_NE(first->Body().find(s), std::string::npos) << s;
    // The same headers are sent again, draft cookie included. The fields must be gone all the
    // same, so the server itself has to remember that the draft was used; a browser dropping the
    // cookie would not be enough.
    auto again = site_.Do("GET", to, h);
    for (const std::string& s : c.shown) EXPECT_EQ(again->Body().find(s), std::string::npos) << s;
  }
  // Nothing was saved.
  EXPECT_NE(stored().Name, "Night runner");
  EXPECT_TRUE(stored().Presets.empty());
}

TEST_F(AdminRunner, TheJSONRows) {
  // Only the fields in the body are changed; the others keep their values.
  auto w = api("PUT", "/api/v1/admin/runner/settings", R"({"concurrency": 4})");
  ASSERT_EQ(w->Code(), 200) << w->Body();
  auto s = json::parse(w->Body());
  EXPECT_EQ(s["concurrency"], 4);
  EXPECT_EQ(s["max_images"], 20) << "nothing else changed";
  // Valid JSON with a value out of range is answered with 422, a body that is no JSON at all with
  // 400. Neither changes the stored 4.
  w = api("PUT", "/api/v1/admin/runner/settings", R"({"concurrency": 0})");
  EXPECT_EQ(w->Code(), 422);
  EXPECT_EQ(json::parse(w->Body())["error"], "Jobs at the same time must be between 1 and 64.");
  EXPECT_EQ(api("PUT", "/api/v1/admin/runner/settings", "nope")->Code(), 400);
  EXPECT_EQ(stored().Concurrency, 4);

  w = api("POST", "/api/v1/admin/runner/pause");
  EXPECT_EQ(w->Body(), "{\"active_jobs\":0,\"paused\":true,\"safe_to_upgrade\":true}\n");
  EXPECT_TRUE(stored().Paused);
  EXPECT_TRUE(ci_->Paused());
  // Pausing a paused runner is no error and gives the same answer, byte for byte.
  EXPECT_EQ(api("POST", "/api/v1/admin/runner/pause")->Body(), w->Body());
  api("POST", "/api/v1/admin/runner/resume");
  EXPECT_FALSE(stored().Paused);

  w = api("GET", "/api/v1/admin/runner/status");
  ASSERT_EQ(w->Code(), 200) << w->Body();
  auto st = json::parse(w->Body());
  // Measures the same folder the site uses as its storage. Processors and memory can be compared
  // exactly, but free disk space may change between the two measurements, so the check below stops
  // at the name of that field.
  runnercfg::Hardware hw = runnercfg::Detect(dir_.path());
  EXPECT_EQ(st["hardware"]["CPUs"], hw.CPUs);
  EXPECT_EQ(st["hardware"]["MemoryMB"], hw.MemoryMB);
  EXPECT_EQ(st["status"]["kind"], "builtin");
  EXPECT_EQ(st["status"]["name"], "Wendrix runner");
  // A map of records: the answer's keys ascending, the records' keys in field order.
  const std::string raw = w->Body();
  EXPECT_TRUE(raw.starts_with(R"({"active_jobs":0,"hardware":{"CPUs":)" + std::to_string(hw.CPUs) +
                              R"(,"MemoryMB":)" + std::to_string(hw.MemoryMB) + R"(,"DiskFree":)"))
      << raw;
  EXPECT_THAT(raw, ::testing::HasSubstr(R"(,"paused":false,"recommended":{"name":)")) << raw;
  EXPECT_THAT(raw, ::testing::HasSubstr(R"(,"safe_to_upgrade":true,"status":{"kind":"builtin",)"
                                        R"("name":"Wendrix runner","version":)"))
      << raw;
  EXPECT_THAT(raw, ::testing::HasSubstr(R"("server_paused":false,"docker":{"reachable":)")) << raw;
  w = api("GET", "/api/v1/admin/runner/jobs");
  EXPECT_EQ(w->Body(), "{\"active\":[],\"recent\":[],\"safe_to_upgrade\":true}\n");

  // bob's token is made in the same way as the admin's, so the refusal rests on the user and not
  // on the token.
  w = api("POST", "/api/v1/admin/runner/pause", "", &bob_);
  EXPECT_EQ(w->Code(), 403);
  EXPECT_EQ(w->Body(), "{\"message\":\"instance admin only\"}\n");
  EXPECT_FALSE(stored().Paused);
}

TEST_F(AdminRunner, WithoutCINothingButTheSentence) {
  // With no runner in the CI area the server counts as one without CI.
  ciArea(site_.srv).Runner = nullptr;
  auto w = site_.Do("GET", "/admin/runner", {{"Cookie", "wendrix_session=" + adminS_.ID}});
  EXPECT_EQ(w->Code(), 404);
  EXPECT_EQ(base::Trim(w->Body()), "CI is disabled on this server.");
  // The admin is told that CI is off, but bob gets 403: the rights are checked before the state of
  // CI.
  w = site_.Do("GET", "/admin/runner", {{"Cookie", "wendrix_session=" + userS_.ID}});
  EXPECT_EQ(w->Code(), 403);
}

TEST_F(AdminRunner, GlobalRunnersBesideThePanel) {
  auto reg =
      store::CreateRunnerRegToken(site_.Store(), Ctx(), store::RunnerOwner::kGlobal, 0, admin_.ID);
  ASSERT_TRUE(store::RegisterRunner(site_.Store(), Ctx(), *reg, "shared", "v9"));
  auto w = form("/admin/runners/token", "");
  ASSERT_EQ(w->Code(), 303);
  std::string once = SetCookieOf(*w, std::string(kRunnerOnceCookie));
  // Keeps only the name and value in front of the first semicolon. The attributes after it are
  // meant for the browser and are not sent back.
  once = once.substr(0, once.find(';'));
  auto first =
      site_.Do("GET", "/admin/runner", {{"Cookie", "wendrix_session=" + adminS_.ID + "; " + once}});
  EXPECT_THAT(first->Body(), HasSubstr("sudo wendrix-runner register --url http://127.0.0.1:3000 "
                                       "--token wxrr_"));
  EXPECT_THAT(first->Body(), HasSubstr("shared"));
  // Without the one-shot cookie the page shows no token, so a later visit cannot reveal it again.
  EXPECT_THAT(page(), Not(HasSubstr("--token wxrr_")));
}

TEST_F(AdminRunner, MaintenanceCleansOnItsPeriod) {
  // The job cache holds more than the settings allow; a tick trims it.
  ASSERT_TRUE(runnerSettingsFile(site_.srv).Save([] {
    auto s = runnercfg::Defaults();
    s.PruneCacheGB = 1;
    s.PruneDangling = false;
    return s;
  }()));
  const std::string big = dir_.Sub("cache/9/blob");
  ASSERT_TRUE(base::MakeDirs(dir_.Sub("cache/9"), 0755));
  { std::ofstream(big).put('x'); }
  // Makes the file 2 GiB long, over the 1 GB limit set above, without writing that much. On file
  // systems with sparse files it takes up hardly any space.
  ASSERT_EQ(::truncate(big.c_str(), std::int64_t{2} << 30), 0);
  // This program ends at once with a failure, so no real Docker is needed. The cache must be
  // trimmed nevertheless.
  site_.srv.Cfg.CI.Docker = "/bin/false";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::string> seen;
  // The thread gets its own copies of ctx and cancel. The first cleanup that reports something
  // cancels the context, which ends the maintenance loop and lets join return.
  std::thread t([&, ctx = ctx, cancel = cancel] {
    RunnerMaintenance(site_.srv, ctx, std::chrono::milliseconds(20),
                      [&seen, cancel](const std::vector<std::string>& did) {
                        seen = did;
                        cancel();
                      });
  });
  t.join();
  // The vector is read only after the join, so it needs no lock. The entry names the folder under
  // cache that was removed.
  EXPECT_THAT(seen, ::testing::ElementsAre("cache rm 9"));
  EXPECT_FALSE(base::Exists(dir_.Sub("cache/9")));
}

TEST_F(AdminRunner, AHandEditedFileThatDoesNotValidateIsNotApplied) {
  ASSERT_TRUE(base::MakeDirs(dir_.Sub("state"), 0755));
  // The file is well-formed JSON and its "cpus" would be fine, but concurrency 0 is out of range.
  // Nothing of the file is applied, not even the valid part.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Sub("state/runner-settings.json"),
                                    R"({"concurrency": 0, "cpus": 2})", 0600));
  auto applied = ApplyRunnerSettings(site_.srv);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(), "rui.err.concurrency");
  EXPECT_FALSE(ci_->controls().set) << "the runner keeps the values it was built with";
  // The maintenance does not stop over a bad file. It falls back to the same base settings that
  // would hold without one.
  EXPECT_EQ(maintenanceSettings(site_.srv).Concurrency, runnerBaseSettings(site_.srv).Concurrency)
      << "the maintenance works with the base settings";
}

}  // namespace
}  // namespace wendrix::server::testing
