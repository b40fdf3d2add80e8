#include <gtest/gtest.h>

#include <chrono>

#include "http/client.h"
#include "http/server.h"
#include "site.h"

namespace wendrix::server::testing {
namespace {

TEST(RouteTable, RegisteredRowsAndTheRouterAnswers) {
  Site site;
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* body;   // Null: not checked.
    const char* allow;  // Null: no Allow header expected.
  };
  const Case cases[] = {
      {"health", "GET", "/healthz", 200, "ok\n", nullptr},
      {"health takes no other method", "POST", "/healthz", 405, nullptr, "GET, HEAD"},
      // "/logout" is a user's short address for GET; a path no GET pattern takes shows the 405.
      {"clearing the cache is POST only", "GET", "/setup/cache/clear", 405, nullptr, "POST"},
      // Two segments are an owner and a repository for GET: no repository "-/lang".
      {"language switch is not a page", "GET", "/-/lang", 404, "404 page not found\n", nullptr},
      {"unknown path", "GET", "/no/such/page", 404, "404 page not found\n", nullptr},
      {"the backup servers are a row now: a visitor signs in first", "GET", "/admin/backup", 302,
       nullptr, nullptr},
      {"the pipeline settings are a row now: a visitor signs in first", "GET", "/admin/pipelines",
       302, nullptr, nullptr},
      {"help is a row now", "GET", "/help", 200, nullptr, nullptr},
      {"cleaned path redirected", "GET", "/a/../healthz", 301, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto w = site.Do(c.method, c.target);
    EXPECT_EQ(w->Code(), c.status) << c.name;
    if (c.body) {
      EXPECT_EQ(w->Body(), c.body) << c.name;
    }
    if (c.allow) {
      EXPECT_EQ(w->SentHeaders().Get("Allow"), c.allow) << c.name;
    }
  }
  EXPECT_EQ(site.Do("GET", "/a/../healthz")->SentHeaders().Get("Location"), "/healthz");
}

// Over a real connection: HEAD of the health answer has its status and no body, and every
// answer of the router carries the security headers.
TEST(RouteTable, OverTheWire) {
  Site site;
  auto srv = http::Server::Listen("127.0.0.1:0", site.handler);
  ASSERT_TRUE(srv) << srv.error().Text();
  (*srv)->Start();
  std::string base = "http://" + (*srv)->Addr();
  http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(10)});

  auto head = client.Do(Ctx(), {.method = "HEAD", .url = base + "/healthz"});
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");

  auto get = client.Get(Ctx(), base + "/healthz");
  ASSERT_TRUE(get) << get.error().Text();
  EXPECT_EQ(get->body, "ok\n");

  for (const char* path : {"/healthz", "/missing"}) {
    auto res = client.Get(Ctx(), base + path);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->headers.Get("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(res->headers.Get("X-Content-Type-Options"), "nosniff") << path;
  }
  (*srv)->Shutdown(std::chrono::seconds(2));
}

}  // namespace
}  // namespace wendrix::server::testing
