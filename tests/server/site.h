// Fixture for the request pipeline tests: a Server over a fresh store in a temporary folder,
// a sign-in provider whose extension answer the test chooses, signed-in users, and requests
// sent through the whole handler in memory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/provider.h"
#include "base/time.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/server.h"
#include "store/sessions.h"
#include "store/store.h"
#include "store/users.h"
#include "support/testutil.h"

namespace wendrix::server::testing {

inline base::Context Ctx() { return base::Context::Background(); }

// Extends by the chosen answer and records the tokens it was asked about. A browser's requests
// reach it from several threads at once; the tests read what it recorded once they are quiet.
class FakeProvider : public auth::Provider {
 public:
  Result<int> extend = 3600;
  std::vector<std::string> extended;

  std::string AuthorizeURL(std::string_view, std::string_view, std::string_view,
                           std::string_view) override {
    return "/login";
  }
  Result<auth::Identity> Exchange(const base::Context&, std::string_view, std::string_view,
                                  std::string_view, std::string_view) override {
    return Fail(Error("not used"));
  }
  Result<int> Extend(const base::Context&, std::string_view token) override {
    std::lock_guard lock(mu_);
    extended.emplace_back(token);
    return extend;
  }
  Status Logout(const base::Context&, std::string_view) override { return {}; }

 private:
  std::mutex mu_;
};

struct Options {
  std::vector<std::string> trusted;
  std::string base_url = "http://127.0.0.1:3000";
  std::string storage = "/srv/wendrix";  // Empty: no storage path.
};

class Site {
 public:
  explicit Site(const Options& opts = {}) {
    auto opened = store::Store::Open(dir_.Sub("wendrix.db"), std::string(32, 'k'));
    EXPECT_TRUE(opened) << opened.error().Text();
    if (opened) store_ = std::move(*opened);
    config::Config& c = srv.Cfg;
    c.BaseURL = opts.base_url;
    c.Listen = "127.0.0.1:3000";
    c.StatePath = dir_.path();
    c.Auth.Mode = "dev";
    c.Auth.RedirectPath = "/auth/callback";
    c.SSH.Listen = "127.0.0.1:2222";
    c.TrustedProxies = opts.trusted;
    auto valid = c.Validate();
    EXPECT_TRUE(valid) << valid.error().Text();
    srv.Store = store_.get();
    srv.Auth = provider;
    srv.AdoptStorage(opts.storage);
    handler = srv.Handler();
  }

  // A user and a session for them that expires at the given time; the session's id and token.
  store::Session SignIn(const std::string& name, base::Time expires,
                        const std::string& language = "") {
    auto user = store::UpsertUser(*store_, Ctx(), ++lastAuthID_, name, "", false);
    EXPECT_TRUE(user) << user.error().Text();
    if (!language.empty()) {
      EXPECT_TRUE(store::SetLanguage(*store_, Ctx(), user->ID, language));
    }
    auto session = store::CreateSession(*store_, Ctx(), user->ID, "token-of-" + name, expires);
    EXPECT_TRUE(session) << session.error().Text();
    return session ? *session : store::Session{};
  }

  // The stored expiry of a session.
  base::Time ExpiryOf(const std::string& id) {
    auto s = store::SessionByID(*store_, Ctx(), id);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? s->ExpiresAt : base::Time{};
  }

  // Sends a request through the whole chain. A body makes it a URL-encoded form.
  std::unique_ptr<http::Recorder> Do(const std::string& method, const std::string& target,
                                     http::Headers headers = {}, const std::string& body = "") {
    if (!body.empty() && !headers.Has("Content-Type"))
      headers.Add("Content-Type", "application/x-www-form-urlencoded");
    auto r = http::Request::Make(method, target, headers, body);
    r.SetRemoteAddr("192.0.2.10:5555");
    auto w = std::make_unique<http::Recorder>();
    handler(*w, r);
    return w;
  }

  store::Store& Store() { return *store_; }

  Server srv;
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  http::Handler handler;

 private:
  wendrix::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::int64_t lastAuthID_ = 0;
};

// The Set-Cookie line of the named cookie, "" when the response sets none.
inline std::string SetCookieOf(const http::Recorder& w, const std::string& name) {
  for (const auto& line : w.SentHeaders().Values("Set-Cookie"))
    if (line.starts_with(name + "=")) return line;
  return "";
}

// A Cookie header line built from the cookies a response set (name=value only).
inline std::string CookiesFrom(const http::Recorder& w) {
  std::string out;
  for (const auto& line : w.SentHeaders().Values("Set-Cookie")) {
    std::string pair = line.substr(0, line.find(';'));
    if (pair.find('=') + 1 == pair.size()) continue;  // A cleared cookie.
    if (!out.empty()) out += "; ";
    out += pair;
  }
  return out;
}

}  // namespace wendrix::server::testing
