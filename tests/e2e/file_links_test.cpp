// File names that mean something in an address ("#", "?", "%", and a name that reads as an
// escape) in headless Chromium against the real wendrix serve: every link to such a file or
// folder (overview and folder listings, the file page's side tree and bread crumbs) opens it,
// and its raw and download links and its copy button give its own bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "gitsite.h"
#include "support/browser.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct OddFile {
  std::string name, content;
};
const OddFile kFiles[] = {
    {"notes#1.txt", "notes one\n"},
    {"why?.txt", "why not\n"},
    {"100%.txt", "one hundred\n"},
    {"100%25.txt", "literally twenty-five\n"},
};

// A JavaScript string literal of the text.
std::string jsText(const std::string& text) { return nlohmann::json(text).dump(); }

class FileLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveChromium()) GTEST_SKIP() << "chromium is not installed";
    store::User ann = site_.User("ann");
    store::Repo repo = site_.Repo(ann, "odd", "public");
    site_.Start();
    std::string work = site_.dir.Sub("work");
    ASSERT_EQ(site_.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
    for (const OddFile& f : kFiles) {
      ASSERT_TRUE(base::WriteFileAtomic(work + "/" + f.name, f.content, 0644));
    }
    ASSERT_TRUE(base::MakeDirs(work + "/x#y", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(work + "/x#y/z%.txt", "deep\n", 0644));
    CommitAll(site_, work, "Odd names");
    auto pushed = site_.Git({"push", "-q", site_.URL(repo, "ann", site_.Token(ann)), "main"}, work);
    ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
    auto started = testing::Browser::Start();
    ASSERT_TRUE(started) << started.error().Text();
    browser_ = std::move(*started);
  }

  // Loads the address and expects a page without problems.
  void load(const std::string& url) {
    auto problems = browser_->Load(url);
    ASSERT_TRUE(problems) << problems.error().Text();
    EXPECT_THAT(*problems, IsEmpty()) << url;
  }
  nlohmann::json eval(const std::string& expression) {
    auto out = browser_->Eval(expression);
    EXPECT_TRUE(out) << expression << ": " << (out ? "" : out.error().Text());
    return out ? nlohmann::json::parse(*out, nullptr, false) : nlohmann::json();
  }
  // The address of the link whose text is the name, among the elements the selector finds.
  std::string linkTo(const std::string& selector, const std::string& name) {
    nlohmann::json href =
        eval("(() => { const a = [...document.querySelectorAll(" + jsText(selector) +
             ")].find(a => a.textContent.trim() === " + jsText(name) +
             "); return a ? a.href : ''; })()");
    EXPECT_TRUE(href.is_string() && !href.get<std::string>().empty())
        << "no link " << selector << " to " << name;
    return href.is_string() ? href.get<std::string>() : "";
  }

  // On the file page of the file (its path in f.name): its name and lines, the side tree's link
  // back to it, and what its raw and download links and its copy button give.
  void expectFilePage(const OddFile& f) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(eval("document.querySelector('.codebox-name').textContent.trim()"),
              f.name.substr(f.name.rfind('/') + 1));
    EXPECT_EQ(eval("document.querySelector('table.code td.lc').textContent"),
              base::Trim(f.content));
    const std::string here = eval("location.href").get<std::string>();
    nlohmann::json side = eval(
        "(() => { const r = [...document.querySelectorAll('.tree-row')].find(r => "
        "r.dataset.path === " +
        jsText(f.name) + "); return r ? r.querySelector('a').href : ''; })()");
    EXPECT_EQ(side, here);
    nlohmann::json got = eval(
        "(async () => { const get = async label => { const a = [...document.querySelectorAll("
        "'.codebox-actions a')].find(a => a.textContent.trim() === label); const r = await "
        "fetch(a.href); return {status: r.status, body: await r.text(), disposition: "
        "r.headers.get('Content-Disposition') || ''}; };"
        "return {raw: await get('Raw'), download: await get('Download')}; })()");
    EXPECT_EQ(got["raw"]["status"], 200);
    EXPECT_EQ(got["raw"]["body"], f.content);
    EXPECT_EQ(got["download"]["status"], 200);
    EXPECT_EQ(got["download"]["body"], f.content);
    EXPECT_THAT(got["download"]["disposition"].get<std::string>(), HasSubstr("attachment"));
    // The copy button, with a clipboard that keeps what it is given.
    nlohmann::json copied = eval(
        "new Promise(done => { const keep = text => { done(text); return Promise.resolve(); };"
        "if (navigator.clipboard) navigator.clipboard.writeText = keep;"
        "else Object.defineProperty(navigator, 'clipboard', {value: {writeText: keep}});"
        "const dialog = document.querySelector('dialog.copyfail');"
        "new MutationObserver(() => {"
        " if (dialog.open) done('copy failed'); }).observe(dialog, {attributes: true});"
        "document.querySelector('button.filecopy').click(); })");
    EXPECT_EQ(copied, f.content);
  }

  GitSite site_;
  std::unique_ptr<testing::Browser> browser_;
};

TEST_F(FileLinks, EveryLinkOpensTheFileItNames) {
  for (const std::string& listing : {std::string("/ann/odd"), std::string("/ann/odd/-/tree")}) {
    for (const OddFile& f : kFiles) {
      SCOPED_TRACE(listing + " " + f.name);
      load(site_.URL(listing));
      const std::string link = linkTo(".filetable .fname a", f.name);
      ASSERT_FALSE(link.empty());
      load(link);
      expectFilePage(f);
      // The side tree's link, followed.
      load(linkTo(".tree-row a", f.name));
      expectFilePage(f);
    }
  }

  // A folder whose name holds "#", its file with a "%", and the bread crumb back to it.
  load(site_.URL("/ann/odd/-/tree"));
  load(linkTo(".filetable .fname a", "x#y"));
  EXPECT_EQ(eval("location.pathname"), "/ann/odd/-/tree/x%23y");
  load(linkTo(".filetable .fname a", "z%.txt"));
  expectFilePage({"x#y/z%.txt", "deep\n"});
  load(linkTo(".pathcrumbs a", "x#y"));
  EXPECT_EQ(eval("[...document.querySelectorAll('.filetable .fname a')].map(a => "
                 "a.textContent.trim())"),
            nlohmann::json::array({"z%.txt"}));
}

}  // namespace
}  // namespace wendrix::e2e
