// Fixture for the creation and administration tests: the request-pipeline Site with a real
// storage folder, the real git, a hook program that accepts every push, a state directory, and
// signed-in users whose form token the tests send.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "http/form.h"
#include "site.h"
#include "store/sessions.h"
#include "support/testutil.h"

namespace wendrix::server::testing {

// The message key of an error ("" for none).
// Form fields in their order.
using Fields = std::vector<std::pair<std::string, std::string>>;

class CreateSite {
 public:
  explicit CreateSite(bool with_storage = true) {
    EXPECT_TRUE(base::MakeDirs(dir.Sub("storage"), 0755));
    site = std::make_unique<Site>(Options{.storage = with_storage ? dir.Sub("storage") : ""});
    site->srv.Git = "git";
    site->srv.HookBin = "/bin/true";
    site->srv.StateDir = dir.Sub("state");
    EXPECT_TRUE(base::MakeDirs(site->srv.StateDir, 0750));
  }

  Server& srv() { return site->srv; }
  store::Store& st() { return site->Store(); }

  // A signed-in user; its session's cookie and form token.
  store::Session As(const std::string& name) {
    return site->SignIn(name, base::Now() + std::chrono::hours(24));
  }

  // A URL-encoded POST as the session (visitor without one), the form token added.
  std::unique_ptr<http::Recorder> Post(const store::Session* s, const std::string& target,
                                       const Fields& fields, http::Headers h = {}) {
    http::Values form;
    for (const auto& [k, v] : fields) form.Add(k, v);
    if (s) {
      h.Add("Cookie", "wendrix_session=" + s->ID);
      if (!form.Has("csrf")) form.Set("csrf", s->CSRF);
    }
    std::string body = form.Encode();
    if (body.empty()) body = "x=";
    return site->Do("POST", target, h, body);
  }
  std::unique_ptr<http::Recorder> Get(const store::Session* s, const std::string& target,
                                      http::Headers h = {}) {
    if (s) h.Add("Cookie", "wendrix_session=" + s->ID);
    return site->Do("GET", target, h);
  }

  wendrix::testing::TempDir dir;
  std::unique_ptr<Site> site;
};

}  // namespace wendrix::server::testing
