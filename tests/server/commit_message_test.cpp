// A commit message of megabytes, which any pusher can make: every page, answer and document
// that shows it sends at most its bound, says the message was cut and links to the whole
// message, which the message routes send whole. Beside it, the preview descriptions of a file
// page of one long line are bounded as every preview text is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gitrepo/read.h"
#include "push_site.h"
#include "server/webhooks/enrich.h"
#include "store/repos.h"
#include "store/tokens.h"
#include "support/testutil.h"
#include "webhook/event.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The content of the first tag that begins with the text, up to its closing quote.
std::string attribute(const std::string& page, const std::string& start) {
  const std::size_t at = page.find(start);
  if (at == std::string::npos) return "<none>";
  const std::size_t from = at + start.size();
  return page.substr(from, page.find('"', from) - from);
}

class CommitMessagePages : public ::testing::Test {
 protected:
  void SetUp() override {
    push_.Commit({{"README.md", "# site\n"}});
    push_.Send("main");
    // The branch "long": one commit whose first paragraph is 100 KB and whose body is 3 MB; the
    // branch "wide": one commit adding a file of one line of 1 MB.
    while (subject_.size() < (100 << 10)) subject_ += "subject words ";
    subject_ += "end";
    while (body_.size() < (3 << 20)) body_ += "body line " + std::to_string(body_.size()) + "\n";
    body_ += "END-OF-MESSAGE";
    message_ = subject_ + "\n\n" + body_ + "\n";
    std::string line;
    while (line.size() < (1 << 20)) line += "abcdefghij";
    const std::string stream =
        "commit refs/heads/long\ncommitter Ann <ann@example.test> "
        "1700000500 +0000\ndata " +
        std::to_string(message_.size()) + "\n" + message_ +
        "\nfrom refs/heads/main^0\nM 100644 inline note.txt\ndata 5\nnote\n\n"
        "commit refs/heads/wide\ncommitter Ann <ann@example.test> "
        "1700000600 +0000\ndata 10\nwide file\nfrom refs/heads/main^0\n"
        "M 100644 inline wide.txt\ndata " +
        std::to_string(line.size()) + "\n" + line + "\n";
    base::Command import;
    import.argv = {"git", "-C", push_.work_.work(), "fast-import", "--quiet"};
    import.input = stream;
    const base::Output imported = wendrix::testing::RunCommand(import);
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    push_.Send("long");
    push_.Send("wide");
    sha_ = push_.work_.RevParse("long");
    store::RepoChange pub;
    pub.Visibility = "public";
    ASSERT_TRUE(store::ChangeRepo(push_.site_.Store(), Ctx(), push_.repo_.ID, pub));
    auto repo = store::RepoByID(push_.site_.Store(), Ctx(), push_.repo_.ID);
    ASSERT_TRUE(repo);
    push_.repo_ = *repo;
  }

  std::unique_ptr<http::Recorder> get(const std::string& target) {
    return push_.site_.Do("GET", target);
  }

  PushSite push_;
  std::string subject_, body_, message_, sha_;
};

TEST_F(CommitMessagePages, PagesShowTheirBoundWithANoticeAndALinkToTheWhole) {
  const store::MergeRequest mr = push_.Open("long");
  const std::string link = "href=\"/ann/site/-/commit/" + sha_ + "/message\"";
  struct Case {
    std::string name, target;
    std::size_t most;
    std::string notice;
  };
  const Case kCases[] = {
      {"commit page", "/ann/site/-/commit/" + sha_, 256 << 10,
       "This message is longer than shown here."},
      {"commit list", "/ann/site/-/commits?rev=long", 128 << 10,
       "This message is longer than shown here."},
      {"commits tab", "/ann/site/-/merge-requests/" + std::to_string(mr.Number) + "?tab=commits",
       128 << 10, "Whole message"},
      {"compare page", "/ann/site/-/compare?from=main&to=long", 128 << 10, "Whole message"},
  };
  for (const Case& c : kCases) {
    auto w = get(c.target);
    ASSERT_EQ(w->Code(), 200) << c.name;
    EXPECT_LE(w->Body().size(), c.most) << c.name;
    EXPECT_THAT(w->Body(), HasSubstr(c.notice)) << c.name;
    EXPECT_THAT(w->Body(), HasSubstr(link)) << c.name;
    EXPECT_THAT(w->Body(), HasSubstr("subject words subject words")) << c.name;
    EXPECT_THAT(w->Body(), Not(HasSubstr("END-OF-MESSAGE"))) << c.name;
  }
  // An ordinary commit says nothing of the kind.
  auto plain = get("/ann/site/-/commit/" + push_.work_.RevParse("main"));
  ASSERT_EQ(plain->Code(), 200);
  EXPECT_THAT(plain->Body(), Not(HasSubstr("/message\"")));

  auto whole = get("/ann/site/-/commit/" + sha_ + "/message");
  ASSERT_EQ(whole->Code(), 200);
  EXPECT_EQ(whole->Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(whole->Body(), message_);
  EXPECT_EQ(get("/ann/site/-/commit/" + sha_.substr(0, 10) + "/message")->Body(), message_);
  EXPECT_EQ(get("/ann/site/-/commit/" + std::string(40, 'a') + "/message")->Code(), 404);
  EXPECT_EQ(get("/ann/site/-/commit/main/message")->Code(), 404);
  // A tree's or a file's id names no commit, on either road.
  for (const std::string& rev : {sha_ + "^{tree}", sha_ + ":note.txt"}) {
    SCOPED_TRACE(rev);
    const std::string id = push_.work_.RevParse(rev);
    EXPECT_EQ(get("/ann/site/-/commit/" + id + "/message")->Code(), 404);
    EXPECT_EQ(get("/api/v1/projects/ann/site/repository/commits/" + id + "/message")->Code(), 404);
  }
}

TEST_F(CommitMessagePages, AnswersAndDocumentsSayTheyCutAndWhereTheWholeIs) {
  auto one = get("/api/v1/projects/ann/site/repository/commits/" + sha_);
  ASSERT_EQ(one->Code(), 200) << one->Body().substr(0, 200);
  EXPECT_LE(one->Body().size(), std::size_t{128} << 10);
  const nlohmann::json c = nlohmann::json::parse(one->Body());
  EXPECT_EQ(c["message_truncated"], true);
  EXPECT_EQ(c["title"].get<std::string>(),
            subject_.substr(0, c["title"].get<std::string>().size()));
  EXPECT_EQ(c["message"].get<std::string>(),
            body_.substr(0, c["message"].get<std::string>().size()));

  auto list = get("/api/v1/projects/ann/site/repository/commits?ref=long");
  ASSERT_EQ(list->Code(), 200) << list->Body().substr(0, 200);
  EXPECT_LE(list->Body().size(), std::size_t{32} << 10);
  const nlohmann::json rows = nlohmann::json::parse(list->Body());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["message_truncated"], true);
  EXPECT_EQ(rows[1]["message_truncated"], false);
  EXPECT_EQ(rows[1]["title"], "change 1");

  auto whole = get("/api/v1/projects/ann/site/repository/commits/" + sha_ + "/message");
  ASSERT_EQ(whole->Code(), 200);
  EXPECT_EQ(whole->Body(), message_);
  EXPECT_EQ(get("/api/v1/projects/ann/site/repository/commits/" + std::string(40, 'b') + "/message")
                ->Code(),
            404);

  // A push event of the branch: the document carries the commit cut, and says where the whole
  // message is.
  webhook::Event ev;
  ev.Type = "push";
  ev.Ref = "refs/heads/long";
  ev.Before = std::string(40, '0');
  ev.After = sha_;
  fillPushEvent(push_.site_.srv, Ctx(), ev, push_.repo_);
  ASSERT_EQ(ev.Commits.size(), 2u);
  auto doc = webhook::Encode(ev.Document());
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_LE(doc->size(), std::size_t{32} << 10);
  const nlohmann::json d = nlohmann::json::parse(*doc);
  const nlohmann::json& cut = d["commits"][1];
  EXPECT_EQ(cut["sha"], sha_);
  EXPECT_EQ(cut["message_truncated"], true);
  EXPECT_THAT(cut["message_url"].get<std::string>(),
              HasSubstr("/api/v1/projects/ann/site/repository/commits/" + sha_ + "/message"));
  EXPECT_FALSE(d["commits"][0].contains("message_truncated"));
}

// The three preview descriptions of a file of one line of 1 MB and the card's description are
// the clipped preview text, not the page's 10,000 bytes of the line (nor more).
TEST_F(CommitMessagePages, PreviewTextsOfAFileOfOneLongLineAreBounded) {
  auto w = get("/ann/site/-/blob/wide.txt?rev=wide");
  ASSERT_EQ(w->Code(), 200);
  for (const std::string tag :
       {"<meta name=\"description\" content=\"", "<meta property=\"og:description\" content=\"",
        "<meta name=\"twitter:description\" content=\""}) {
    const std::string text = attribute(w->Body(), tag);
    EXPECT_THAT(text, HasSubstr("abcdefghij")) << tag;
    EXPECT_LE(text.size(), 400u) << tag;
  }
  auto card = get("/api/v1/oembed?url=%2Fann%2Fsite%2F-%2Fblob%2Fwide.txt%3Frev%3Dwide");
  ASSERT_EQ(card->Code(), 200) << card->Body().substr(0, 200);
  const nlohmann::json o = nlohmann::json::parse(card->Body());
  EXPECT_LE(o["description"].get<std::string>().size(), 400u);
  // The commit's card: its description from the bounded body, its counts of one file.
  auto commit = get("/api/v1/oembed?url=%2Fann%2Fsite%2F-%2Fcommit%2F" + sha_);
  ASSERT_EQ(commit->Code(), 200);
  const nlohmann::json oc = nlohmann::json::parse(commit->Body());
  EXPECT_LE(oc["description"].get<std::string>().size(), 400u);
  EXPECT_THAT(oc["description"].get<std::string>(), HasSubstr(" \u00b7 1 file"));
  EXPECT_THAT(oc["description"].get<std::string>(), Not(HasSubstr("1 files")));
}

}  // namespace
}  // namespace wendrix::server::testing
