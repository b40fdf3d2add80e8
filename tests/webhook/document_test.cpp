// The payload document: which keys each event writes, the copies and fills by type, the JSON
// text itself (escapes, bad UTF-8, numbers, indentation), the log tail and the samples.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "webhook/event.h"
#include "webhook/json.h"
#include "webhook/openapi.h"

namespace wendrix::webhook {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

// Round-trips the event through its JSON text. A failed encode is reported and then yields an
// empty object, so the caller's checks still run. Indexing a missing key here gives null and also
// adds the key, so test absence with contains before indexing.
Json docOf(const Event& ev) {
  auto text = Encode(ev.Document());
  EXPECT_TRUE(text) << text.error().Text();
  return Json::parse(text ? *text : "{}");
}

// Keys come in written order because Json is ordered_json; the default json type would sort them
// and hide a change of order.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(Document, KeysByEventType) {
  Event push;
  push.Type = "push";
  push.Project = "rix/app";
  push.Branch = "main";
  push.Ref = "refs/heads/main";
  push.After = "abc";
  push.Commits = {CommitInfo{"abc", "m", "a", "t", "u", {}, "d"}};
  Json p = docOf(push);
  // Checks order as well as presence. A field left unset, such as the "before" that the push
  // sample carries, gets no key.
  EXPECT_THAT(keysOf(p), ElementsAre("object_kind", "type", "event_name", "project", "branch",
                                     "ref", "after", "commits"));
  EXPECT_EQ(p["commits"][0]["files"], Json::array());

  Event nothing;
  nothing.Type = "push";
  EXPECT_EQ(docOf(nothing)["commits"], Json::array());
  EXPECT_EQ(docOf(nothing)["project"], "");  // Written even when empty.

  Event ok;
  ok.Type = "pipeline_success";
  // The type alone brings the jobs key: neither a pipeline nor a job was set.
  Json pj = docOf(ok);
  EXPECT_EQ(pj["object_kind"], "pipeline");
  EXPECT_EQ(pj["jobs"], Json::array());
  EXPECT_FALSE(pj.contains("commits"));

  Event rel;
  rel.Type = "release_published";
  rel.Release = ReleaseInfo{"v1", "One", "abc", {}};
  rel.Commits = {CommitInfo{}};  // Carried, but only a push writes commits.
  Json r = docOf(rel);
  EXPECT_EQ(r["object_kind"], "release");
  EXPECT_EQ(r["release"]["assets"], Json::array());
  EXPECT_FALSE(r.contains("jobs"));
  EXPECT_FALSE(r.contains("commits"));

  Event odd;
  odd.Type = "issue_opened";  // A specific name is no type of its own.
  // The kind is not simply the text before the underscore: pipeline_success gives "pipeline", but
  // this type passes through unchanged to both keys.
  EXPECT_EQ(docOf(odd)["object_kind"], "issue_opened");
  EXPECT_EQ(docOf(odd)["event_name"], "issue_opened");
}

TEST(Document, IssuesAndMergeRequests) {
  Event is;
  is.Type = "issue";
  is.Actor = "noor";
  is.URL = "https://x/issues/12";
  is.Comment = "me too";
  IssueInfo info;
  info.ID = 12;
  info.Action = "commented";
  is.Issue = info;
  Json j = docOf(is);
  EXPECT_EQ(j["event_name"], "issue_comment");
  // No separate number was set, so the ID fills it.
  EXPECT_EQ(j["issue"]["number"], 12);
  EXPECT_EQ(j["issue"]["assignees"], Json::array());
  EXPECT_FALSE(j["issue"].contains("url"));
  EXPECT_EQ(j["comment"], "me too");
  // The note takes its author and url from the event's Actor and URL; the issue itself has no url,
  // as checked above.
  EXPECT_EQ(j["note"], Json::parse(R"({"body":"me too","noteable_type":"Issue","noteable_id":12,
                                       "author":"noor","url":"https://x/issues/12"})"));
  // Comment is still set on the event; the action alone now keeps "comment" and "note" out and
  // turns the name back to "issue".
  is.Issue->Action = "labeled";
  Json labeled = docOf(is);
  EXPECT_EQ(labeled["event_name"], "issue");
  EXPECT_FALSE(labeled.contains("comment"));
  EXPECT_FALSE(labeled.contains("note"));

  Event mr;
  mr.Type = "merge_request";
  mr.Comment = "looks good";
  MRInfo m;
  m.ID = 4;
  m.Action = "merged";
  m.Commits = {CommitInfo{}};
  mr.MergeRequest = m;
  Json merged = docOf(mr);
  EXPECT_EQ(merged["event_name"], "merge_request");
  EXPECT_EQ(merged["merge_request"]["number"], 4);
  EXPECT_EQ(merged["merge_request"]["commits"][0]["files"], Json::array());
  EXPECT_EQ(merged["merge_request"]["diff_stats"]["files"], Json::array());
  EXPECT_FALSE(merged.contains("comment"));
  EXPECT_FALSE(merged.contains("note"));
  mr.MergeRequest->Action = "commented";
  // Number and ID now differ, to tell their uses apart: "number" prefers Number (7) and falls back
  // to the ID (4) as above, while "noteable_id" stays 4.
  mr.MergeRequest->Number = 7;
  // The event's own URL is empty here, so the note falls back to the merge request's.
  mr.MergeRequest->URL = "https://x/mr/4";
  Json commented = docOf(mr);
  EXPECT_EQ(commented["event_name"], "merge_request_comment");
  EXPECT_EQ(commented["merge_request"]["number"], 7);
  EXPECT_EQ(commented["note"]["noteable_type"], "MergeRequest");
  EXPECT_EQ(commented["note"]["noteable_id"], 4);
  EXPECT_EQ(commented["note"]["url"], "https://x/mr/4");
}

TEST(Document, OptionalKeysOfTheRecords) {
  Event ev;
  ev.Type = "pipeline_failure";
  ev.Pipeline = PipelineInfo{26, "failed", "refs/heads/main", "abc", "m", "rix", 8.0, ""};
  JobInfo job;
  job.Name = "test";
  job.FailureReason = "script_failure";
  ev.Jobs = {job};
  std::string text = *Encode(ev.Document());
  // The closing brace is part of the pattern: it shows that duration ends the pipeline object and
  // no url follows.
  EXPECT_THAT(text, HasSubstr(R"("duration":8})"));
  // The opening quote keeps this from matching a key such as "log_url".
  EXPECT_THAT(text, Not(HasSubstr(R"("url")")));
  EXPECT_THAT(text, HasSubstr(R"("log_truncated":false,"failure_reason":"script_failure"})"));
  EXPECT_THAT(text, Not(HasSubstr("cancel_reason")));

  MRInfo m;
  // Zero line numbers, a zero parent and an empty path count as unset in the first comment and
  // lose their keys; the second sets all four.
  m.Comments = {CommentInfo{1, "a", "b", "c", "", 0, 0, 0},
                CommentInfo{2, "a", "b", "c", "x.go", 3, 4, 1}};
  m.DiffStats.Files = {FileChange{"a", "renamed", "b", 0, 0, true}};
  Event mr;
  mr.Type = "merge_request";
  mr.MergeRequest = m;
  Json j = docOf(mr);
  EXPECT_THAT(keysOf(j["merge_request"]["comments"][0]),
              ElementsAre("id", "author", "body", "created_at"));
  EXPECT_THAT(keysOf(j["merge_request"]["comments"][1]),
              ElementsAre("id", "author", "body", "created_at", "file_path", "line_start",
                          "line_end", "parent_id"));
  // Unlike a comment's line numbers, zero additions and deletions are written.
  EXPECT_EQ(j["merge_request"]["diff_stats"]["files"][0],
            Json::parse(R"({"path":"a","status":"renamed","previous_path":"b","additions":0,
                            "deletions":0,"binary":true})"));
}

TEST(JSON, EscapesAndNumbers) {
  struct Case {
    std::string in, want;
  };
  const Case kCases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<b> & </b>", R"("\u003cb\u003e \u0026 \u003c/b\u003e")"},
      {"line\nfeed\ttab\r\x01", R"("line\nfeed\ttab\r\u0001")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xff\xfe ok", "\"caf\xc3\xa9 \\ufffd\\ufffd ok\""},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
  };
  for (const auto& c : kCases) EXPECT_EQ(JSONString(c.in), c.want) << c.in;
  // Numbers take the shortest digits that read back to the same double. The exponent form starts
  // at 1e21 and below 1e-6: 1e20 and 0.000001 are written out, and 1e-7 has no padded exponent.
  EXPECT_EQ(FormatFloat(8.0), "8");
  EXPECT_EQ(FormatFloat(12.4), "12.4");
  EXPECT_EQ(FormatFloat(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(FormatFloat(0), "0");
  EXPECT_EQ(FormatFloat(1e21), "1e+21");
  EXPECT_EQ(FormatFloat(1e20), "100000000000000000000");
  EXPECT_EQ(FormatFloat(1e-7), "1e-7");
  EXPECT_EQ(FormatFloat(0.000001), "0.000001");

  Event ev;
  ev.Type = "pipeline_success";
  ev.Pipeline = PipelineInfo{};
  // JSON has no NaN, so encoding must fail rather than write an unreadable document.
  ev.Pipeline->Duration = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(Encode(ev.Document()));
}

TEST(JSON, IndentedLikeTheSamples) {
  Event ev;
  ev.Type = "release_published";
  ev.Release = ReleaseInfo{"v1", "One", "abc", {}};
  auto text = Encode(ev.Document(), Indent::kTwoSpaces);
  ASSERT_TRUE(text);
  // Compared as text, since parsing would lose the layout: two spaces a level, an empty array kept
  // on one line, no final line feed.
  EXPECT_EQ(*text,
            "{\n"
            "  \"object_kind\": \"release\",\n"
            "  \"type\": \"release_published\",\n"
            "  \"event_name\": \"release_published\",\n"
            "  \"project\": \"\",\n"
            "  \"release\": {\n"
            "    \"tag\": \"v1\",\n"
            "    \"name\": \"One\",\n"
            "    \"commit\": \"abc\",\n"
            "    \"assets\": []\n"
            "  }\n"
            "}");
}

std::string lines(int n, bool final_newline) {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    s += "line " + std::to_string(i);
    if (i < n || final_newline) s += "\n";
  }
  return s;
}

TEST(TailLog, LinesBytesAndSecrets) {
  EXPECT_EQ(TailLog("", {}).Text, "");
  EXPECT_FALSE(TailLog("", {"whatever-secret"}).Truncated);

  // 200 lines with a final line feed are 201 pieces: the first line goes.
  Tail t = TailLog(lines(200, true), {});
  EXPECT_TRUE(t.Truncated);
  EXPECT_EQ(t.Text, lines(200, true).substr(std::string("line 1\n").size()));
  // Exactly 200 pieces, the most that is kept, so nothing is cut.
  Tail whole = TailLog(lines(200, false), {});
  EXPECT_FALSE(whole.Truncated);
  EXPECT_EQ(whole.Text, lines(200, false));

  // One long line: the last 65536 bytes, starting on a character boundary.
  std::string line = std::string(70000 - 65536 - 1, 'a') + "\xe2\x82\xac" + std::string(65534, 'b');
  // The three-byte character starts at offset 4463 and the last 65536 bytes at 4464, inside it.
  // Its two leftover bytes are dropped too, which leaves the 65534 b's.
  ASSERT_EQ(line.size(), 70000u);
  Tail cut = TailLog(line, {});
  EXPECT_TRUE(cut.Truncated);
  EXPECT_EQ(cut.Text, std::string(65534, 'b'));
  // The last 4 bytes are two continuation bytes and "ab"; the first two are skipped. The literal
  // is split because "ab" would otherwise be read as more hex digits of \xac.
  EXPECT_EQ(cutUTF8Tail("\xe2\x82\xac"
                        "ab",
                        4),
            "ab");
  EXPECT_EQ(cutUTF8Tail("x\xe2\x82\xac", 3), "\xe2\x82\xac");
  // Both bytes belong to a cut character, so nothing remains: the result may be shorter than the
  // limit.
  EXPECT_EQ(cutUTF8Tail("x\xe2\x82\xac", 2), "");

  // A seven-character secret stays readable, an eight-character one is masked. Where one secret
  // begins another, the longer must be replaced first, or "[MASKED]-longer" would remain.
  Tail masked = TailLog("token 1234567 and 12345678 and abcdefghij-longer\n",
                        {"1234567", "12345678", "abcdefghij", "abcdefghij-longer", "         "});
  EXPECT_EQ(masked.Text, "token 1234567 and [MASKED] and [MASKED]\n");
  EXPECT_FALSE(masked.Truncated);
}

TEST(Example, TheFourSamplesAndTheIssue) {
  std::string text = Example();
  std::vector<Json> docs;
  std::size_t from = 0;
  // The samples are separated by a blank line, which the indented JSON itself does not contain.
  // For the last one sep is npos, and substr clips the huge count to the end of the text.
  for (;;) {
    std::size_t sep = text.find("\n\n", from);
    docs.push_back(Json::parse(text.substr(from, sep - from)));
    if (sep == std::string::npos) break;
    from = sep + 2;
  }
  // Fatal, because the checks below index up to docs[3].
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0]["type"], "pipeline_failure");
  EXPECT_EQ(docs[0]["pipeline"]["duration"], 12.4);
  EXPECT_EQ(docs[0]["jobs"][0]["log"], "go: token [MASKED]\nFAIL");
  EXPECT_TRUE(docs[0]["jobs"][0].contains("log_url"));
  EXPECT_FALSE(docs[0]["jobs"][1].contains("log_url"));
  EXPECT_EQ(docs[1]["type"], "push");
  EXPECT_EQ(docs[1]["before"], std::string(40, '0'));
  EXPECT_EQ(docs[1]["commits"][0]["files"][0]["path"], "README.md");
  EXPECT_EQ(docs[2]["merge_request"]["number"], 4);
  EXPECT_EQ(docs[2]["merge_request"]["comments"], Json::array());
  EXPECT_EQ(docs[3]["release"]["assets"][0]["size"], 8123456);
  // Searched in the text, because a parsed 8 and 8.0 compare equal.
  EXPECT_THAT(text, HasSubstr("\"duration\": 8,"));
  EXPECT_NE(text.back(), '\n');

  Json issue = Json::parse(IssueExample());
  EXPECT_EQ(issue["object_kind"], "issue");
  // An event typed "issue_opened" would repeat that name as its object_kind, as the first test
  // shows; here the kind stays "issue".
  EXPECT_EQ(issue["event_name"], "issue_opened");
  EXPECT_EQ(issue["issue"]["number"], 12);
  EXPECT_EQ(issue["issue"]["due_date"], "2026-11-01");
  EXPECT_EQ(issue["issue"]["confidential"], false);
}

}  // namespace
}  // namespace wendrix::webhook
