// The account page against the real server: a token made there works as the password of git
// over HTTP, and a key from ssh-keygen is stored with the fingerprint ssh-keygen prints, once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/strings.h"
#include "gitsite.h"
#include "store/sshkeys.h"
#include "store/users.h"
#include "support/browser.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The text between the marker and the next double quote or "<".
std::string after(const std::string& body, const std::string& marker) {
  auto at = body.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return body.substr(at, body.find_first_of("\"<", at) - at);
}

class AccountFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.Start();
    jar_ = site_.dir.Sub("cookies");
    // Development sign-in: the first visit of /login signs in as the configured user.
    auto in = Curl(site_.URL("/login"), {"-c", jar_, "-b", jar_});
    ASSERT_EQ(in.code, 303) << in.headers;
    page_ = get("/settings");
    csrf_ = after(page_, "name=\"csrf\" value=\"");
    ASSERT_EQ(csrf_.size(), 64u) << page_;
  }

  std::string get(const std::string& path) {
    auto a = Curl(site_.URL(path), {"-c", jar_, "-b", jar_});
    EXPECT_EQ(a.code, 200) << path;
    return a.body;
  }
  // Posts the form with the session's token and follows the redirect back to the page.
  std::string post(const std::string& path, const std::vector<std::string>& fields) {
    std::vector<std::string> args = {"-c",           jar_, "-b", jar_, "-L", "--data-urlencode",
                                     "csrf=" + csrf_};
    for (const auto& f : fields) {
      args.push_back("--data-urlencode");
      args.push_back(f);
    }
    auto a = Curl(site_.URL(path), args);
    EXPECT_EQ(a.code, 200) << path << a.headers;
    return a.body;
  }

  GitSite site_;
  std::string jar_, page_, csrf_;
};

TEST_F(AccountFlow, TokenFromThePageIsAGitPassword) {
  std::string shown = post("/settings/tokens", {"name=laptop"});
  std::string token = after(shown, "<code id=\"new-token\">");
  ASSERT_TRUE(token.starts_with("wx_")) << shown;
  EXPECT_EQ(token.size(), 67u);
  // Shown once: the next view has it no more.
  EXPECT_THAT(get("/settings"), Not(HasSubstr("new-token")));

  auto rix = store::UserByUsername(*site_.db, Ctx(), "rix");
  ASSERT_TRUE(rix) << rix.error().Text();
  store::Repo repo = site_.Repo(*rix, "vault", "private");
  auto cloned = site_.Git({"clone", site_.URL(repo, "rix", token), site_.dir.Sub("c1")});
  EXPECT_TRUE(cloned.ok()) << cloned.err;
  auto wrong = site_.Git(
      {"clone", site_.URL(repo, "rix", "wx_" + std::string(64, '0')), site_.dir.Sub("c2")});
  EXPECT_FALSE(wrong.ok());
}

TEST_F(AccountFlow, SSHKeyKeepsTheFingerprintOfSSHKeygenAndIsRefusedTwice) {
  std::string key = site_.dir.Sub("id_ed25519");
  base::Command gen;
  gen.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "rix@laptop", "-f", key};
  auto made = base::Run(Ctx(), gen);
  ASSERT_TRUE(made && made->ok());
  base::Command print;
  print.argv = {"ssh-keygen", "-lf", key + ".pub"};
  auto printed = base::Run(Ctx(), print);
  ASSERT_TRUE(printed && printed->ok());
  auto fields = base::Fields(printed->out);
  ASSERT_GE(fields.size(), 2u);
  std::string pub = base::ReadFile(key + ".pub").value_or("");

  std::string page = post("/settings/ssh", {"name=", "key=" + pub});
  EXPECT_THAT(page, HasSubstr(fields[1]));
  auto rix = store::UserByUsername(*site_.db, Ctx(), "rix");
  ASSERT_TRUE(rix);
  auto keys = store::ListSSHKeys(*site_.db, Ctx(), rix->ID);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].Fingerprint, fields[1]);
  EXPECT_EQ((*keys)[0].Name, "sleutel");
  EXPECT_EQ((*keys)[0].PublicKey + " rix@laptop", base::Trim(pub));

  std::string again = post("/settings/ssh", {"name=again", "key=" + pub});
  EXPECT_THAT(again, HasSubstr("this key is already registered"));
  EXPECT_EQ(store::ListSSHKeys(*site_.db, Ctx(), rix->ID)->size(), 1u);
}

// The pages in a real browser: the account page with its confirmation dialog, a profile with
// its calendar, a help document and the info page, each without console or policy errors and
// kept as a screenshot beside the test.
TEST(AccountPages, InHeadlessChromium) {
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
    EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
    (void)base::WriteFileAtomic(name + "-chromium.png", *png, 0644);
  };
  clean(b.Load(site.URL("/login")), "sign-in");
  clean(b.Load(site.URL("/settings")), "account page");
  ASSERT_TRUE(b.Eval("document.querySelector('#tokens input[name=name]').value = 'laptop'"));
  clean(b.Click("#tokens form.row button[type=submit]"), "token created");
  EXPECT_EQ(*b.Eval("document.querySelector('#new-token').textContent.startsWith('wx_')"), "true");
  shot("account");
  // Revoking asks first; cancelling keeps the token, confirming revokes it.
  ASSERT_TRUE(b.Eval("document.querySelector('form[data-confirm] button').click()"));
  EXPECT_EQ(*b.Eval("document.querySelector('dialog.modal').open"), "true");
  EXPECT_EQ(*b.Eval("document.querySelector('dialog.modal .modal-question').textContent"),
            "\"Revoke this token?\"");
  shot("account-confirm");
  ASSERT_TRUE(b.Eval("document.querySelector('dialog.modal .secondary').click()"));
  EXPECT_EQ(*b.Eval("document.querySelector('dialog.modal').open"), "false");
  // Cancelled and asked again at once: the cancel's close event, which comes a moment later,
  // leaves the new question's answer in place.
  ASSERT_TRUE(b.Eval("document.querySelector('form[data-confirm] button').click()"));
  ASSERT_TRUE(b.Eval(
      "(() => { document.querySelector('dialog.modal .secondary').click();"
      " document.querySelector('form[data-confirm] button').click();"
      " return new Promise(r => setTimeout(r, 50)); })()"));
  EXPECT_EQ(*b.Eval("document.querySelector('dialog.modal').open"), "true");
  clean(b.Click("dialog.modal .modal-actions button:not(.secondary)"), "token revoked");
  EXPECT_EQ(*b.Eval("document.querySelector('.flash-notice').textContent"), "\"Token revoked\"");
  EXPECT_EQ(*b.Eval("document.querySelectorAll('form[data-confirm]').length"), "0");

  clean(b.Load(site.URL("/users/rix")), "profile");
  EXPECT_EQ(*b.Eval("document.querySelectorAll('.heat-week').length > 50"), "true");
  EXPECT_EQ(*b.Eval("document.querySelector('.profilecard h1').textContent"), "\"rix\"");
  shot("profile");
  clean(b.Load(site.URL("/help/runners")), "help document");
  EXPECT_EQ(*b.Eval("document.querySelector('.helpdoc h1').textContent"), "\"Runners\"");
  shot("help");
  clean(b.Load(site.URL("/-/info")), "info page");
  EXPECT_EQ(*b.Eval("JSON.parse(document.getElementById('wendrix-ci-spec').textContent).file"),
            "\"wend-ci-cd.yml\"");
  shot("info");
}

}  // namespace
}  // namespace wendrix::e2e
