/*
 * Serves OAuth routes whose handlers share one State, so an answer depends on what earlier
 * requests and the test's own calls left there. A login runs in order: the consent POST stores a
 * code, the token POST trades it for an access token, and the bearer routes look that token up. A
 * wrapper in front of the router records a request before it is answered and lets a scripted
 * answer take the router's place. The test reads the same State back through accessors that copy
 * under its mutex.
 */
#include "support/account_double.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/strings.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/server.h"
#include "support/double_util.h"

namespace wendrix::testing {

using nlohmann::json;

namespace {
// The body of a POST that is not a form, read once by the recorder.
const http::AttrKey<std::string> kRawBody{"raw-body"};
}  // namespace

struct AccountServerDouble::State {
  // Written in Start before the server listens and just read after that, which is why the
  // authorize handler compares client_id without taking mu.
  std::string client_id, secret;
  // Guards users, codes, tokens, seen and mails. The helpers below do not lock it: their callers
  // already hold it, and one thread must not lock a std::mutex twice.
  mutable std::mutex mu;
  std::vector<User> users;
  struct Code {
    std::string username, redirect_uri;
    bool used = false;
  };
  std::map<std::string, Code> codes;
  std::map<std::string, std::string> tokens;  // Live access token -> user name.
  DoubleOverrides overrides;
  std::vector<Seen> seen;
  std::vector<std::string> mails;

  // The pointer goes into the vector, so use it while mu is held: a later AddUser may move the
  // elements. With duplicate names the first one added wins.
  const User* user(const std::string& name) const {
    for (const auto& u : users)
      if (u.username == name) return &u;
    return nullptr;
  }
  std::string newCode(const std::string& username, const std::string& redirect_uri) {
    std::string c = "code-" + *base::RandomHex(12);
    codes[c] = Code{username, redirect_uri, false};
    return c;
  }
  // The user of a bearer token, or null.
  const User* bearer(const http::Request& r) const {
    std::string h = r.Header().Get("Authorization");
    // Matches the prefix at position 0, case included. "Bearer " is 7 characters, so "Bearer at-1"
    // leaves "at-1" to look up.
    if (h.rfind("Bearer ", 0) != 0) return nullptr;
    auto it = tokens.find(h.substr(7));
    return it == tokens.end() ? nullptr : user(it->second);
  }
};

Result<std::unique_ptr<AccountServerDouble>> AccountServerDouble::Start(std::string client_id,
                                                                        std::string secret) {
  std::unique_ptr<AccountServerDouble> d(new AccountServerDouble());
  d->st_ = std::make_shared<State>();
  d->st_->client_id = std::move(client_id);
  d->st_->secret = std::move(secret);
  d->router_ = std::make_unique<http::Router>();
  // Handlers capture this shared pointer by value, so State lives as long as any handler does.
  auto st = d->st_;
  http::Router& r = *d->router_;

  r.Handle("GET /oauth/authorize", [st](http::ResponseWriter& w, http::Request& req) {
    const auto& q = req.Query();
    // The redirect address is not compared here; it travels through the page to the consent POST,
    // which stores it with the code.
    if (q.Get("client_id") != st->client_id || q.Get("response_type") != "code") {
      return WriteJSON(w, 400, R"({"error":"invalid_request"})");
    }
    std::string first;
    {
      std::lock_guard l(st->mu);
      if (!st->users.empty()) first = st->users.front().username;
    }
    ConsentPage(w, "Account server", "/oauth/consent", first,
                {{"redirect_uri", q.Get("redirect_uri")}, {"state", q.Get("state")}});
  });
  r.Handle("POST /oauth/consent", [st](http::ResponseWriter& w, http::Request& req) {
    (void)req.ParseForm();
    std::string redirect_uri = req.PostFormValue("redirect_uri");
    http::Values back;
    back.Set("state", req.PostFormValue("state"));
    // Any non-empty deny value counts as a refusal. The client is still sent back with its state,
    // but no code is made.
    if (req.PostFormValue("deny") != "") {
      back.Set("error", "access_denied");
    } else {
      std::lock_guard l(st->mu);
      if (!st->user(req.PostFormValue("user"))) return WriteJSON(w, 400, R"({"error":"no user"})");
      back.Set("code", st->newCode(req.PostFormValue("user"), redirect_uri));
    }
    http::Redirect(w, req, WithQuery(redirect_uri, back), 302);
  });
  r.Handle("POST /oauth/token", [st](http::ResponseWriter& w, http::Request& req) {
    (void)req.ParseForm();
    auto f = [&](const char* k) { return req.PostFormValue(k); };
    std::lock_guard l(st->mu);
    // The credentials are read from the form, and before the code is looked up, so a wrong secret
    // does not spend the code.
    if (f("client_id") != st->client_id || f("client_secret") != st->secret) {
      return WriteJSON(w, 401, R"({"error":"invalid_client"})");
    }
    if (f("grant_type") != "authorization_code") {
      return WriteJSON(w, 400, R"({"error":"unsupported_grant_type"})");
    }
    auto it = st->codes.find(f("code"));
    // A wrong redirect address fails before the code is marked used, so a second try with the
    // right address still succeeds.
    if (it == st->codes.end() || it->second.used || it->second.redirect_uri != f("redirect_uri")) {
      return WriteJSON(w, 400, R"({"error":"invalid_grant"})");
    }
    it->second.used = true;  // A code is good once.
    const User* u = st->user(it->second.username);
    std::string token = "at-" + *base::RandomHex(16);
    st->tokens[token] = u->username;
    // expires_in is just reported. No time is stored with the token, so it stays live until logout
    // however long the test runs.
    json out = {
        {"access_token", token},
        {"token_type", "bearer"},
        {"expires_in", 7200},
        {"user", {{"id", u->id}, {"username", u->username}, {"avatar_url", u->avatar_url}}}};
    WriteJSON(w, 200, out.dump());
  });
  r.Handle("GET /api/me", [st](http::ResponseWriter& w, http::Request& req) {
    std::lock_guard l(st->mu);
    const User* u = st->bearer(req);
    if (!u) return WriteJSON(w, 401, R"({"error":"invalid_token"})");
    json out = {{"user",
                 {{"id", u->id},
                  {"username", u->username},
                  {"is_admin", u->is_admin},
                  {"email_verified", u->email_verified},
                  {"avatar_url", u->avatar_url}}}};
    WriteJSON(w, 200, out.dump());
  });
  r.Handle("POST /api/session/extend", [st](http::ResponseWriter& w, http::Request& req) {
    std::lock_guard l(st->mu);
    if (!st->bearer(req)) return WriteJSON(w, 401, R"({"error":"invalid_token"})");
    WriteJSON(w, 200, R"({"expires_in":86400})");
  });
  r.Handle("POST /api/logout", [st](http::ResponseWriter& w, http::Request& req) {
    std::lock_guard l(st->mu);
    if (!st->bearer(req)) return WriteJSON(w, 401, R"({"error":"invalid_token"})");
    // bearer has already found the "Bearer " prefix in this header, so substr(7) cannot run past
    // its end.
    st->tokens.erase(req.Header().Get("Authorization").substr(7));
    WriteJSON(w, 200, "{}");
  });
  r.Handle("POST /api/email", [st](http::ResponseWriter& w, http::Request& req) {
    const std::string* body = req.Attr(kRawBody);
    // With exceptions switched off, bad JSON gives a discarded value, which is no object and so
    // ends in the 401 below. The object test must come first, because value() throws on other
    // types.
    json j = json::parse(body ? *body : std::string(), nullptr, false);
    std::lock_guard l(st->mu);
    if (!j.is_object() || j.value("client_id", "") != st->client_id ||
        j.value("client_secret", "") != st->secret) {
      return WriteJSON(w, 401, R"({"error":"invalid_client"})");
    }
    if (!st->user(j.value("username", ""))) {
      return WriteJSON(w, 200, R"({"ok":false,"error":"unknown user"})");
    }
    // body is not null here: without it the parse would have had an empty string, which is no
    // object.
    st->mails.push_back(*body);
    WriteJSON(w, 200, R"({"ok":true})");
  });
  TRY(r.Err());

  http::Handler inner = r.AsHandler();
  auto handler = [st, inner](http::ResponseWriter& w, http::Request& req) {
    Seen s{req.Method(),
           req.Path(),
           req.RawQuery(),
           req.Header().Get("Authorization"),
           req.Header().Get("User-Agent"),
           req.Header().Get("Content-Type"),
           req.Header().Get("Accept"),
           "",
           req.Host()};
    // Looked up early but applied after the recording below, so a replaced request still shows up
    // in Requests().
    std::optional<DoubleAnswer> over = st->overrides.Find(req.Method(), req.Path());
    if (req.Method() == "POST") {
      // An exact comparison: a type with a charset parameter goes to the raw branch.
      if (req.Header().Get("Content-Type") == "application/x-www-form-urlencoded") {
        (void)req.ParseForm();
        // This is the parsed form encoded again, so its text can differ from the bytes that were
        // sent.
        s.body = req.PostForm().Encode();
      } else {
        auto raw = req.Body().ReadAll();
        s.body = raw ? *raw : "";
        req.SetAttr(kRawBody, s.body);
      }
    }
    {
      std::lock_guard l(st->mu);
      st->seen.push_back(s);
    }
    // The router does not run for a replaced answer, so State keeps its codes and tokens: a
    // replaced token POST spends no code.
    if (over) return over->Write(w);
    inner(w, req);
  };
  // Port 0 lets the system pick a free port, so several doubles can run side by side; BaseURL
  // reports the one chosen.
  d->server_ = TRY(http::Server::Listen("127.0.0.1:0", handler));
  d->server_->Start();
  return d;
}

AccountServerDouble::~AccountServerDouble() {
  // server_ is null when Start gave up before listening, for example on a route error.
  if (server_) server_->Shutdown(std::chrono::seconds(1));
}

std::string AccountServerDouble::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(server_->Port());
}
int AccountServerDouble::Port() const { return server_->Port(); }

void AccountServerDouble::AddUser(User u) {
  std::lock_guard l(st_->mu);
  st_->users.push_back(std::move(u));
}

std::string AccountServerDouble::IssueCode(const std::string& username,
                                           const std::string& redirect_uri) {
  std::lock_guard l(st_->mu);
  return st_->newCode(username, redirect_uri);
}

void AccountServerDouble::Override(const std::string& method_path, int status, std::string body,
                                   std::map<std::string, std::string> headers) {
  st_->overrides.Set(method_path, status, std::move(body), std::move(headers));
}

std::vector<AccountServerDouble::Seen> AccountServerDouble::Requests() const {
  std::lock_guard l(st_->mu);
  return st_->seen;
}

std::vector<std::string> AccountServerDouble::Mails() const {
  std::lock_guard l(st_->mu);
  return st_->mails;
}

bool AccountServerDouble::TokenLive(const std::string& token) const {
  std::lock_guard l(st_->mu);
  return st_->tokens.count(token) > 0;
}

}  // namespace wendrix::testing
