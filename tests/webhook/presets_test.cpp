// Receiver presets: what each stores, in which order its fields are checked, and how a stored
// template later expands.
#include "webhook/presets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testutil.h"
#include "webhook/template.h"

namespace wendrix::webhook {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using wendrix::testing::KeyOf;

// The first address, Telegram's base, ends in a slash and the second, ntfy's fallback server, does
// not; the URLs expected below have a single slash after either host.
const PresetSettings kSettings{"https://bots.example/", "https://push.example"};

// Gives the error's key, so these tests don't depend on its wording. With two bad fields in the
// input, the key also tells which one Prepare checks first.
std::string failure(std::string_view preset, const Input& in) {
  auto p = Prepare(preset, in, kSettings);
  return p ? "ok" : KeyOf(p.error());
}

TEST(Prepare, MessagePresets) {
  Input in;
  // The blanks around the URL are cut off, while the placeholder is stored as written; it is
  // filled in only when a delivery expands the template.
  in.URL = "  https://chat.example/hook/{{secret.PATH}}  ";
  auto slack = Prepare("slack", in, kSettings);
  ASSERT_TRUE(slack);
  EXPECT_EQ(slack->Method, "POST");
  EXPECT_EQ(slack->URLTemplate, "https://chat.example/hook/{{secret.PATH}}");
  EXPECT_THAT(slack->Headers, ElementsAre(Pair("Content-Type", "application/json")));
  // The placeholder stands without quotes because the _json form brings its own: the summary hi
  // becomes {"text":"hi"}. Quotes around it here would break the JSON.
  EXPECT_EQ(slack->BodyTemplate, R"({"text":{{event.summary_json}}})");
  EXPECT_EQ(Prepare("googlechat", in, kSettings)->BodyTemplate, slack->BodyTemplate);
  EXPECT_EQ(Prepare("rocketchat", in, kSettings)->BodyTemplate, slack->BodyTemplate);
  // An empty template is a valid result: RenderBody then sends the event's whole document.
  EXPECT_EQ(Prepare("generic", in, kSettings)->BodyTemplate, "");
  EXPECT_EQ(Prepare("teams", in, kSettings)->BodyTemplate,
            R"({"@type":"MessageCard","@context":"https://schema.org/extensions",)"
            R"("summary":{{event.summary_json}},"text":{{event.summary_json}}})");
  EXPECT_EQ(Prepare("discord", in, kSettings)->BodyTemplate,
            R"({"content":{{event.summary_json}}})");
  // From here on one Input gathers more and more display fields. The bodies below show that a
  // preset writes only its own and leaves out unset ones: mattermost ignores Avatar, and
  // rocketchat ignores Avatar, Username and Icon.
  in.Avatar = "https://img.example/a.png";
  EXPECT_EQ(Prepare("discord", in, kSettings)->BodyTemplate,
            R"({"content":{{event.summary_json}},"avatar_url":"https://img.example/a.png"})");
  in.Username = " Bot \"W\" ";  // Display fields go in as typed.
  in.Icon = "i";
  EXPECT_EQ(Prepare("mattermost", in, kSettings)->BodyTemplate,
            R"({"text":{{event.summary_json}},"username":" Bot \"W\" ","icon_url":"i"})");
  in.Alias = "<ci>";
  EXPECT_EQ(Prepare("rocketchat", in, kSettings)->BodyTemplate,
            R"({"text":{{event.summary_json}},"alias":"\u003cci\u003e"})");
}

TEST(Prepare, URLsAndNames) {
  // Preset ids are matched with their letter case, so "Slack" is unknown though "slack" exists.
  EXPECT_EQ(failure("Slack", Input{.URL = "https://x/"}), "err.preset");
  // Refused in turn: empty, only blanks, user and password, another scheme, no host, no scheme,
  // and a placeholder in the host. The URL accepted below shows the limits: the scheme may be in
  // capitals, a port is fine, and a placeholder may stand in the query.
  for (const char* url : {"", "   ", "https://user:pw@x/", "ftp://x/", "https:///path", "x/y",
                          "https://{{secret.HOST}}/"}) {
    EXPECT_EQ(failure("generic", Input{.URL = url}), "err.whURL") << url;
  }
  EXPECT_EQ(failure("generic", Input{.URL = "HTTP://x.example:8080/a?b={{event.type}}"}), "ok");
  EXPECT_THAT(PresetIDs(), ElementsAre("custom", "generic", "discord", "slack", "teams",
                                       "mattermost", "rocketchat", "telegram", "matrix",
                                       "googlechat", "ntfy", "gotify", "grok"));
}

TEST(Prepare, Telegram) {
  // Token is the name of a stored secret, not its value: the name is trimmed and wrapped into
  // {{secret.BOT_TOKEN}}. The chat is trimmed too and stays a JSON string even when it looks like
  // a number.
  auto t = Prepare("telegram", Input{.Token = " BOT_TOKEN ", .Chat = "  -100123 "}, kSettings);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->URLTemplate, "https://bots.example/bot{{secret.BOT_TOKEN}}/sendMessage");
  EXPECT_EQ(t->BodyTemplate, R"({"chat_id":"-100123","text":{{event.summary_json}}})");
  // The token name is checked before the chat.
  EXPECT_EQ(failure("telegram", Input{.Token = "BOT TOKEN", .Chat = ""}), "err.secretForm");
  // An empty name and a malformed one are different errors, err.secretLen and err.secretForm.
  EXPECT_EQ(failure("telegram", Input{.Token = "", .Chat = "1"}), "err.secretLen");
  EXPECT_EQ(failure("telegram", Input{.Token = "T", .Chat = "  "}), "err.whChat");
  // Trimming helps only at the ends; a line break inside the chat is refused.
  EXPECT_EQ(failure("telegram", Input{.Token = "T", .Chat = "1\n2"}), "err.whChat");
}

TEST(Prepare, Matrix) {
  Input in{.Token = "MX", .Homeserver = "https://hs.example/", .Room = "!abc:hs"};
  auto m = Prepare("matrix", in, kSettings);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Method, "PUT");
  // The room is percent-encoded ("!" to %21, ":" to %3A) so that it stays one path segment. The
  // last segment is Matrix's transaction id, by which a homeserver recognizes a repeated request,
  // so it is built from fields of the event.
  EXPECT_EQ(m->URLTemplate,
            "https://hs.example/_matrix/client/v3/rooms/%21abc%3Ahs/send/m.room.message/"
            "wendrix-{{event.type}}-{{event.commit}}-{{event.pipeline_id}}-{{event.release_tag}}");
  EXPECT_THAT(m->Headers, ElementsAre(Pair("Authorization", "Bearer {{secret.MX}}"),
                                      Pair("Content-Type", "application/json")));
  EXPECT_EQ(m->BodyTemplate, R"({"msgtype":"m.text","body":{{event.summary_json}}})");
  // An issue event has no commit, pipeline or release tag. These three expand to nothing and leave
  // only their dashes, hence "wendrix-issue---". No secrets are needed, since the token is in a
  // header and not in the URL.
  Event ev;
  ev.Type = "issue";
  EXPECT_THAT(*Expand(m->URLTemplate, {}, ev), ::testing::EndsWith("/wendrix-issue---"));
  in.Room = "!a b:hs";
  EXPECT_EQ(failure("matrix", in), "err.whRoom");
  // The room is made valid again first, so that the next failure can come only from the homeserver
  // without a scheme.
  in.Room = "!a:hs";
  in.Homeserver = "hs.example";
  EXPECT_EQ(failure("matrix", in), "err.whURL");
}

TEST(Prepare, NtfyAndGotify) {
  // A blank server falls back to the one in kSettings, and the topic loses its blanks and then its
  // outer slashes. Without a token there is no Authorization header.
  auto n = Prepare("ntfy", Input{.Server = "  ", .Topic = " /alerts/ "}, kSettings);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(n->URLTemplate, "https://push.example/alerts");
  EXPECT_THAT(n->Headers, ElementsAre(Pair("Content-Type", "text/plain")));
  EXPECT_EQ(n->BodyTemplate, "{{event.summary}}");
  // All slashes at the end of the server go, while the one inside the topic stays.
  auto own = Prepare("ntfy", Input{.Token = "NT", .Server = "https://n.example//", .Topic = "a/b"},
                     kSettings);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->URLTemplate, "https://n.example/a/b");
  EXPECT_EQ(own->Headers["Authorization"], "Bearer {{secret.NT}}");
  // "?" and "#" would end the path of the URL, and "//" is empty once its slashes are cut off.
  for (const char* topic : {"a?b", "a#b", "a b", "//", ""})
    EXPECT_EQ(failure("ntfy", Input{.Topic = topic}), "err.whTopic") << topic;

  auto g = Prepare("gotify", Input{.Token = "GK", .Server = "https://g.example/"}, kSettings);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->URLTemplate, "https://g.example/message");
  EXPECT_THAT(g->Headers, ElementsAre(Pair("Content-Type", "application/json"),
                                      Pair("X-Gotify-Key", "{{secret.GK}}")));
  EXPECT_EQ(g->BodyTemplate,
            R"({"title":{{event.project_json}},"message":{{event.summary_json}}})");
  // Token and server are both bad, and the server is reported: gotify checks it first, and unlike
  // ntfy has no fallback for a blank one.
  EXPECT_EQ(failure("gotify", Input{.Token = "", .Server = " "}), "err.whServer");
}

TEST(Prepare, GrokAndCustom) {
  auto g = Prepare("grok", Input{.URL = "https://ai.example/v1", .Token = "GROK"}, kSettings);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Headers["Authorization"], "Bearer {{secret.GROK}}");
  EXPECT_EQ(g->BodyTemplate, "");
  // ntfy works without a token, grok does not.
  EXPECT_EQ(failure("grok", Input{.URL = "https://ai.example/v1"}), "err.secretLen");

  // Headers are one per line: empty lines are skipped, and blanks and a carriage return at the
  // ends are cut off. Names that differ only in letter case stay two entries, and in byte order
  // capitals come first: Content-Type, X-One, content-type.
  Input c{.URL = "https://c.example/x",
          .Method = " patch ",
          .ContentType = "",
          .Headers = "\n X-One: 1 \r\n\nContent-Type: text/plain\ncontent-type: a/b\n",
          .Body = " {{event.type}} "};
  auto p = Prepare("custom", c, kSettings);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Method, "PATCH");
  EXPECT_THAT(p->Headers, ElementsAre(Pair("Content-Type", "text/plain"), Pair("X-One", "1"),
                                      Pair("content-type", "a/b")));
  // The method is trimmed and put in capitals, but the body keeps its outer blanks.
  EXPECT_EQ(p->BodyTemplate, " {{event.type}} ");
  c.Method = "";
  EXPECT_EQ(Prepare("custom", c, kSettings)->Method, "POST");
  c.Method = "DELETE";
  EXPECT_EQ(failure("custom", c), "err.whMethod");
  // Replaces the refused DELETE, so that the failures below come from the headers.
  c.Method = "GET";
  // The last case has its carriage return inside the value, where trimming doesn't reach it.
  for (const char* lines : {"no colon", ": empty name", "Bad Name: x", "X: a\rb"}) {
    c.Headers = lines;
    EXPECT_EQ(failure("custom", c), "err.header") << lines;
  }
  c.Headers = "";
  // The content type becomes a header and is held to the same rule: its line break would otherwise
  // start a second header.
  c.ContentType = "text/plain\r\nX-Injected: 1";
  EXPECT_EQ(failure("custom", c), "err.header");
}

}  // namespace
}  // namespace wendrix::webhook
