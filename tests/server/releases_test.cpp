// Release pages in memory: who sees which repository's releases (visibility × release
// visibility × visitor, crawler, stranger, member), the reduced cards of the home page and the
// dashboard, the file download, the release API's door, and deleting releases and files from
// the page's forms and the API, with the files on disk and the git tag.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authored_repo.h"
#include "base/files.h"
#include "release_site.h"
#include "server/core/api.h"
#include "server/releases/release_access.h"
#include "server/releases/release_delete.h"
#include "server/releases/release_pages.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A page shows a commit only through its id, and kShort is the first ten characters of kCommit. A
// search for kShort therefore finds the short id and the full id alike, so a page that leaks
// either one is noticed.
constexpr char kCommit[] = "0123456789abcdef0123456789abcdef01234567";
constexpr char kShort[] = "0123456789";
constexpr char kNote[] = "Only the releases of this project are public.";

// The answer as a word: "page", "page+note" (release-only, no commit id), "card" (the locked
// card), "303 <target>", or the status.
std::string outcome(const http::Recorder& w) {
  // This check comes before the plain status because a redirect is judged by its target too: "303
  // /ann/app/-/releases" and a redirect elsewhere must not compare equal.
  if (w.Code() == 303) return "303 " + w.SentHeaders().Get("Location");
  if (w.Code() != 200) return std::to_string(w.Code());
  // The locked card is also a 200, so only its noindex header tells it from a release page. It has
  // to be sorted out before the body is searched, or it would be reported as a page without the
  // release.
  if (w.SentHeaders().Get("X-Robots-Tag") == "noindex") return "card";
  const std::string& body = w.Body();
  // The anchor of the release is the proof that the list was rendered. It is fixed to the tag v1,
  // so outcome can only say "page" for a repository that has a release of that tag.
  if (body.find("id=\"v1\"") == std::string::npos) return "200 without the release";
  const bool note = body.find(kNote) != std::string::npos;
  const bool commit = body.find(kShort) != std::string::npos;
  // Note and commit id must exclude each other: members and public readers get the id,
  // release-only viewers the note. The two mixed results get words of their own that match no
  // expected value, so a failure says which half was wrong.
  if (note && !commit) return "page+note";
  if (!note && commit) return "page";
  return note ? "note and commit id" : "neither note nor commit id";
}

// Each row makes its own repository and asks for three addresses as four viewers: the page, its
// slash form and a file. All three must follow the same access decision.
TEST(ReleaseVisibility, Matrix) {
  ReleaseSite s;
  struct Case {
    std::string visibility, releases;
    std::string visitor, crawler, stranger, member;
  };
  // "inherit" follows the repository: public-inherit reads like public-public and private-inherit
  // like private-private. Only private-public gives the reduced page, and there the member still
  // gets the full one, because a role on the repository outweighs the release-only view.
  const Case cases[] = {
      {"public", "inherit", "page", "page", "page", "page"},
      {"public", "private", "404", "card", "403", "page"},
      {"public", "public", "page", "page", "page", "page"},
      {"private", "inherit", "404", "card", "403", "page"},
      {"private", "private", "404", "card", "403", "page"},
      {"private", "public", "page+note", "page+note", "page+note", "page"},
  };
  for (const Case& c : cases) {
    const std::string name = c.visibility + "-" + c.releases;
    // The name is built from the row, such as "private-public", which keeps the repositories
    // apart. The checks after the loop use that last repository again by its name. The description
    // has two lines so that the reduced page can be checked for showing just the first.
    store::Repo repo = s.Repo(name, c.visibility, c.releases, "First line\nsecond line");
    s.Release(repo, "v1", kCommit, {"app.tar.gz"});
    const std::string page = "/ann/" + name + "/-/releases";
    const std::pair<std::string, std::string> viewers[] = {
        {"", c.visitor}, {"crawler", c.crawler}, {"stranger", c.stranger}, {"reader", c.member}};
    for (const auto& [who, want] : viewers) {
      const std::string what = name + " as " + (who.empty() ? "visitor" : who);
      auto w = s.Get(who, page);
      EXPECT_EQ(outcome(*w), want) << what;
      // The word from outcome covers the short commit id and the presence of the note. These
      // checks add what it cannot see: where the note stands and that the rest of the description
      // is held back.
      if (want == "page+note") {
        // The card's first line before the note; nothing of the commit anywhere.
        EXPECT_THAT(w->Body(), HasSubstr("First line · " + std::string(kNote))) << what;
        EXPECT_THAT(w->Body(), Not(HasSubstr("second line"))) << what;
        EXPECT_THAT(w->Body(), Not(HasSubstr(kCommit))) << what;
      }
      // The refusal texts are compared whole, so a refusal cannot carry a hint about the
      // repository. A signed-in stranger reads "no access", a visitor the same words as for a page
      // that does not exist.
      if (want == "403") {
        EXPECT_EQ(w->Body(), "no access\n") << what;
      } else if (want == "404") {
        EXPECT_EQ(w->Body(), "404 page not found\n") << what;
      }
      // The slash form answers after the same check.
      auto slash = s.Get(who, page + "/");
      // Both "page" and "page+note" begin with "page", so both expect the redirect to the address
      // without the slash. Everyone else must get the refusal itself; a redirect would tell them
      // that the repository exists.
      EXPECT_EQ(outcome(*slash), want.starts_with("page") ? "303 " + page : want) << what;
      // So does the download.
      auto file = s.Get(who, page + "/v1/assets/app.tar.gz");
      // Only the status is compared here. A crawler that is refused gets the locked card, which is
      // a 200 like the file, so "card" falls into the last branch together with the pages.
      EXPECT_EQ(file->Code(), want == "403" ? 403 : want == "404" ? 404 : 200) << what;
    }
  }

  // A release-only visitor reaches the releases from the repository's root and nothing else.
  const std::pair<std::string, std::string> rest[] = {
      {"", "404"}, {"crawler", "card"}, {"stranger", "403"}};
  for (const auto& [who, refused] : rest) {
    const std::string what = who.empty() ? "visitor" : who;
    for (const char* root :
         {"/ann/private-public", "/ann/private-public/", "/ann/private-public/-"}) {
      // The crawler is redirected here as well, although it gets the card on the other pages: at
      // the root the public releases are something it may read, so the redirect comes before the
      // card.
      EXPECT_EQ(outcome(*s.Get(who, root)), "303 /ann/private-public/-/releases")
          << what << " " << root;
    }
    for (const char* other : {"/ann/private-public/-/commits", "/ann/private-public/-/tree",
                              "/ann/private-public/-/tags"}) {
      // Even the tags page stays closed, though releases are bound to tags. Public releases open
      // the release pages alone, and each viewer gets the same refusal as on a fully private
      // repository.
      EXPECT_EQ(outcome(*s.Get(who, other)), refused) << what << " " << other;
    }
  }
}

// This calls the API's guard directly, without the router, and looks at what it hands to its
// caller: a permission with a role, or an answer that has already been written.
TEST(ReleaseVisibility, APIDoor) {
  ReleaseSite s;
  s.Repo("open", "public", "inherit");
  s.Repo("shut", "private", "inherit");
  s.Repo("rel", "private", "public");
  struct Case {
    std::string repo, who;
    int status;
    std::string role;
  };
  // The API answers 404 to a signed-in stranger where the web page says 403, and the body equals
  // that of the missing repository. For "rel" the visitor is let through with an empty role, so a
  // caller must not take OK as proof of membership.
  const Case cases[] = {
      {"open", "", 200, ""},          {"shut", "", 404, ""},
      {"shut", "stranger", 404, ""},  {"shut", "reader", 200, "readonly"},
      {"rel", "", 200, ""},           {"rel", "ann", 200, "maintainer"},
      {"missing", "reader", 404, ""},
  };
  // The path values are set by hand because no router has parsed the address. The recorder lives
  // on the heap so that it can be moved out together with the guard's result and read afterwards.
  auto ask = [&](const std::string& repo, const store::User& user) {
    auto r = http::Request::Make("GET", "/api/v1/projects/ann/" + repo + "/releases", {});
    r.SetPathValue("owner", "ann");
    r.SetPathValue("repo", repo);
    // A user with ID 0 stands for a request without a token: no actor is set at all, which is
    // different from an actor without a role.
    if (user.ID != 0) setActor(r, apiActor{user, access::Scopes({"api"}), "token", 0});
    auto w = std::make_unique<http::Recorder>();
    releaseAPIGuard g = apiRepoReleases(s.site.srv(), *w, r);
    return std::make_pair(std::move(w), g);
  };
  // Only the ID is filled in, which is enough for the guard to look up the role. An empty name
  // leaves the ID at its default, and ask then treats the request as anonymous.
  auto user = [&](const std::string& who) {
    store::User u;
    if (!who.empty()) u.ID = s.people[who].UserID;
    return u;
  };
  for (const Case& c : cases) {
    auto [w, g] = ask(c.repo, user(c.who));
    const std::string what = c.repo + " as " + c.who;
    EXPECT_EQ(g.OK, c.status == 200) << what;
    // A guard that lets the request through must leave the response untouched, since its caller
    // still has to write status and headers. One that refuses has written the complete answer, and
    // the caller only returns.
    if (g.OK) {
      EXPECT_FALSE(w->HeadersSent()) << what;
      EXPECT_EQ(g.Role.Value(), c.role) << what;
    } else {
      EXPECT_EQ(w->Code(), c.status) << what;
      EXPECT_EQ(w->Body(), "{\"message\":\"not found\"}\n") << what;
    }
  }
  // A role that cannot be read: the caller reads "could not read permissions", the log the
  // database's own words.
  ASSERT_TRUE(s.st().Exec(Ctx(), "ALTER TABLE repo_members RENAME COLUMN role TO rank"));
  // The renamed column makes every later lookup of a role fail in this database, so this part has
  // to stay at the end of the test. The reader had access a moment ago; a failed lookup must give
  // 500, not a 404 that looks like a missing role.
  auto [w, g] = ask("shut", user("reader"));
  EXPECT_FALSE(g.OK);
  EXPECT_EQ(w->Code(), 500);
  EXPECT_EQ(w->Body(), "{\"message\":\"could not read permissions\"}\n");
  EXPECT_THAT(s.logged, HasSubstr("msg=request"));
  EXPECT_THAT(s.logged, HasSubstr("role"));
  // The web door answers the same failure as plain text.
  auto page = s.Get("reader", "/ann/shut/-/releases");
  EXPECT_EQ(page->Code(), 500);
  EXPECT_EQ(page->Body(), "could not read permissions\n");
}

// The home page lists every private repository with public releases as its card; a member's
// dashboard leaves out those the member has a role on.
TEST(ReleaseOnlyCards, HomeAndDashboard) {
  ReleaseSite s;
  // The two lengths sit on either side of the limit of 140 characters. 140 are shown whole; 141
  // are cut to 139 and an ellipsis, which again makes 140.
  const std::string long_line(141, 'x');
  const std::string exact(140, 'y');
  // The blanks around the line must be removed before it is measured and cut. Otherwise two of the
  // 139 kept characters would be spaces, and the comparison with 139 times x below would fail.
  s.Repo("long", "private", "public", "  " + long_line + "  \nmore");
  s.Repo("exact", "private", "public", exact);
  store::Repo mine = s.Repo("mine", "private", "public", "<b>mine</b>");
  s.Repo("inherit", "private", "inherit");
  s.Repo("open", "public", "public");
  // A role on "mine" is the only difference between the stranger's dashboard and the public home
  // page, so its absence further down can only come from the membership.
  ASSERT_TRUE(
      store::SetMember(s.st(), Ctx(), store::ScopeKind::kRepo, mine.ID, "stranger", "reporter"));

  auto home = s.Get("", "/");
  ASSERT_EQ(home->Code(), 200);
  // The checks look at this section alone, because repository names may well appear elsewhere on
  // the page and would spoil the negative ones.
  const std::string panel = Slice(home->Body(), "<section class=\"releaserepos\"", "</section>");
  ASSERT_FALSE(panel.empty()) << home->Body();
  EXPECT_THAT(panel, HasSubstr("Public releases"));
  for (const char* name : {"long", "exact", "mine"}) {
    EXPECT_THAT(panel, HasSubstr("<a href=\"/ann/" + std::string(name) + "/-/releases\">ann/" +
                                 name + "</a> <span class=\"pill\">releases only</span>"))
        << name;
  }
  // Neither belongs in the list, for opposite reasons: the releases of "inherit" are as private as
  // the repository, and "open" is public as a whole, so "releases only" would be wrong for it.
  EXPECT_THAT(panel, Not(HasSubstr("ann/inherit")));
  EXPECT_THAT(panel, Not(HasSubstr("ann/open")));
  // Highest id first.
  EXPECT_LT(panel.find("ann/mine"), panel.find("ann/exact"));
  // The repositories were created in the order long, exact, mine, so falling ids give the reverse.
  // All three links were found above, which matters because a missing name gives npos and would
  // pass as the larger side.
  EXPECT_LT(panel.find("ann/exact"), panel.find("ann/long"));
  // The bracket before and the closing tag after the text pin down both ends, so neither a
  // leftover blank nor a 140th x can slip through.
  EXPECT_THAT(panel, HasSubstr(">" + std::string(139, 'x') + "…</span>"));
  EXPECT_THAT(panel, Not(HasSubstr(long_line)));
  EXPECT_THAT(panel, Not(HasSubstr("more")));
  EXPECT_THAT(panel, HasSubstr(">" + exact + "</span>"));
  EXPECT_THAT(panel, HasSubstr("&lt;b&gt;mine&lt;/b&gt;"));
  // The mark: the initial's tile, as the card has no logo.
  EXPECT_THAT(panel, HasSubstr("<span class=\"mark tile"));

  auto dash = s.Get("stranger", "/");
  ASSERT_EQ(dash->Code(), 200);
  const std::string theirs = Slice(dash->Body(), "<section class=\"releaserepos\"", "</section>");
  EXPECT_THAT(theirs, HasSubstr("ann/long"));
  EXPECT_THAT(theirs, HasSubstr("ann/exact"));
  EXPECT_THAT(theirs, Not(HasSubstr("ann/mine")));
}

TEST(ReleasePage, ShowsReleasesAndFormsOnlyToMaintainers) {
  ReleaseSite s;
  store::Repo repo = s.Repo("app", "private", "inherit");
  // The files are given in the wrong order to prove that the page sorts them. The odd name needs
  // two different escapes: percent signs in the link and entities in the visible text.
  s.Release(repo, "v1", kCommit, {"b.zip", "a <1>.txt"});
  s.Release(repo, "v2", kCommit, {});
  auto w = s.Get("ann", "/ann/app/-/releases");
  ASSERT_EQ(w->Code(), 200);
  const std::string& body = w->Body();
  // Newest first, files by name, each linked with its escaped name and size.
  EXPECT_LT(body.find("id=\"v2\""), body.find("id=\"v1\""));
  EXPECT_LT(body.find("a &lt;1&gt;.txt"), body.find("b.zip"));
  // The size comes from the content the helper writes, the name followed by " of v1" and a line
  // feed: 9 characters of name and 7 more make 16 bytes.
  EXPECT_THAT(body, HasSubstr("<a href=\"/ann/app/-/releases/v1/assets/a%20%3C1%3E.txt\">"
                              "a &lt;1&gt;.txt</a> <span class=\"meta\">16 bytes</span>"));
  EXPECT_THAT(body, HasSubstr("<pre class=\"releasebody\">Notes of v1</pre>"));
  EXPECT_THAT(body, HasSubstr("<code class=\"releasecommit\">" + std::string(kShort) + "</code>"));
  EXPECT_THAT(body, HasSubstr("action=\"/ann/app/-/releases/v1/assets/b.zip/delete\" "
                              "data-confirm=\"Delete file b.zip from this release? The tag and "
                              "source code stay.\""));
  EXPECT_THAT(body, HasSubstr("action=\"/ann/app/-/releases/v1/delete\" data-confirm=\"Delete "
                              "release v1 and all its files? The source code stays.\""));
  EXPECT_THAT(body, HasSubstr("name=\"delete_tag\" value=\"1\""));
  // The form must carry the token of the viewer's own session, since a post with a different one
  // is refused with 400.
  EXPECT_THAT(body, HasSubstr("value=\"" + s.people["ann"].CSRF + "\""));

  // A developer and an administrator without a role see the releases without the forms.
  ASSERT_TRUE(store::SetReleaseVisibility(s.st(), Ctx(), repo.ID, "public"));
  // Public releases are needed for "root", who has no role and could not open the page of private
  // ones. Both viewers then get the list, which shows that the forms depend on the role and not on
  // being able to read the page.
  for (const char* who : {"dev", "root"}) {
    auto page = s.Get(who, "/ann/app/-/releases");
    ASSERT_EQ(page->Code(), 200) << who;
    EXPECT_THAT(page->Body(), HasSubstr("id=\"v1\"")) << who;
    EXPECT_THAT(page->Body(), Not(HasSubstr("/delete\""))) << who;
    EXPECT_THAT(page->Body(), Not(HasSubstr("delete_tag"))) << who;
  }

  store::Repo empty = s.Repo("empty", "public", "inherit");
  EXPECT_THAT(s.Get("", "/ann/empty/-/releases")->Body(), HasSubstr("No releases yet."));
}

TEST(ReleaseAsset, Download) {
  ReleaseSite s;
  store::Repo repo = s.Repo("tool", "private", "public");
  s.Release(repo, "v1", kCommit, {"say \"hi\".txt", "gone.bin", "data"});
  const std::string base = "/ann/tool/-/releases/v1/assets/";

  // The quotes arrive percent-encoded and must be decoded to find the file. In the header the name
  // itself stands in quotes, so they are dropped there; left in, they would end the name early.
  auto w = s.Get("", base + "say%20%22hi%22.txt");
  ASSERT_EQ(w->Code(), 200);
  EXPECT_EQ(w->Body(), "say \"hi\".txt of v1\n");
  EXPECT_EQ(w->SentHeaders().Get("Content-Disposition"), "attachment; filename=\"say hi.txt\"");
  EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w->SentHeaders().Get("Accept-Ranges"), "bytes");
  const std::string modified = w->SentHeaders().Get("Last-Modified");
  EXPECT_FALSE(modified.empty());

  // Both ends of a range count, starting from 0. In the 11 bytes "data of v1" plus line feed,
  // bytes 5 and 6 are the "of".
  auto part = s.Get("", base + "data", {{"Range", "bytes=5-6"}});
  EXPECT_EQ(part->Code(), 206);
  EXPECT_EQ(part->Body(), "of");
  EXPECT_EQ(part->SentHeaders().Get("Content-Range"), "bytes 5-6/11");
  // A range the server does not understand is ignored; a last byte past the end is clamped.
  for (const char* ignored : {"items=0-1", "bytes=5-1"}) {
    auto whole = s.Get("", base + "data", {{"Range", ignored}});
    EXPECT_EQ(whole->Code(), 200) << ignored;
    EXPECT_EQ(whole->Body(), "data of v1\n") << ignored;
  }
  // The last byte is 2 to the power of 64, one more than an unsigned 64-bit number holds. Wrapped
  // around it would read as 0 and the range would be ignored like the one above; it must count as
  // "past the end" and give bytes 5 to 10.
  auto clamped = s.Get("", base + "data", {{"Range", "bytes=5-18446744073709551616"}});
  EXPECT_EQ(clamped->Code(), 206);
  EXPECT_EQ(clamped->Body(), "of v1\n");
  EXPECT_EQ(clamped->SentHeaders().Get("Content-Range"), "bytes 5-10/11");
  // Not modified since its own time.
  auto same =
      s.Get("", base + "data", {{"If-Modified-Since", part->SentHeaders().Get("Last-Modified")}});
  EXPECT_EQ(same->Code(), 304);

  // The file vanishes from disk while its row stays. That must look the same to the client as an
  // unknown file name and an unknown tag, so all three paths share one 404.
  ASSERT_TRUE(base::RemoveAll(s.AssetPath(repo, "v1", "gone.bin")));
  for (const std::string& path : {base + "gone.bin", base + "nothing.txt",
                                  std::string("/ann/tool/-/releases/v9/assets/data")}) {
    auto missing = s.Get("", path);
    EXPECT_EQ(missing->Code(), 404) << path;
    EXPECT_EQ(missing->Body(), "404 page not found\n") << path;
  }
}

TEST(ReleaseAsset, Types) {
  struct Case {
    std::string name, head, want;
  };
  // A known extension wins, in upper or lower case: notes.TXT stays text although its bytes are
  // binary. The first bytes decide only when the extension is absent or unknown, as with odd.ext.
  // The explicit length of 8 keeps the zero byte at the end of the "binary" head, which a plain C
  // string would lose.
  const Case cases[] = {
      {"app.tar.gz", "", "application/gzip"},
      {"APP.ZIP", "", "application/zip"},
      {"notes.TXT", "\x01\x02", "text/plain; charset=utf-8"},
      {"logo.png", "", "image/png"},
      {"binary",
       std::string("\x7f"
                   "ELF\x02\x01\x01\x00",
                   8),
       "application/octet-stream"},
      {"gzipped", "\x1f\x8b\x08\x00", "application/gzip"},
      {"picture", "\x89PNG\r\n\x1a\n", "image/png"},
      {"README", "# Tool\n\nUse it.\n", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"odd.ext", "%PDF-1.7", "application/pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(assetType(c.name, c.head), c.want) << c.name;
}

// These tests need real tags in a git repository as well as rows and files, because a deletion can
// touch all three. The repository is private, so without a role its releases are out of reach.
class ReleaseDelete : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = s_.Repo("app", "private", "inherit");
    commit_ = s_.Tags(repo_, {"v1", "v2", "v3"});
  }
  // The path is spelled out here so that tests can check that a release's folder is gone even when
  // its row no longer exists to ask.
  std::string folder(const std::string& tag) { return s_.Storage() + "/releases/ann/app/" + tag; }

  ReleaseSite s_;
  store::Repo repo_;
  std::string commit_;
};

TEST_F(ReleaseDelete, ReleaseFormKeepsTheTagUnlessAsked) {
  s_.Release(repo_, "v1", commit_, {"a.txt", "b.txt"});
  s_.Release(repo_, "v2", commit_, {"c.txt"});

  // No fields are given, so delete_tag is absent and the tag must survive. The helper adds the
  // form's token by itself, as the same post with a wrong "csrf" value is refused elsewhere.
  auto w = s_.Post("ann", "/ann/app/-/releases/v1/delete");
  ASSERT_EQ(w->Code(), 303) << w->Body();
  EXPECT_EQ(w->SentHeaders().Get("Location"), "/ann/app/-/releases");
  EXPECT_FALSE(s_.HasRelease(repo_, "v1"));
  EXPECT_FALSE(base::Exists(folder("v1")));
  EXPECT_TRUE(s_.HasTag(repo_, "v1"));
  // The page shows the notice once.
  auto page = s_.site.site->Do(
      "GET", "/ann/app/-/releases",
      {{"Cookie", "wendrix_session=" + s_.people["ann"].ID + "; " + CookiesFrom(*w)}});
  // The notice travels in a cookie set by the redirect, which is why the request above sends that
  // cookie beside the session's.
  EXPECT_THAT(page->Body(), HasSubstr("Release deleted."));
  EXPECT_THAT(page->Body(), Not(HasSubstr("id=\"v1\"")));

  w = s_.Post("ann", "/ann/app/-/releases/v2/delete", {{"delete_tag", "1"}});
  ASSERT_EQ(w->Code(), 303) << w->Body();
  EXPECT_FALSE(s_.HasRelease(repo_, "v2"));
  EXPECT_FALSE(base::Exists(folder("v2")));
  EXPECT_FALSE(s_.HasTag(repo_, "v2"));
  // v3 never had a release in this test. It is checked to show that only the tag named in the
  // address goes.
  EXPECT_TRUE(s_.HasTag(repo_, "v3"));

  // A release that is not there.
  EXPECT_EQ(s_.Post("ann", "/ann/app/-/releases/v2/delete")->Code(), 404);
}

TEST_F(ReleaseDelete, FilesGoAndTheirFolderWithTheLast) {
  const std::string outside = s_.site.dir.Sub("outside/keep.bin");
  // The row of keep.bin is made to point at a file outside the storage folder, while the other two
  // files lie in the release's folder.
  s_.Release(repo_, "v1", commit_, {"a.txt", "b.txt", "keep.bin"}, {{"keep.bin", outside}});

  auto w = s_.Post("ann", "/ann/app/-/releases/v1/assets/a.txt/delete");
  ASSERT_EQ(w->Code(), 303) << w->Body();
  // The release still exists after one file is gone, so the redirect leads back to its anchor.
  // After the deletion of a whole release the target has no anchor.
  EXPECT_EQ(w->SentHeaders().Get("Location"), "/ann/app/-/releases#v1");
  EXPECT_THAT(SetCookieOf(*w, "wendrix_notice"), HasSubstr("File"));
  EXPECT_FALSE(base::Exists(s_.AssetPath(repo_, "v1", "a.txt")));
  EXPECT_TRUE(base::Exists(folder("v1")));

  EXPECT_EQ(s_.Post("ann", "/ann/app/-/releases/v1/assets/b.txt/delete")->Code(), 303);
  // The folder goes once it is empty on disk, although the release still has the row of keep.bin.
  // The folder of the repository above it stays.
  EXPECT_FALSE(base::Exists(folder("v1")));
  EXPECT_TRUE(base::Exists(s_.Storage() + "/releases/ann/app"));

  // A row that points off the data disk goes; its file stays.
  EXPECT_EQ(s_.Post("ann", "/ann/app/-/releases/v1/assets/keep.bin/delete")->Code(), 303);
  EXPECT_TRUE(base::Exists(outside));
  auto rel = store::ReleaseByTag(s_.st(), Ctx(), repo_.ID, "v1");
  ASSERT_TRUE(rel);
  // A release without files is still a release: the last file takes neither the release nor the
  // tag with it.
  EXPECT_TRUE(rel->Assets.empty());
  EXPECT_TRUE(s_.HasTag(repo_, "v1"));

  EXPECT_EQ(s_.Post("ann", "/ann/app/-/releases/v1/assets/a.txt/delete")->Code(), 404);
}

// removeAssetFile removes only inside the releases folder, and never through a link.
TEST_F(ReleaseDelete, FileRemovalStaysInTheReleasesFolder) {
  const std::string storage = s_.Storage();
  ASSERT_TRUE(base::WriteFileAtomic(s_.site.dir.Sub("escape.txt"), "x", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(storage + "/top.txt", "x", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(storage + "/repos/ann/app.git/HEAD", "x", 0644));
  ASSERT_TRUE(base::MakeDirs(storage + "x", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(storage + "x/top.txt", "x", 0644));
  ASSERT_TRUE(base::MakeDirs(storage + "/releases/.incoming/pub-abc", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(storage + "/releases/.incoming/pub-abc/f", "x", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(storage + "/releases/top.txt", "x", 0644));
  s_.site.dir.Write("elsewhere/v1/f", "x");
  // The path through this link lies inside the releases folder when read as text, but the file
  // behind it does not. Comparing names alone would let it pass.
  ASSERT_EQ(::symlink(s_.site.dir.Sub("elsewhere").c_str(), (storage + "/releases/linked").c_str()),
            0);

  // The path begins with the releases folder and then climbs out to the parent of the storage
  // folder, so a check of the prefix is not enough.
  removeAssetFile(s_.site.srv(), storage + "/releases/../../escape.txt");
  EXPECT_TRUE(base::Exists(s_.site.dir.Sub("escape.txt")));
  // A sibling whose name begins with the storage folder's is outside it.
  removeAssetFile(s_.site.srv(), storage + "x/top.txt");
  EXPECT_TRUE(base::Exists(storage + "x/top.txt"));
  // A row may hold no path. Nothing can be checked afterwards; the call just has to return without
  // harm.
  removeAssetFile(s_.site.srv(), "");
  // The data disk outside the releases folder is not the rows' to name.
  removeAssetFile(s_.site.srv(), storage + "/top.txt");
  EXPECT_TRUE(base::Exists(storage + "/top.txt"));
  removeAssetFile(s_.site.srv(), storage + "/repos/ann/app.git/HEAD");
  EXPECT_TRUE(base::Exists(storage + "/repos/ann/app.git/HEAD"));
  // Nor is a file reached through a linked folder.
  removeAssetFile(s_.site.srv(), storage + "/releases/linked/v1/f");
  EXPECT_TRUE(base::Exists(s_.site.dir.Sub("elsewhere/v1/f")));
  // A file right in the releases folder goes; the releases folder stays.
  removeAssetFile(s_.site.srv(), storage + "/releases/top.txt");
  EXPECT_FALSE(base::Exists(storage + "/releases/top.txt"));
  EXPECT_TRUE(base::Exists(storage + "/releases"));
  // A staging folder goes with its last file.
  removeAssetFile(s_.site.srv(), storage + "/releases/.incoming/pub-abc/f");
  EXPECT_FALSE(base::Exists(storage + "/releases/.incoming/pub-abc"));
  // Only the file's own folder is cleaned up. The staging root is empty now too, and yet it must
  // stay.
  EXPECT_TRUE(base::Exists(storage + "/releases/.incoming"));
}

TEST_F(ReleaseDelete, WhoMayDelete) {
  store::Repo rel = s_.Repo("rel", "private", "public");
  s_.Release(repo_, "v1", commit_, {"a.txt"});
  s_.Release(rel, "v1", commit_, {"a.txt"});
  struct Case {
    std::string who, path;
    int status;
    std::string body;
  };
  // Three checks run in turn: the page's door, the form's token, the right to delete. The visitor
  // shows the order: 404 at the door of "app", but 400 at "rel", where the door is open and the
  // token is what fails.
  const Case cases[] = {
      {"dev", "/ann/app/-/releases/v1/delete", 403, "no access\n"},
      {"dev", "/ann/app/-/releases/v1/assets/a.txt/delete", 403, "no access\n"},
      {"reader", "/ann/app/-/releases/v1/delete", 403, "no access\n"},
      // The releases are hidden from the stranger: the page's door refuses.
      {"stranger", "/ann/app/-/releases/v1/delete", 403, "no access\n"},
      {"", "/ann/app/-/releases/v1/delete", 404, "404 page not found\n"},
      // Visible releases: the form needs a signed-in viewer, then the operation refuses.
      {"", "/ann/rel/-/releases/v1/delete", 400, "invalid form, reload the page\n"},
      {"stranger", "/ann/rel/-/releases/v1/delete", 403, "no access\n"},
      {"stranger", "/ann/rel/-/releases/v1/assets/a.txt/delete", 403, "no access\n"},
      // An administrator without a role cannot see the private releases through the page.
      {"root", "/ann/app/-/releases/v1/delete", 403, "no access\n"},
  };
  for (const Case& c : cases) {
    auto w = s_.Post(c.who, c.path);
    EXPECT_EQ(w->Code(), c.status) << c.who << " " << c.path;
    EXPECT_EQ(w->Body(), c.body) << c.who << " " << c.path;
  }
  // A refusal must come before any change, so rows and file are checked after all the attempts.
  EXPECT_TRUE(s_.HasRelease(repo_, "v1"));
  EXPECT_TRUE(s_.HasRelease(rel, "v1"));
  EXPECT_TRUE(base::Exists(s_.AssetPath(repo_, "v1", "a.txt")));

  // A form without its token.
  auto forged = s_.Post("ann", "/ann/app/-/releases/v1/delete", {{"csrf", "wrong"}});
  // The maintainer may delete this release, so the wrong token is the only possible reason for the
  // refusal.
  EXPECT_EQ(forged->Code(), 400);
  EXPECT_TRUE(s_.HasRelease(repo_, "v1"));

  // Where the page's door lets the administrator in, the form works.
  auto w = s_.Post("root", "/ann/rel/-/releases/v1/delete");
  EXPECT_EQ(w->Code(), 303) << w->Body();
  EXPECT_FALSE(s_.HasRelease(rel, "v1"));
}

TEST_F(ReleaseDelete, API) {
  s_.Release(repo_, "v1", commit_, {"a.txt", "b.txt"});
  s_.Release(repo_, "v2", commit_, {"c.txt"});
  s_.Release(repo_, "v3", commit_, {"d.txt"});
  const std::string base = "/api/v1/projects/ann/app/releases/";
  struct Case {
    std::string who, path;
    int status;
    std::string body;
  };
  // No token gives 401 before anything is looked up for the caller. A stranger gets 404, as if the
  // repository were missing, while a developer, who can see it, gets an honest 403.
  const Case refusals[] = {
      {"", base + "v1", 401, "{\"message\":\"a personal access token is required\"}\n"},
      {"stranger", base + "v1", 404, "{\"message\":\"not found\"}\n"},
      {"dev", base + "v1", 403, "{\"message\":\"no access\"}\n"},
      {"dev", base + "v1/assets/a.txt", 403, "{\"message\":\"no access\"}\n"},
      {"ann", base + "v9", 404, "{\"message\":\"not found\"}\n"},
      {"ann", base + "v1/assets/nothing", 404, "{\"message\":\"not found\"}\n"},
      {"ann", "/api/v1/projects/ann/nothing/releases/v1", 404, "{\"message\":\"not found\"}\n"},
  };
  for (const Case& c : refusals) {
    auto w = s_.API("DELETE", c.path, c.who);
    EXPECT_EQ(w->Code(), c.status) << c.who << " " << c.path;
    EXPECT_EQ(w->Body(), c.body) << c.who << " " << c.path;
  }
  EXPECT_TRUE(s_.HasRelease(repo_, "v1"));

  auto w = s_.API("DELETE", base + "v1/assets/a.txt", "ann");
  EXPECT_EQ(w->Code(), 204);
  EXPECT_EQ(w->Body(), "");
  EXPECT_FALSE(base::Exists(s_.AssetPath(repo_, "v1", "a.txt")));
  EXPECT_TRUE(base::Exists(s_.AssetPath(repo_, "v1", "b.txt")));

  // Only "true" deletes the tag.
  w = s_.API("DELETE", base + "v1?delete_tag=1", "ann");
  EXPECT_EQ(w->Code(), 204);
  EXPECT_EQ(w->Body(), "");
  EXPECT_FALSE(s_.HasRelease(repo_, "v1"));
  EXPECT_FALSE(base::Exists(folder("v1")));
  EXPECT_TRUE(s_.HasTag(repo_, "v1"));
  EXPECT_EQ(s_.API("DELETE", base + "v2?delete_tag=true", "ann")->Code(), 204);
  EXPECT_FALSE(s_.HasTag(repo_, "v2"));

  // An administrator without a role deletes the release; the tag step then refuses, and the
  // release stays deleted.
  w = s_.API("DELETE", base + "v3?delete_tag=true", "root");
  // The order of the two steps shows here: a 403 from this call does not mean that nothing was
  // deleted.
  EXPECT_EQ(w->Code(), 403);
  EXPECT_EQ(w->Body(), "{\"message\":\"no access\"}\n");
  EXPECT_FALSE(s_.HasRelease(repo_, "v3"));
  EXPECT_FALSE(base::Exists(folder("v3")));
  EXPECT_TRUE(s_.HasTag(repo_, "v3"));
  // The release is made anew under the surviving tag to show that the same administrator succeeds
  // when the tag is left alone.
  s_.Release(repo_, "v3", commit_, {"d.txt"});
  EXPECT_EQ(s_.API("DELETE", base + "v3", "root")->Code(), 204);
  EXPECT_FALSE(s_.HasRelease(repo_, "v3"));
}

TEST_F(ReleaseDelete, RoleThatCannotBeReadIsNotShown) {
  s_.Release(repo_, "v1", commit_, {"a.txt"});
  ASSERT_TRUE(s_.st().Exec(Ctx(), "ALTER TABLE repo_members RENAME COLUMN role TO rank"));
  // With a readable role the developer would get 403. The 500 shows that a failed lookup is
  // reported as such and not taken for a missing role, and that it stops the deletion.
  auto w = s_.API("DELETE", "/api/v1/projects/ann/app/releases/v1", "dev");
  EXPECT_EQ(w->Code(), 500);
  EXPECT_EQ(w->Body(), "{\"message\":\"could not read permissions\"}\n");
  EXPECT_THAT(s_.logged, HasSubstr("role"));
  EXPECT_TRUE(s_.HasRelease(repo_, "v1"));
}

}  // namespace
}  // namespace wendrix::server::testing
