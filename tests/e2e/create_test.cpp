// Creating a repository as a newcomer would, in headless Chromium against the real wendrix
// serve in development sign-in mode: sign in, open the new page, type "Mijn Project!" and
// see the preview offer "mijn-project" as free, create it through the modal form and land on
// its address, then push to it over HTTP with a token made on the command line. Screenshots
// of the steps are kept beside the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "base/exec.h"
#include "base/files.h"
#include "base/strings.h"
#include "diskusage/diskusage.h"
#include "support/browser.h"
#include "support/gitfixture.h"
#include "support/serveproc.h"
#include "support/testutil.h"

namespace wendrix {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Running;

class DevSite {
 public:
  // Without a storage path in the configuration, the administrator chooses it on "/setup".
  explicit DevSite(bool configured_storage = true) {
    std::string storage =
        configured_storage ? "\nstorage_path: " + dir_.Sub("storage") : std::string();
    config_ = dir_.Write("config.yml", "base_url: " + url("") +
                                           "\nlisten: 127.0.0.1:" + std::to_string(port_) +
                                           "\nstate_path: " + dir_.Sub("state") + storage +
                                           "\nauth:\n  mode: dev\n  dev_user: rix\n"
                                           "ssh:\n  enabled: false\nci:\n  enabled: false\n");
    (void)base::MakeDirs(dir_.Sub("storage"), 0755);
    srv_ = Running::Start({testing::WendrixBinary(), "serve", "--config", config_},
                          base::Env::FromProcess());
    EXPECT_TRUE(srv_);
    bool up = testing::WaitFor([&] { return testing::PortAnswers(port_); });
    EXPECT_TRUE(up) << Log();
  }
  ~DevSite() {
    if (!srv_) return;
    srv_->Signal(SIGTERM);
    (void)srv_->WaitExit(std::chrono::seconds(20));
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string Log() const { return srv_ ? srv_->Out() + srv_->Err() : ""; }
  const std::string& config() const { return config_; }
  std::string work(const std::string& rel) const { return dir_.Sub(rel); }

 private:
  testing::TempDir dir_;
  int port_ = testing::FreePort();
  std::string config_;
  std::unique_ptr<Running> srv_;
};

void keepShot(testing::Browser& br, const std::string& name) {
  auto shot = br.CapturePNG();
  ASSERT_TRUE(shot) << shot.error().Text();
  EXPECT_TRUE(shot->starts_with("\x89PNG\r\n\x1a\n"));
  (void)base::WriteFileAtomic(name, *shot, 0644);
}

TEST(CreateInBrowser, NewcomerCreatesAndPushes) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "chromium is not installed";
  // The server takes a storage path only with 1 GiB free on its disk.
  auto space = diskusage::Usage(testing::TempDir().path());
  if (!space || space->free < (std::uint64_t{1} << 30)) GTEST_SKIP() << "less than 1 GiB free";
  DevSite site(/*configured_storage=*/false);
  auto browser = testing::Browser::Start();
  ASSERT_TRUE(browser) << browser.error().Text();
  auto& br = **browser;

  // Development mode signs in at once; the first user administers the installation and is
  // asked for the storage first.
  ASSERT_TRUE(br.Load(site.url("/login")));
  EXPECT_EQ(*br.Eval("location.pathname"), "\"/setup\"") << site.Log();
  ASSERT_TRUE(
      br.Eval("document.getElementById('setup-path').value = '" + site.work("storage") + "'"));
  auto saved = br.Click(".setup-form button[type=submit]");
  ASSERT_TRUE(saved) << saved.error().Text() << site.Log();
  EXPECT_THAT(*saved, IsEmpty());
  // Then the dashboard.
  EXPECT_EQ(*br.Eval("location.pathname"), "\"/\"");
  EXPECT_THAT(*br.Eval("document.body.textContent"), HasSubstr("Storage set to"));
  keepShot(br, "create-dashboard.png");

  auto problems = br.Load(site.url("/new"));
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, IsEmpty());
  auto typed = br.Eval(R"((() => {
    document.querySelector('[data-open="new-repo"]').click();
    const field = document.querySelector('form[data-create="repo"] input[name="name"]');
    field.value = "Mijn Project!";
    field.dispatchEvent(new Event("input"));
    return document.getElementById("new-repo").open;
  })())");
  ASSERT_TRUE(typed);
  EXPECT_EQ(*typed, "true");
  // The preview asks a second after the last change.
  auto preview = br.Eval(R"(new Promise(done => {
    const out = document.querySelector('form[data-create="repo"] .slug');
    const started = Date.now();
    (function look() {
      if (out.getAttribute("data-state") || Date.now() - started > 15000) {
        done(out.getAttribute("data-state") + "|" + out.textContent);
      } else {
        setTimeout(look, 50);
      }
    })();
  }))");
  ASSERT_TRUE(preview) << preview.error().Text();
  EXPECT_THAT(*preview, HasSubstr("free|mijn-project · 127.0.0.1:"));
  EXPECT_THAT(*preview, HasSubstr("/rix/mijn-project Available"));
  keepShot(br, "create-new-page.png");

  auto sent = br.Click(R"(form[data-create="repo"] button[type="submit"])");
  ASSERT_TRUE(sent) << sent.error().Text() << site.Log();
  EXPECT_EQ(*br.Eval("location.pathname"), "\"/rix/mijn-project\"");
  EXPECT_THAT(*br.Eval("document.title"), HasSubstr("mijn-project"));
  keepShot(br, "create-landed.png");

  // A token made on the command line pushes to the new repository over HTTP.
  auto token = testing::RunWendrix(
      {"token", "create", "--config", site.config(), "--user", "rix", "--name", "laptop"});
  ASSERT_EQ(token.exit_code, 0) << token.err;
  std::string secret = base::Trim(token.out);
  testing::RepoBuilder work(site.work("work"));
  work.Write("README.md", "# Mijn Project\n");
  work.Commit("First", 1700000000);
  std::string remote = "http://rix:" + secret + "@" + site.url("/rix/mijn-project.git").substr(7);
  base::Command push;
  push.argv = {"git", "push", remote, "main:main"};
  push.dir = work.work();
  push.env = testing::GitTestEnv();
  auto pushed = base::Run(base::Context::Background(), push);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->exit_code, 0) << pushed->err << site.Log();

  // The dashboard lists it as pushed.
  ASSERT_TRUE(br.Load(site.url("/?tab=repos")));
  auto listed = br.Eval("document.querySelector('.repolist li').title");
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, HasSubstr("Pushed"));
}

}  // namespace
}  // namespace wendrix
