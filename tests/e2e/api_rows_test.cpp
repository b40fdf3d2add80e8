// The account, group, project, repository content and pipeline rows of the JSON API against the
// real wendrix serve, called with curl: a table of cases per family (success, a token without the
// scope class, not found, refusals as JSON) and the paging headers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "gitsite.h"
#include "store/ci/jobs.h"
#include "store/groups.h"
#include "store/members.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// One curl call: method, path, token (empty: none), body (empty: none).
struct Call {
  // The tables fill these fields by position, and as all four are strings a token and a body in
  // each other's place would still compile. The path may carry a query, and escapes in it such as
  // %2F are written by hand in the row.
  std::string method, path, token, body;
};

// One row of a table: the call to make and the answer it must get. Status and body are both
// compared, so a refusal with the right code but another text also fails.
struct Case {
  // Only printed when a row fails. It is a bare pointer, so give it a string literal, which lives
  // as long as the program.
  const char* name;
  Call call;
  int status;
  std::string body;  // Exact, or (with a leading "~") a part of it.
};

// gtest makes a new fixture object for each test, so each has its own site, users and tokens;
// expected bodies holding "id":1 count on that. SetUp does not start the server: a test first adds
// its repositories, keys or configuration and then calls site.Start() itself, before the first
// call().
class APIRows : public ::testing::Test {
 protected:
  // Runs before the body of each test. The order of the User calls matters for root, and the one
  // token made here for bob is part of the count in the paging checks of AccountRows.
  void SetUp() override {
    root = site.User("root");  // The first user is the installation administrator.
    ann = site.User("ann");
    bob = site.User("bob");
    rootToken = site.Token(root);
    annToken = site.Token(ann);
    bobToken = site.Token(bob);
    // A second token of the same user with only the read scope. A 403 for annRead where annToken
    // succeeds therefore comes from the scope and not from ann's role.
    annRead = site.Token(ann, "read_api");
  }

  // Turns a Call into curl arguments and returns code, headers and body without judging them.
  // run() uses it for the tables, and the tests call it directly when they need a value out of the
  // answer, such as an id for the next path.
  CurlAnswer call(const Call& c) {
    // The cookie asks for English, the language in which the refusal texts in the tables are
    // written.
    std::vector<std::string> args = {"-X", c.method, "-b", "wendrix_lang=en"};
    // An empty token sends no header at all, which is how the rows for anonymous visitors are
    // made; an empty header value would be a different request.
    if (!c.token.empty()) args.insert(args.end(), {"-H", "PRIVATE-TOKEN: " + c.token});
    // Without a body neither the content type nor any data is sent, as in the star and play rows.
    // curl reads a --data-binary value that starts with "@" as a file name, so no body in a table
    // may begin with that sign.
    if (!c.body.empty())
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", c.body});
    return Curl(site.URL(c.path), args);
  }

  // The rows run in order against one running server, so a row may count on what an earlier one
  // created, renamed or deleted. Moving or removing a row can break later ones. The checks are
  // EXPECT, so one failing row does not stop the table, but rows that build on it may then fail
  // too.
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      CurlAnswer a = call(c.call);
      EXPECT_EQ(a.code, c.status) << c.name << ": " << a.body;
      // The mark is cut off before the search: "~\"bio\":\"hi\"" looks for "bio":"hi" anywhere in
      // the answer. An empty expected body has no mark, so it demands an empty answer, as the 204
      // rows do.
      if (c.body.starts_with("~")) {
        EXPECT_THAT(a.body, HasSubstr(c.body.substr(1))) << c.name;
      } else {
        EXPECT_EQ(a.body, c.body) << c.name;
      }
    }
  }

  // The full refusal body, with the line end that closes it: msg("not found") gives
  // {"message":"not found"} and a newline. The text is put in as it is, without JSON escaping, so
  // a caller whose message holds quotes passes them already escaped, as in \\\"boss\\\".
  static std::string msg(const std::string& text) { return "{\"message\":\"" + text + "\"}\n"; }

  // Finds a header whatever the letter case the server sends. The name must be given in lower
  // case, because the search runs in a lowered copy. "<absent>" keeps a missing header apart from
  // one that is there with an empty value; the paging checks need that difference.
  static std::string header(const CurlAnswer& a, const std::string& name) {
    const std::string h = base::ToLower(a.headers);
    // The line break in front ties the match to the start of a line, so a longer header name that
    // ends in the same letters does not match. The status line comes first, so even the first
    // header has a line break before it.
    auto at = h.find("\n" + name + ":");
    if (at == std::string::npos) return "<absent>";
    // The 2 counts the line break and the colon. In "\nx-total: 5\r\n" found at 0, the name has 7
    // characters, so the value starts at 9, on the space; Trim then drops the space and the
    // carriage return.
    auto start = at + name.size() + 2;
    // When no line break follows, end is npos and the length becomes very large; substr then stops
    // at the end of the text.
    auto end = h.find('\n', start);
    // The value is cut from the original text, so its own letter case is kept. The offsets come
    // from the lowered copy and fit because both texts have the same length.
    return base::Trim(a.headers.substr(start, end - start));
  }

  // The tests also reach past the API through this object: site.db for roles and job ids, site.Rev
  // for commit ids to compare the answers with.
  GitSite site;
  store::User root, ann, bob;
  std::string rootToken, annToken, bobToken, annRead;
};

// Covers the caller's profile, SSH keys, tokens and the storage setting. The table runs first and
// leaves ann with one key and no new token; the blocks below build on exactly that.
TEST_F(APIRows, AccountRows) {
  // One public and one private repository, so that what an anonymous visitor sees (a count of 1)
  // differs from what ann sees.
  site.Repo(ann, "open", "public");
  site.Repo(ann, "shut", "private");
  const std::string keyPath = site.dir.Sub("k1");
  testing::MakeClientKey(keyPath);
  // The key text is needed for the rows that register it. If the file could not be read, pub is
  // empty and those rows fail with the server's answer instead of the test crashing here.
  const std::string pub = base::Trim(base::ReadFile(keyPath + ".pub").value_or(""));
  site.Start();

  // Several rows work in pairs. " Ann " is sent with spaces and a later row finds "Ann", also
  // after a change that names only the bio. ANN in the path finds ann. The key posted without a
  // name is answered with the empty name but listed as "sleutel", and the same key is then refused
  // for bob, so a key belongs to one user in the whole installation. "bogus " is reported without
  // its space.
  const std::vector<Case> cases = {
      {"the caller in full",
       {"GET", "/api/v1/user", annToken, ""},
       200,
       "~\"instance_admin\":false,\"language\":\"en\""},
      {"a body that is no JSON", {"PUT", "/api/v1/user", annToken, "{"}, 400, msg("invalid json")},
      {"a key of the wrong type",
       {"PUT", "/api/v1/user", annToken, "{\"name\":5}"},
       400,
       msg("invalid json")},
      {"a read token may not change",
       {"PUT", "/api/v1/user", annRead, "{}"},
       403,
       msg("this token does not have the required scope")},
      {"a display name with a line break",
       {"PUT", "/api/v1/user", annToken, "{\"name\":\"a\\nb\"}"},
       400,
       msg("the display name is too long or contains a line break")},
      {"name and bio",
       {"PUT", "/api/v1/user", annToken, "{\"name\":\" Ann \",\"bio\":\"hi\"}"},
       200,
       "~\"bio\":\"hi\""},
      {"an empty bio clears it and keeps the name",
       {"PUT", "/api/v1/user", annToken, "{\"bio\":\"\"}"},
       200,
       "~\"bio\":\"\""},
      {"the name stayed", {"GET", "/api/v1/user", annToken, ""}, 200, "~\"name\":\"Ann\""},
      {"an unknown language stores en",
       {"PUT", "/api/v1/user", annToken, "{\"language\":\"xx\"}"},
       200,
       "~\"language\":\"en\""},
      {"the export", {"GET", "/api/v1/user/export", annToken, ""}, 200, "~\"ssh_keys\""},
      {"a profile without a token",
       {"GET", "/api/v1/users/ANN", "", ""},
       200,
       "~\"counts\":{\"contributions\":0,\"groups\":0,\"repos\":1}"},
      {"an unknown profile", {"GET", "/api/v1/users/nobody", "", ""}, 404, msg("not found")},
      {"the own profile in full",
       {"GET", "/api/v1/users/ann", annToken, ""},
       200,
       "~\"language\":\"en\""},
      {"a key that is no key",
       {"POST", "/api/v1/user/keys", annToken, "{\"name\":\"k\",\"key\":\"ssh-rsa nope\"}"},
       400,
       msg("that is not an OpenSSH public key")},
      {"a key without a name",
       {"POST", "/api/v1/user/keys", annToken, json{{"name", ""}, {"key", pub}}.dump()},
       201,
       "{\"name\":\"\"}\n"},
      {"the same key again",
       {"POST", "/api/v1/user/keys", bobToken, json{{"name", "x"}, {"key", pub}}.dump()},
       400,
       msg("this key is already registered")},
      {"the key is listed as sleutel",
       {"GET", "/api/v1/user/keys", annToken, ""},
       200,
       "~\"name\":\"sleutel\""},
      {"a key id that is no number",
       {"DELETE", "/api/v1/user/keys/x", annToken, ""},
       404,
       msg("not found")},
      {"a token with an unknown scope",
       {"POST", "/api/v1/user/tokens", annToken, "{\"name\":\"t\",\"scopes\":[\"bogus \"]}"},
       400,
       msg("unknown token scope bogus")},
      {"a token without a name",
       {"POST", "/api/v1/user/tokens", annToken, "{}"},
       400,
       msg("give the token a name")},
      {"an expiry without a time",
       {"POST", "/api/v1/user/tokens", annToken, "{\"name\":\"t\",\"expires_at\":\"2030-01-01\"}"},
       400,
       msg("token is expired")},
      {"an expiry in the past",
       {"POST", "/api/v1/user/tokens", annToken,
        "{\"name\":\"t\",\"expires_at\":\"2020-01-01T00:00:00Z\"}"},
       400,
       msg("token is expired")},
      {"a token id that is no number",
       {"DELETE", "/api/v1/user/tokens/abc", annToken, ""},
       404,
       msg("not found")},
      {"storage for a non-administrator",
       {"GET", "/api/v1/admin/storage", annToken, ""},
       403,
       msg("no access")},
      {"storage read",
       {"GET", "/api/v1/admin/storage", rootToken, ""},
       200,
       json{{"path", site.storage()}}.dump() + "\n"},
      {"a relative storage path",
       {"PUT", "/api/v1/admin/storage", rootToken, "{\"path\":\"rel/dir\"}"},
       400,
       msg("path must be absolute")},
      {"the state folder as storage",
       {"PUT", "/api/v1/admin/storage", rootToken, json{{"path", site.state()}}.dump()},
       400,
       msg("Choose the directory for the repositories.")},
  };
  // Every token request in the table is refused, so no token is added, and one key is stored for
  // ann. The counts further down depend on both.
  run(cases);

  // The anonymous profile shows only the public repository, and no private keys.
  CurlAnswer prof = call({"GET", "/api/v1/users/ann", "", ""});
  // The public repository must be there, or the two absences that follow would also hold for an
  // empty or failed answer.
  EXPECT_THAT(prof.body, HasSubstr("\"path\":\"ann/open\""));
  EXPECT_THAT(prof.body, Not(HasSubstr("ann/shut")));
  EXPECT_THAT(prof.body, Not(HasSubstr("instance_admin")));
  // The name is searched with its quotes, so it is the JSON key that must be missing. The table
  // has shown that the same profile does carry it when ann asks for it herself.
  EXPECT_THAT(prof.body, Not(HasSubstr("\"language\"")));
  // The counterpart: the same path with ann's token does list the private repository, so it was
  // hidden above and not simply missing.
  EXPECT_THAT(call({"GET", "/api/v1/users/ann", annToken, ""}).body, HasSubstr("ann/shut"));

  // A token: its text only in the answer that creates it; scopes cleaned and sorted.
  CurlAnswer made = call({"POST", "/api/v1/user/tokens", annToken,
                          "{\"name\":\"ci\",\"scopes\":[\" write_repository\",\"api\",\"api\"]}"});
  // ASSERT and not EXPECT, since everything below reads fields from this answer.
  ASSERT_EQ(made.code, 201) << made.body;
  json t = json::parse(made.body);
  // Three entries were sent: " write_repository", "api" and "api". Trimming, dropping the double
  // and sorting leave two, in this order.
  EXPECT_EQ(t["scopes"], json({"api", "write_repository"}));
  EXPECT_TRUE(t["expires_at"].is_null());
  EXPECT_TRUE(t["last_used_at"].is_null());
  // The first ten characters of the token are kept as its prefix, so a list can tell tokens apart
  // without giving the secret text.
  EXPECT_EQ(t["token"].get<std::string>().substr(0, 10), t["prefix"].get<std::string>());
  // The large page makes sure that the new token is on it. Otherwise its text could be missing
  // merely because the token stood on a later page; the check on the name "ci" confirms that it is
  // listed.
  CurlAnswer listed = call({"GET", "/api/v1/user/tokens?per_page=100", annToken, ""});
  EXPECT_THAT(listed.body, Not(HasSubstr(t["token"].get<std::string>())));
  EXPECT_THAT(listed.body, HasSubstr("\"name\":\"ci\""));
  const std::string id = std::to_string(t["id"].get<std::int64_t>());
  // Another user's token is answered as not found, not as forbidden, so the answer does not tell
  // bob that the id exists. The token must survive this call, because ann's delete of the same id
  // has to give 204.
  EXPECT_EQ(call({"DELETE", "/api/v1/user/tokens/" + id, bobToken, ""}).code, 404);
  CurlAnswer gone = call({"DELETE", "/api/v1/user/tokens/" + id, annToken, ""});
  EXPECT_EQ(gone.code, 204);
  EXPECT_EQ(gone.body, "");
  // The deleted token is used once more as a login and must be refused with 401, which shows that
  // the delete ended the access and did not just shorten the list.
  EXPECT_EQ(call({"GET", "/api/v1/user", t["token"].get<std::string>(), ""}).code, 401);

  // Paging: bob has one token; four more make five, and page 3 of 2 holds the fifth alone.
  for (int i = 0; i < 4; ++i) {
    // These bodies carry a name and no scopes or expiry, so they also show that the name alone is
    // enough. ASSERT stops the test here, as the page sums below are meaningless with fewer
    // tokens.
    ASSERT_EQ(
        call({"POST", "/api/v1/user/tokens", bobToken, "{\"name\":\"t" + std::to_string(i) + "\"}"})
            .code,
        201);
  }
  // Five tokens at two a page are 2, 2 and 1, so page 3 is the last one and is not full.
  CurlAnswer page = call({"GET", "/api/v1/user/tokens?page=3&per_page=2", bobToken, ""});
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(json::parse(page.body).size(), 1u) << page.body;
  EXPECT_EQ(header(page, "x-total"), "5");
  // On the last page the header is sent with an empty value. If it were left out, header() would
  // return "<absent>" and this check would fail.
  EXPECT_EQ(header(page, "x-next-page"), "");
  // A page beyond the end is an empty array, not an error.
  EXPECT_EQ(json::parse(call({"GET", "/api/v1/user/tokens?page=9", bobToken, ""}).body),
            json::array());

  // A key removed by its owner only.
  json keys = json::parse(call({"GET", "/api/v1/user/keys", annToken, ""}).body);
  // The one key is the one the table registered for ann; bob's attempt with the same key was
  // refused.
  ASSERT_EQ(keys.size(), 1u);
  const std::string kid = std::to_string(keys[0]["id"].get<std::int64_t>());
  // As with tokens, a key of somebody else is not found. ann's call on the next line would not
  // give 204 if this one had removed it.
  EXPECT_EQ(call({"DELETE", "/api/v1/user/keys/" + kid, bobToken, ""}).code, 404);
  EXPECT_EQ(call({"DELETE", "/api/v1/user/keys/" + kid, annToken, ""}).code, 204);
  EXPECT_EQ(call({"GET", "/api/v1/user/keys", annToken, ""}).body, "[]\n");

  // Choosing the storage path in use again: not moved (or refused for lack of disk space).
  CurlAnswer same =
      call({"PUT", "/api/v1/admin/storage", rootToken, json{{"path", site.storage()}}.dump()});
  // Which branch is taken depends on the free disk space of the machine that runs the test, so
  // both answers are accepted, each with its own text.
  if (same.code == 200) {
    EXPECT_THAT(same.body, HasSubstr("\"moved\":false"));
  } else {
    EXPECT_EQ(same.code, 400);
    EXPECT_THAT(same.body, HasSubstr("not enough free space"));
  }
}

// An RGBA PNG of w by h pixels, all zero: a small file that decodes to w x h x 4 bytes.
std::string zeroPNG(std::uint32_t w, std::uint32_t h) {
  // PNG writes its numbers with the highest byte first: 4800 is 0x12C0 and becomes the bytes 00 00
  // 12 C0. The casts are needed because a braced list does not accept a narrowing conversion to
  // char.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // A PNG chunk is length, type, data and checksum. The length counts the data alone, while the
  // checksum covers type and data, which is why the two are joined first. IHDR below has 4 + 4 + 5
  // = 13 bytes of data; IEND has none and gets length 0.
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string body = type + data;
    auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
    return be32(static_cast<std::uint32_t>(data.size())) + body +
           be32(static_cast<std::uint32_t>(crc));
  };
  // For 4800 x 4800 a row is 4800 * 4 + 1 = 19,201 bytes and the whole 92,164,800, about 88 MB.
  // The cast comes before the multiplications so that they are done in size_t and do not wrap at
  // 32 bits. Filter byte 0 means that the row is stored unfiltered.
  const std::string raw((static_cast<std::size_t>(w) * 4 + 1) * h, '\0');  // Filter byte, pixels.
  // compress2 reads size as the room it has and writes back the length it used, so size starts at
  // the worst case for this input.
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  // EXPECT, because gtest's ASSERT macros return without a value and cannot stand in a function
  // that returns a string.
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                      reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9),
            Z_OK);
  // Cuts off the unused end. Without it the IDAT chunk would carry the zero bytes that follow the
  // compressed data.
  packed.resize(size);
  // The lengths 8 and 5 are given by hand. The five bytes after width and height contain zeros,
  // and without a length the string would end at the first of them. They stand for 8 bits a
  // channel, RGBA, and the standard compression, filter and no interlacing.
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x06\0\0\0", 5)) +
         chunk("IDAT", packed) + chunk("IEND", "");
}

// Four roles around one group: ann owns it, bob becomes maintainer, cy developer, and dee stays a
// stranger. The tables share their state from start to end: the group and its two projects made
// early on are changed, listed, given logos and handed over further down.
TEST_F(APIRows, GroupAndProjectRows) {
  const store::User cy = site.User("cy");
  const std::string cyToken = site.Token(cy);
  const store::User dee = site.User("dee");
  const std::string deeToken = site.Token(dee);
  site.Start();
  // Writes the role straight to the database while the server runs. The group must exist by then,
  // so call it after the row that creates it. An ASSERT in here leaves only the lambda, not the
  // test, so a failure shows up again in the rows that need the role.
  auto member = [&](const std::string& group, const std::string& name, const std::string& role) {
    auto g = store::GroupByPath(*site.db, Ctx(), group);
    ASSERT_TRUE(g);
    ASSERT_TRUE(store::SetMember(*site.db, Ctx(), store::ScopeKind::kGroup, g->ID, name, role));
  };

  // Runs before anybody but ann has a role in the group, because bob is the stranger here. He gets
  // 404 and not 403, the same answer as for a group that does not exist. The row with bob's name
  // shows that users and groups share one set of paths.
  run({
      {"a group",
       {"POST", "/api/v1/groups", annToken, "{\"name\":\"Team\",\"description\":\"d\"}"},
       201,
       "{\"default_role\":\"developer\",\"description\":\"d\",\"id\":1,\"name\":\"Team\","
       "\"path\":\"team\",\"visibility\":\"private\"}\n"},
      {"a read token may not create",
       {"POST", "/api/v1/groups", annRead, "{\"name\":\"x\"}"},
       403,
       msg("this token does not have the required scope")},
      {"an unknown default role",
       {"POST", "/api/v1/groups", annToken, "{\"name\":\"other\",\"default_role\":\"boss\"}"},
       400,
       msg("unknown role \\\"boss\\\"")},
      {"a user's name",
       {"POST", "/api/v1/groups", annToken, "{\"name\":\"bob\"}"},
       400,
       msg("path bob is already a user")},
      {"a private group to a stranger",
       {"GET", "/api/v1/groups/team", bobToken, ""},
       404,
       msg("not found")},
      {"no such group", {"GET", "/api/v1/groups/none", annToken, ""}, 404, msg("not found")},
      {"the group to its owner",
       {"GET", "/api/v1/groups/team", annToken, ""},
       200,
       "~\"path\":\"team\""},
  });
  // Only now, since the table above needed bob without a role.
  member("team", "bob", "maintainer");
  member("team", "cy", "developer");
  // Leaving a field out means different things: a group change with only default_role empties the
  // description "d", while an empty project change keeps the visibility. Rows that are refused are
  // followed by reads showing that nothing was stored, such as ci_paused after an unknown branch
  // in the same body. 2^63 - 1 still fits 64 bits and reaches the range check; 2^63 does not and
  // is "invalid json". The confirmation " Team " is accepted despite its spaces, so that delete
  // gets as far as the count of repositories.
  run({
      {"a developer may not change the group",
       {"PUT", "/api/v1/groups/team", cyToken, "{\"visibility\":\"public\"}"},
       403,
       msg("no access")},
      {"only a default role clears the rest",
       {"PUT", "/api/v1/groups/team", annToken, "{\"default_role\":\"reporter\"}"},
       200,
       "{\"default_role\":\"reporter\",\"description\":\"\",\"id\":1,\"name\":\"Team\","
       "\"path\":\"team\",\"visibility\":\"private\"}\n"},
      {"the member's groups", {"GET", "/api/v1/groups", cyToken, ""}, 200, "~\"path\":\"team\""},
      {"a visibility in capitals is refused",
       {"POST", "/api/v1/projects", annToken,
        "{\"name\":\"Web\",\"group\":\"team\",\"visibility\":\"PUBLIC\","
        "\"initialize_with_readme\":true}"},
       400,
       msg("visibility must be public or private")},
      {"a project in the group",
       {"POST", "/api/v1/projects", annToken,
        "{\"name\":\"Web\",\"group\":\"team\",\"initialize_with_readme\":true}"},
       201,
       "{\"ci_paused\":false,\"default_branch\":\"master\",\"description\":\"\",\"id\":1,"
       "\"name\":\"web\",\"owner\":\"team\",\"path\":\"team/web\",\"release_visibility\":"
       "\"inherit\",\"visibility\":\"private\"}\n"},
      {"a public project of the caller",
       {"POST", "/api/v1/projects", annToken,
        "{\"name\":\"open\",\"group\":\"team\",\"visibility\":\"public\"}"},
       201,
       "~\"visibility\":\"public\""},
      {"a developer may not create in the group",
       {"POST", "/api/v1/projects", cyToken, "{\"name\":\"x\",\"group\":\"team\"}"},
       403,
       msg("no access")},
      {"an unknown group",
       {"POST", "/api/v1/projects", cyToken, "{\"name\":\"x\",\"group\":\"nope\"}"},
       404,
       msg("group not found")},
      {"a private project without a token",
       {"GET", "/api/v1/projects/team/web", "", ""},
       404,
       msg("not found")},
      {"a private project to a stranger",
       {"GET", "/api/v1/projects/team/web", deeToken, ""},
       404,
       msg("not found")},
      {"a private project to a member",
       {"GET", "/api/v1/projects/team/web", cyToken, ""},
       200,
       "~\"stale_manual_days\":-1"},
      {"a public project without a token",
       {"GET", "/api/v1/projects/team/open", "", ""},
       200,
       "~\"path\":\"team/open\""},
      {"a developer may not change the project",
       {"PUT", "/api/v1/projects/team/web", cyToken, "{}"},
       403,
       msg("no access")},
      {"stale days below -1",
       {"PUT", "/api/v1/projects/team/web", annToken, "{\"stale_manual_days\":-2}"},
       400,
       msg("enter a number of days from 0 to 3650 (empty in a project = use the instance "
           "setting)")},
      {"stale days above 3650",
       {"PUT", "/api/v1/projects/team/web", annToken, "{\"stale_manual_days\":3651}"},
       400,
       "~enter a number of days"},
      // A number that fits no field is the wrong type, never wrapped into a negative one.
      {"stale days at the largest 64-bit number",
       {"PUT", "/api/v1/projects/team/web", annToken,
        "{\"stale_manual_days\":9223372036854775807}"},
       400,
       "~enter a number of days"},
      {"stale days at 2^63",
       {"PUT", "/api/v1/projects/team/web", annToken,
        "{\"stale_manual_days\":9223372036854775808}"},
       400,
       msg("invalid json")},
      {"stale days at 2^64 - 1",
       {"PUT", "/api/v1/projects/team/web", annToken,
        "{\"stale_manual_days\":18446744073709551615}"},
       400,
       msg("invalid json")},
      {"stale days below the smallest 64-bit number",
       {"PUT", "/api/v1/projects/team/web", annToken,
        "{\"stale_manual_days\":-9223372036854775809}"},
       400,
       msg("invalid json")},
      {"the stale days were not stored",
       {"GET", "/api/v1/projects/team/web", cyToken, ""},
       200,
       "~\"stale_manual_days\":-1"},
      {"release visibility compared exactly",
       {"PUT", "/api/v1/projects/team/web", annToken, "{\"release_visibility\":\"Public\"}"},
       400,
       msg("Release visibility must be inherit, private or public.")},
      {"an empty change",
       {"PUT", "/api/v1/projects/team/web", annToken, "{}"},
       200,
       "~\"visibility\":\"private\""},
      {"an unknown default branch before the pause",
       {"PUT", "/api/v1/projects/team/web", annToken,
        "{\"ci_paused\":true,\"default_branch\":\"nope\"}"},
       400,
       msg("branch not found")},
      {"the pause was not stored",
       {"GET", "/api/v1/projects/team/web", annToken, ""},
       200,
       "~\"ci_paused\":false"},
      {"stale days and a description",
       {"PUT", "/api/v1/projects/team/web", annToken,
        "{\"stale_manual_days\":7,\"description\":\"site\"}"},
       200,
       "~\"description\":\"site\""},
      // Descriptions hold at most 2,000 characters, on every way in.
      {"a project description of 2,001 characters",
       {"PUT", "/api/v1/projects/team/web", annToken,
        "{\"description\":\"" + std::string(2001, 'd') + "\"}"},
       400,
       msg("the description is too long")},
      {"a new project with a long description",
       {"POST", "/api/v1/projects", annToken,
        "{\"name\":\"long\",\"description\":\"" + std::string(2001, 'd') + "\"}"},
       400,
       msg("the description is too long")},
      {"a new group with a long description",
       {"POST", "/api/v1/groups", annToken,
        "{\"name\":\"long\",\"description\":\"" + std::string(2001, 'd') + "\"}"},
       400,
       msg("the description is too long")},
      {"a group description of 2,001 characters",
       {"PUT", "/api/v1/groups/team", annToken,
        "{\"description\":\"" + std::string(2001, 'd') + "\"}"},
       400,
       msg("the description is too long")},
      {"a group name of 201 characters",
       {"POST", "/api/v1/groups", annToken, "{\"name\":\"" + std::string(201, 'n') + "\"}"},
       400,
       msg("the group name is too long")},
      {"a group description of 2,000 characters",
       {"PUT", "/api/v1/groups/team", annToken,
        "{\"description\":\"" + std::string(2000, 'd') + "\"}"},
       200,
       "~\"description\":\"ddd"},
      {"a star",
       {"POST", "/api/v1/projects/team/web/star", cyToken, ""},
       200,
       "{\"starred\":true}\n"},
      {"and off again",
       {"POST", "/api/v1/projects/team/web/star", cyToken, ""},
       200,
       "{\"starred\":false}\n"},
      {"a group delete with a wrong confirmation",
       {"DELETE", "/api/v1/groups/team", annToken, "{\"confirm\":\"nope\"}"},
       400,
       msg("type the group name or path to delete it")},
      {"a group still holding two projects",
       {"DELETE", "/api/v1/groups/team", annToken, "{\"confirm\":\" Team \"}"},
       409,
       msg("the group still has 2 repositories; move or delete them first")},
      {"a project delete in other letter case",
       {"DELETE", "/api/v1/projects/team/open", annToken, "{\"confirm\":\"OPEN\"}"},
       400,
       msg("type the repository name to delete it")},
      {"a developer may not delete",
       {"DELETE", "/api/v1/projects/team/open", cyToken, "{\"confirm\":\"open\"}"},
       403,
       msg("no access")},
  });
  // A row can look for one part only, and the one that set both values looked for the description.
  // This reads the other half of the same change.
  EXPECT_THAT(call({"GET", "/api/v1/projects/team/web", annToken, ""}).body,
              HasSubstr("\"stale_manual_days\":7"));
  // Also shows that the later attempt with 2,001 characters left the stored description alone.
  EXPECT_THAT(call({"GET", "/api/v1/projects/team/web", annToken, ""}).body,
              HasSubstr("\"description\":\"site\""));
  // The refused creations must leave nothing behind. That project named no group, so it would have
  // stood under ann.
  EXPECT_EQ(call({"GET", "/api/v1/projects/ann/long", annToken, ""}).code, 404);
  EXPECT_EQ(call({"GET", "/api/v1/groups/long", annToken, ""}).code, 404);
  // The project was created with a README, so its default branch already has a commit; a full id
  // has 40 characters.
  EXPECT_EQ(site.Rev(*store::RepoByPath(*site.db, Ctx(), "team", "web"), "master").size(), 40u);

  // A stranger sees the public group's public projects only; a member sees both.
  ASSERT_EQ(call({"PUT", "/api/v1/groups/team", annToken, "{\"visibility\":\"public\"}"}).code,
            200);
  // dee has no role in the group, and making the group public does not open its private project to
  // her.
  CurlAnswer outside = call({"GET", "/api/v1/groups/team/projects", deeToken, ""});
  EXPECT_THAT(outside.body, HasSubstr("team/open"));
  EXPECT_THAT(outside.body, Not(HasSubstr("team/web")));
  // One entry a page while the total stays 2: the total counts what cy may see, not what is on the
  // page, and so there is a page 2.
  CurlAnswer inside = call({"GET", "/api/v1/groups/team/projects?per_page=1", cyToken, ""});
  EXPECT_EQ(json::parse(inside.body).size(), 1u);
  EXPECT_EQ(header(inside, "x-total"), "2");
  EXPECT_EQ(header(inside, "x-next-page"), "2");
  // The README commit's time is stamped by its processing, which follows the answer.
  ASSERT_TRUE(site.PushesProcessed());
  // ann's list is the group's two projects. She has none of her own yet: "long" was refused, and
  // "mine" is created further down.
  CurlAnswer mine = call({"GET", "/api/v1/projects?sort=pushed", annToken, ""});
  EXPECT_EQ(mine.code, 200);
  EXPECT_EQ(json::parse(mine.body).size(), 2u) << mine.body;
  // The pushed project (the README commit) comes first.
  EXPECT_EQ(json::parse(mine.body)[0]["path"], "team/web");

  // Logos of pictures that are small files and large when decoded (a 90 KB PNG of 4800 x 4800
  // pixels takes 88 MB decoded), uploaded all at once: every upload is stored or told to come
  // back later, and the server goes on answering.
  const std::string picture = site.dir.Write("large.png", zeroPNG(4800, 4800));
  // Decoded all together, 24 pictures of about 88 MB would take over 2 GB of memory. That is the
  // load the server has to limit by sending some uploads away.
  constexpr int kUploads = 24;
  // Sized before the threads start, so the vector never moves its elements and each thread writes
  // only its own one. That is why no lock is needed.
  std::vector<CurlAnswer> answers(kUploads);
  std::vector<std::thread> uploads;
  for (int i = 0; i < kUploads; ++i) {
    // i is taken by value, because the loop goes on counting while the thread runs. The rest is
    // taken by reference, which holds because the threads are joined before those variables end.
    uploads.emplace_back([&, i] {
      // Calls Curl directly, as call() can only send JSON and a logo is a form upload. The limit
      // of 300 seconds keeps a hanging upload from blocking the join for ever.
      answers[i] = Curl(site.URL("/api/v1/groups/team/logo"),
                        {"--max-time", "300", "-H", "PRIVATE-TOKEN: " + annToken, "-F",
                         "logo=@" + picture + ";type=image/png"});
    });
  }
  // Nothing may read answers before this; it also ends the threads, which std::thread demands
  // before its objects are destroyed.
  for (auto& t : uploads) t.join();
  int stored = 0;
  for (const CurlAnswer& a : answers) {
    // How many uploads are stored depends on timing, so only the two permitted answers are fixed.
    // A dropped connection or any other status fails.
    if (a.code == 200) {
      ++stored;
      EXPECT_EQ(a.body, "{\"logo\":true}\n");
    } else {
      EXPECT_EQ(a.code, 503) << a.body;
      EXPECT_EQ(a.body, msg("the server is busy with other pictures; try again in a few seconds"));
      // The refusal also tells the client in seconds when to try again.
      EXPECT_EQ(CurlHeader(a, "Retry-After"), "10");
    }
  }
  // Without this the test would pass if the server had sent all of them away.
  EXPECT_GE(stored, 1);
  CurlAnswer logo = call({"GET", "/api/v1/groups/team/logo", annToken, ""});
  EXPECT_EQ(logo.code, 200);
  EXPECT_EQ(CurlHeader(logo, "Content-Type"), "image/png");
  // The server must still answer after the load. On failure its own output is printed, which helps
  // to see whether it stopped.
  EXPECT_EQ(call({"GET", "/healthz", "", ""}).code, 200) << site.server->Out();

  // Transfer of the group's ownership.
  run({
      {"a maintainer who is not the owner",
       {"POST", "/api/v1/groups/team/transfer", bobToken,
        "{\"username\":\"cy\",\"confirm\":\"cy\"}"},
       403,
       msg("Only the owner can transfer ownership.")},
      {"a confirmation in mixed case",
       {"POST", "/api/v1/groups/team/transfer", annToken,
        "{\"username\":\"Bob\",\"confirm\":\"Bob\"}"},
       400,
       msg("Type that username exactly.")},
      {"the owner hands over",
       {"POST", "/api/v1/groups/team/transfer", annToken,
        "{\"username\":\"Bob\",\"confirm\":\"bob\"}"},
       200,
       "{\"owner\":\"Bob\",\"path\":\"team\"}\n"},
      {"a project removed",
       {"DELETE", "/api/v1/projects/team/open", annToken, "{\"confirm\":\"open\"}"},
       204,
       ""},
      {"gone", {"GET", "/api/v1/projects/team/open", annToken, ""}, 404, msg("not found")},
  });

  // The owner of a personal project stays its maintainer, whoever else maintains it.
  run({
      {"a project of ann's own",
       {"POST", "/api/v1/projects", annToken, "{\"name\":\"mine\"}"},
       201,
       "~\"path\":\"ann/mine\""},
      {"bob maintains it",
       {"POST", "/api/v1/projects/ann/mine/members", annToken,
        "{\"username\":\"bob\",\"role\":\"maintainer\"}"},
       200,
       "~\"bob\""},
      {"bob cannot lower ann",
       {"POST", "/api/v1/projects/ann/mine/members", bobToken,
        "{\"username\":\"ann\",\"role\":\"readonly\"}"},
       400,
       msg("The owner stays a maintainer of their own repository.")},
      {"nor remove her",
       {"DELETE", "/api/v1/projects/ann/mine/members/ann", bobToken, ""},
       400,
       msg("The owner stays a maintainer of their own repository.")},
  });
  // Read with bob's token, after his two refused attempts to lower or remove ann.
  CurlAnswer listed = call({"GET", "/api/v1/projects/ann/mine/members", bobToken, ""});
  EXPECT_EQ(listed.code, 200);
  // The owner is not among the listed members, since her place comes from owning the project. With
  // its quotes the search does not match longer texts such as the path ann/mine.
  EXPECT_THAT(listed.body, Not(HasSubstr("\"ann\"")));
  // An empty change alters nothing but needs the right to change the project; a developer got 403
  // for the same request above. So ann still has her rights.
  EXPECT_EQ(call({"PUT", "/api/v1/projects/ann/mine", annToken, "{}"}).code, 200);
}

// Follows two pipelines through the API: the first is started, refused several actions and
// canceled; the second has its manual job played. Job ids are read from the database, as the test
// builds the job paths from them.
TEST_F(APIRows, PipelineRows) {
  // Jobs that reach the engine fail at once; the pipeline file has only a manual job, so
  // nothing runs unless a row plays it.
  site.AddConfig("ci:\n  enabled: true\n  docker_binary: /bin/false\n");
  const store::Repo app = site.Repo(ann, "app", "private");
  const store::User cy = site.User("cy"), dee = site.User("dee");
  // cy may start and play, dee may only look. Together with annRead this separates a refusal for
  // the role ("no access") from one for the scope of the token.
  site.Member(app, "cy", "developer");
  site.Member(app, "dee", "reporter");
  const std::string cyToken = site.Token(cy), deeToken = site.Token(dee);
  site.Start();
  const std::string P = "/api/v1/projects/ann/app/pipelines";
  // The first row must stay first: it commits the pipeline file to main, and the job used below
  // comes from that file. The other rows are refused, so they start no pipeline.
  run({
      {"the pipeline file",
       {"POST", "/api/v1/projects/ann/app/repository/commits", annToken,
        "{\"branch\":\"main\",\"commit_message\":\"ci\",\"actions\":[{\"file_path\":"
        "\"wend-ci-cd.yml\",\"content\":\"deploy:\\n  image: busybox\\n  script: [ship]\\n"
        "  when: manual\\n\"}]}"},
       201,
       "~\"branch\":\"main\""},
      {"a reporter may not start one",
       {"POST", P, deeToken, "{\"ref\":\"main\"}"},
       403,
       msg("no access")},
      {"a read token may not start one",
       {"POST", P, annRead, "{\"ref\":\"main\"}"},
       403,
       msg("this token does not have the required scope")},
      {"a missing branch",
       {"POST", P, cyToken, "{\"ref\":\"nope\"}"},
       400,
       msg("branch not found")},
      {"a body that is no JSON", {"POST", P, cyToken, "{ref"}, 400, msg("invalid json")},
  });
  // Started by the developer, so the actor is checked against somebody other than the owner of the
  // project.
  CurlAnswer started = call({"POST", P, cyToken, "{\"ref\":\"main\"}"});
  ASSERT_EQ(started.code, 201) << started.body;
  const json pipe = json::parse(started.body);
  // The short name "main" was sent; the answer gives the full ref.
  EXPECT_EQ(pipe["ref"], "refs/heads/main");
  EXPECT_EQ(pipe["source"], "api");
  EXPECT_EQ(pipe["actor"], "cy");
  // Fixes the number of fields, so a field added to or dropped from the answer fails here even
  // when no check names it.
  EXPECT_EQ(pipe.size(), 10u) << "the pipeline object";
  const std::string id = std::to_string(pipe["id"].get<std::int64_t>());
  EXPECT_EQ(pipe["web_url"], site.URL("/ann/app/-/pipelines/" + id));
  auto jobs = store::JobsByPipeline(*site.db, Ctx(), pipe["id"].get<std::int64_t>());
  // The result is tested before it is used, and exactly one job is wanted because the file defines
  // only "deploy". The index 0 below relies on that.
  ASSERT_TRUE(jobs && jobs->size() == 1u);
  const std::string J = P + "/" + id + "/jobs/" + std::to_string((*jobs)[0].ID);
  // The order carries the state. The retries are refused while the job has never run, then the
  // cancel turns it to canceled, and only after that are a second cancel and a play refused. The
  // mode " all " passes despite its spaces and so meets the next check, that nothing has failed.
  run({
      {"retry in an unknown mode",
       {"POST", P + "/" + id + "/retry", cyToken, "{\"mode\":\"x\"}"},
       400,
       msg("mode must be all or failed")},
      {"retry of a pipeline without failed job",
       {"POST", P + "/" + id + "/retry", cyToken, "{\"mode\":\" all \"}"},
       409,
       msg("this pipeline has no failed jobs")},
      {"a reporter may not play", {"POST", J + "/play", deeToken, ""}, 403, msg("no access")},
      {"a job of no pipeline here",
       {"POST", P + "/999/jobs/1/play", cyToken, ""},
       404,
       msg("not found")},
      {"a pipeline id that is no number",
       {"POST", P + "/x/cancel", cyToken, ""},
       404,
       msg("not found")},
      {"retry of a manual job that never ran",
       {"POST", J + "/retry", cyToken, ""},
       409,
       msg("the job is not in a state that allows this action")},
      {"cancel with force=yes",
       {"POST", P + "/" + id + "/cancel?force=yes", cyToken, ""},
       200,
       "~\"status\":\"canceled\""},
      {"cancel of a canceled job",
       {"POST", J + "/cancel", cyToken, ""},
       409,
       msg("the job is not in a state that allows this action")},
      {"play of a job canceled by a person",
       {"POST", J + "/play", cyToken, ""},
       409,
       msg("the job is not in a state that allows this action")},
  });
  // A pipeline of a new commit (the same commit would give the first one back): its manual
  // job is played by the API and leaves "manual".
  run({{"a second commit",
        {"POST", "/api/v1/projects/ann/app/repository/commits", annToken,
         "{\"branch\":\"main\",\"commit_message\":\"more\",\"actions\":[{\"file_path\":"
         "\"README\",\"content\":\"hi\"}]}"},
        201,
        "~\"branch\":\"main\""}});
  // No ref is sent this time, and the pipeline is still created.
  CurlAnswer again = call({"POST", P, annToken, "{}"});
  ASSERT_EQ(again.code, 201) << again.body;
  const std::int64_t second = json::parse(again.body)["id"].get<std::int64_t>();
  auto secondJobs = store::JobsByPipeline(*site.db, Ctx(), second);
  // The second commit added only a README, so the pipeline file still gives the one manual job.
  ASSERT_TRUE(secondJobs && secondJobs->size() == 1u);
  CurlAnswer played = call(
      {"POST",
       P + "/" + std::to_string(second) + "/jobs/" + std::to_string((*secondJobs)[0].ID) + "/play",
       annToken, ""});
  ASSERT_EQ(played.code, 200) << played.body;
  const json job = json::parse(played.body);
  EXPECT_EQ(job["name"], "deploy");
  EXPECT_EQ(job["when"], "manual");
  // Only "no longer manual" can be demanded. Once played, the job goes on by itself and may have
  // moved to a further status before the answer is written.
  EXPECT_NE(job["status"], "manual");
  // Fixes the number of fields of the job object, as was done for the pipeline.
  EXPECT_EQ(job.size(), 13u);
}

// Commits, branches, tags, files, trees, diffs and archives of one public repository, mostly read
// without a token. The table writes first and reads afterwards, and it removes its extra branches
// again, so the checks below it find main with a single commit.
TEST_F(APIRows, RepositoryContentRows) {
  const store::Repo app = site.Repo(ann, "app", "public");
  // Never given a member, so the private rows can ask for it as a stranger and without a token.
  const store::Repo shut = site.Repo(ann, "shut", "private");
  const store::User cy = site.User("cy"), dee = site.User("dee");
  site.Member(app, "cy", "developer");
  site.Member(app, "dee", "readonly");
  const std::string cyToken = site.Token(cy), deeToken = site.Token(dee);
  // cy may write to the repository as a developer, so a 403 with this token is due to its scope.
  const std::string repoRead = site.Token(cy, "read_repository");
  site.Start();
  const std::string R = "/api/v1/projects/ann/app/repository";
  const std::string first =
      "{\"branch\":\"main\",\"commit_message\":\"first\",\"actions\":["
      "{\"action\":\"create\",\"file_path\":\"README.md\",\"content\":\"hi\\n\"},"
      "{\"file_path\":\"docs/a.txt\",\"content\":\"a\"},"
      "{\"action\":\"update\",\"file_path\":\"bin.dat\",\"content\":\"a\\u0000b\"},"
      // A zero byte after the first 8000 bytes, which choose the type before the rest is read.
      "{\"file_path\":\"late.dat\",\"content\":\"" +
      std::string(8000, 'a') + "\\u0000\"}]}";
  // The place where git would write if a ref such as --output=<path> were taken as an option. The
  // check after the table wants nothing there.
  const std::string trap = site.dir.Sub("trap");

  // Branches build on each other: fix/one is made, renamed with " fix/two " and deleted as
  // fix%252Ftwo, which decodes first to fix%2Ftwo and then to fix/two. That delete also shows that
  // the new name was stored without the spaces the answer repeats. side is deleted too. Of the
  // tags only v1.0 stays, for the archives below. cy's commit to docs/a.txt went to side, so main
  // still holds "a" there.
  run({
      {"a first commit by the owner",
       {"POST", R + "/commits", annToken, first},
       201,
       "~\"branch\":\"main\""},
      {"a developer on the protected branch",
       {"POST", R + "/commits", cyToken,
        "{\"branch\":\"main\",\"commit_message\":\"x\",\"actions\":[{\"file_path\":\"x\","
        "\"content\":\"x\"}]}"},
       403,
       msg("This branch is protected.")},
      {"a reader may not commit",
       {"POST", R + "/commits", deeToken,
        "{\"branch\":\"side\",\"commit_message\":\"x\",\"actions\":[{\"file_path\":\"x\","
        "\"content\":\"x\"}]}"},
       403,
       msg("no access")},
      {"a token without the write scope",
       {"POST", R + "/commits", repoRead, "{}"},
       403,
       msg("this token does not have the required scope")},
      {"a message with a line break",
       {"POST", R + "/commits", cyToken,
        "{\"branch\":\"side\",\"commit_message\":\"a\\nb\",\"actions\":[{\"file_path\":\"x\","
        "\"content\":\"x\"}]}"},
       400,
       msg("A commit message is required.")},
      {"a rename action",
       {"POST", R + "/commits", cyToken,
        "{\"branch\":\"side\",\"commit_message\":\"m\",\"actions\":[{\"action\":\"rename\","
        "\"file_path\":\"x\"}]}"},
       400,
       msg("that file is not available")},
      {"a path with ..",
       {"POST", R + "/commits", cyToken,
        "{\"branch\":\"side\",\"commit_message\":\"m\",\"actions\":[{\"file_path\":\"../x\","
        "\"content\":\"x\"}]}"},
       400,
       msg("that file is not available")},
      {"a commit body that is no JSON",
       {"POST", R + "/commits", cyToken, "[1"},
       400,
       msg("invalid json")},
      {"a developer on a new branch",
       {"POST", R + "/commits", cyToken,
        "{\"branch\":\"side\",\"commit_message\":\"second\",\"actions\":[{\"file_path\":"
        "\"docs/a.txt\",\"content\":\"b\\n\"}]}"},
       201,
       "~\"branch\":\"side\""},
      {"a branch from main",
       {"POST", R + "/branches", cyToken, "{\"name\":\"fix/one\",\"from\":\"main\"}"},
       201,
       "{\"name\":\"fix/one\"}\n"},
      {"a delete on the path without a confirmation",
       {"DELETE", R + "/branches/fix%2Fone", cyToken, ""},
       400,
       msg("Type the branch name to confirm.")},
      {"a rename on the collection without the query",
       {"PUT", R + "/branches", cyToken, "{\"name\":\"fix/one\"}"},
       400,
       msg("Type the branch name to confirm.")},
      {"a rename by the query",
       {"PUT", R + "/branches?name=fix/one", cyToken, "{\"name\":\" fix/two \"}"},
       200,
       "{\"name\":\" fix/two \"}\n"},
      {"a reader may not rename",
       {"PUT", R + "/branches?name=fix/two", deeToken, "{\"name\":\"x\"}"},
       403,
       msg("no access")},
      {"a delete with the name encoded twice",
       {"DELETE", R + "/branches?name=fix%252Ftwo", cyToken, ""},
       204,
       ""},
      {"a delete on the path with its confirmation",
       {"DELETE", R + "/branches/side", cyToken, "{\"confirm\":\"side\"}"},
       204,
       ""},
      {"no tags yet", {"GET", R + "/tags", "", ""}, 200, "[]\n"},
      {"an annotated tag",
       {"POST", R + "/tags", annToken, "{\"name\":\"v1.0\",\"message\":\"release\"}"},
       201,
       "{\"name\":\"v1.0\"}\n"},
      {"a light tag",
       {"POST", R + "/tags", cyToken, "{\"name\":\"v2\"}"},
       201,
       "{\"name\":\"v2\"}\n"},
      {"the tag again",
       {"POST", R + "/tags", cyToken, "{\"name\":\"v2\"}"},
       400,
       msg("tag v2 already exists")},
      {"a tag of a name git keeps for its own refs",
       {"POST", R + "/tags", cyToken, "{\"name\":\"FETCH_HEAD\"}"},
       400,
       msg("tag \\\"FETCH_HEAD\\\" cannot be used")},
      {"a branch named HEAD",
       {"POST", R + "/branches", cyToken, "{\"name\":\"HEAD\",\"from\":\"main\"}"},
       400,
       msg("Branch name HEAD is not allowed")},
      {"the tags", {"GET", R + "/tags", "", ""}, 200, "[\"v1.0\",\"v2\"]\n"},
      {"an archive in an unknown format",
       {"GET", R + "/tags/v2/archive?format=tar", "", ""},
       400,
       msg("not found")},
      {"an archive of no tag", {"GET", R + "/tags/v9/archive", "", ""}, 404, msg("not found")},
      {"a tag removed by a developer", {"DELETE", R + "/tags/v2", cyToken, ""}, 204, ""},
      {"a tree of no ref", {"GET", R + "/tree?ref=nope", "", ""}, 200, "[]\n"},
      {"a file", {"GET", R + "/files/README.md", "", ""}, 200, "hi\n"},
      {"a file by query", {"GET", R + "/files?path=docs/a.txt", "", ""}, 200, "a"},
      // The branch is named to git by its kind, and git's listing names it so.
      {"a directory is git's listing of its tree",
       {"GET", R + "/files/docs", "", ""},
       200,
       "tree refs/heads/main:docs\n\na.txt\n"},
      {"a file from the root",
       {"GET", R + "/files?path=/etc/passwd", "", ""},
       400,
       msg("that file is not available")},
      {"a file above the repository",
       {"GET", R + "/files?path=docs/../../x", "", ""},
       400,
       msg("that file is not available")},
      {"a file that is not there", {"GET", R + "/files/nope.txt", "", ""}, 404, msg("not found")},
      {"a revision that would be an option",
       {"GET", R + "/files/README.md?ref=--output=" + trap, "", ""},
       200,
       "hi\n"},
      {"a log revision that would be an option",
       {"GET", R + "/commits?ref=--output=" + trap, "", ""},
       200,
       "~\"title\":\"first\""},
      {"a short sha", {"GET", R + "/commits/abcdef", "", ""}, 404, msg("not found")},
      {"a sha with a letter after f",
       {"GET", R + "/commits/abcdefg", "", ""},
       404,
       msg("not found")},
      {"a sha of 65 digits",
       {"GET", R + "/commits/" + std::string(65, 'a'), "", ""},
       404,
       msg("not found")},
      {"an unknown sha",
       {"GET", R + "/commits/" + std::string(40, 'a') + "/diff", "", ""},
       404,
       msg("not found")},
      {"a private repository without a token",
       {"GET", "/api/v1/projects/ann/shut/repository/branches", "", ""},
       404,
       msg("not found")},
      {"a private repository to a stranger",
       {"GET", "/api/v1/projects/ann/shut/repository/tree", cyToken, ""},
       404,
       msg("not found")},
  });
  // Those rows answer 200 as if no ref had been given, so the status alone would not show a file
  // written on the side.
  EXPECT_FALSE(base::Exists(trap)) << "a revision from the query acted as an option";
  (void)shut;

  CurlAnswer branches = call({"GET", R + "/branches", "", ""});
  json list = json::parse(branches.body);
  // Only main is left, since the table deleted the other branches. ASSERT protects the index 0
  // below.
  ASSERT_EQ(list.size(), 1u) << branches.body;
  EXPECT_EQ(list[0]["name"], "main");
  EXPECT_EQ(list[0]["default"], true);
  EXPECT_TRUE(list[0]["date"].is_string());
  // Compared with what git itself says about the repository, not with another answer of the API.
  EXPECT_EQ(list[0]["commit"], site.Rev(app, "main"));
  EXPECT_EQ(header(branches, "x-total"), "1");

  // The zero byte is among the first bytes of this file, so it is sent as binary.
  CurlAnswer bin = call({"GET", R + "/files/bin.dat", "", ""});
  EXPECT_THAT(base::ToLower(bin.headers), HasSubstr("content-type: application/octet-stream"));
  // The length is given because a plain literal would end at the zero byte and compare only "a".
  EXPECT_EQ(bin.body, std::string("a\0b", 3));
  CurlAnswer text = call({"GET", R + "/files/README.md", "", ""});
  EXPECT_THAT(base::ToLower(text.headers), HasSubstr("content-type: text/plain; charset=utf-8"));
  CurlAnswer late = call({"GET", R + "/files/late.dat", "", ""});
  // Its zero byte lies behind the first 8000 bytes, so the type is still text.
  EXPECT_THAT(base::ToLower(late.headers), HasSubstr("content-type: text/plain; charset=utf-8"));
  // All 8001 bytes must arrive; the late zero byte must not cut the file short.
  EXPECT_EQ(late.body, std::string(8000, 'a') + std::string(1, '\0'));

  CurlAnswer noTree = call({"GET", R + "/tree?ref=nope", "", ""});
  // The table showed that an unknown ref gives an empty list with 200. The missing total tells it
  // apart from a listing that was counted.
  EXPECT_EQ(header(noTree, "x-total"), "<absent>");
  // Slashes around the path are accepted: /docs/ lists the folder docs.
  CurlAnswer tree = call({"GET", R + "/tree?path=/docs/", "", ""});
  // Both sides are parsed, so the order of the keys and the spacing do not matter. The id is the
  // one git gives for main:docs/a.txt, its way of naming a file's content on a branch.
  EXPECT_EQ(json::parse(tree.body),
            json::parse("[{\"id\":\"" + site.Rev(app, "main:docs/a.txt") +
                        "\",\"mode\":\"100644\",\"name\":\"a.txt\",\"type\":\"blob\"}]"));

  // One commit, read by its id in capitals, and its diff against the empty tree.
  const std::string head = site.Rev(app, "main");
  CurlAnswer one = call({"GET", R + "/commits/" + base::ToUpper(head), "", ""});
  EXPECT_EQ(one.code, 200) << one.body;
  json c = json::parse(one.body);
  // Asked for in capitals, answered in the lower case that git uses.
  EXPECT_EQ(c["id"], head);
  EXPECT_EQ(c["short_id"], head.substr(0, 10));
  EXPECT_EQ(c["title"], "first");
  EXPECT_EQ(c["author_name"], "ann");
  CurlAnswer diff = call({"GET", R + "/commits/" + head + "/diff", "", ""});
  json d = json::parse(diff.body);
  // The first commit has no parent, which is why its diff is made against the empty tree.
  EXPECT_EQ(d["parents"], json::array());
  // One entry for each of the four actions in the first commit.
  ASSERT_EQ(d["files"].size(), 4u) << diff.body;
  // bin.dat was sent as an "update" and is "added" here as well, since the status comes from the
  // diff and not from the action.
  for (const json& f : d["files"]) EXPECT_EQ(f["status"], "added") << f;
  // Searched in the raw answer, where a line break is still written as a backslash and an n. "-0,0
  // +1" means no lines before and one line after.
  EXPECT_THAT(diff.body, HasSubstr("\"diff\":\"@@ -0,0 +1 @@\\n+hi\\n\""));

  // The archive of a tag, in both formats.
  CurlAnswer zip = call({"GET", R + "/tags/v1.0/archive?format=zip", "", ""});
  EXPECT_EQ(zip.code, 200) << zip.body;
  EXPECT_THAT(base::ToLower(zip.headers), HasSubstr("content-type: application/zip"));
  // The name offered for saving is the repository, a dash and the tag.
  EXPECT_THAT(zip.headers, HasSubstr("filename=\"app-v1.0.zip\""));
  // Zip files begin with these two letters, so this is a real archive and not an error text sent
  // under that type.
  EXPECT_TRUE(zip.body.starts_with("PK"));
  // With no format given the answer is a tar.gz. The table showed that an unknown format, even
  // plain "tar", is refused.
  CurlAnswer gz = call({"GET", R + "/tags/v1.0/archive", "", ""});
  EXPECT_THAT(base::ToLower(gz.headers), HasSubstr("content-type: application/gzip"));
  EXPECT_THAT(gz.headers, HasSubstr("filename=\"app-v1.0.tar.gz\""));

  // The commit list pages what it fetched.
  CurlAnswer page = call({"GET", R + "/commits?per_page=1&page=2", "", ""});
  // main has one commit, so at one a page the second page is empty, while x-total still reports 1.
  EXPECT_EQ(json::parse(page.body), json::array());
  EXPECT_EQ(header(page, "x-total"), "1");
}

}  // namespace
}  // namespace wendrix::e2e
