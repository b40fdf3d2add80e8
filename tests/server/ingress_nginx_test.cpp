// The reverse proxy of the ingress document, run as the document writes it: its nginx example,
// taken from the document itself (the same in every language), with only its addresses put on
// the loopback network and without TLS, in front of the site's handler. Visitors (curl) who
// leave while their git reads wait for the gate of large git reads end that work on the server,
// as they do when they come directly; also when nginx speaks HTTP/1.0 to the server, as it does
// without the example's proxy_http_version.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "authored_repo.h"
#include "base/files.h"
#include "base/gate.h"
#include "base/strings.h"
#include "embedded/embedded.h"
#include "gitrepo/gate.h"
#include "httpclient.h"
#include "support/serveproc.h"
#include "support/testutil.h"

namespace wendrix::server::testing {
namespace {

using namespace std::chrono_literals;

// The nginx example of the ingress document in a language ("" for the base text).
std::string docExample(const std::string& lang) {
  const std::string path = "docs/INGRESS" + (lang.empty() ? "" : "." + lang) + ".md";
  auto doc = embedded::Open(path);
  EXPECT_TRUE(doc) << path;
  if (!doc) return "";
  const std::string text(*doc);
  const std::size_t section = text.find("{#voorbeeld}");
  const std::size_t open = text.find("```\n", section);
  const std::size_t close = text.find("\n```", open + 4);
  EXPECT_NE(section, std::string::npos) << path;
  EXPECT_NE(close, std::string::npos) << path;
  if (section == std::string::npos || close == std::string::npos) return "";
  return text.substr(open + 4, close - open - 4 + 1);
}

// Replaces the one occurrence of from; expects it to be there.
std::string swap(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at == std::string::npos) return text;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// nginx with the server block, in a folder of its own, listening on port.
class Nginx {
 public:
  Nginx(const std::string& server_block, int port) {
    const std::string root = dir_.path();
    std::string conf = "daemon off;\nworker_processes 1;\npid " + root + "/nginx.pid;\n";
    if (::getuid() == 0) conf += "user root;\n";  // Its worker reads the folder of the test.
    conf += "error_log " + root + "/error.log info;\nevents { worker_connections 256; }\nhttp {\n" +
            "access_log " + root + "/access.log;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += std::string(temp) + "_temp_path " + root + "/" + temp + ";\n";
    conf += server_block + "}\n";
    dir_.Write("nginx.conf", conf);
    const std::string bin = base::Exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    proc_ = wendrix::testing::Running::Start(
        {bin, "-p", root, "-e", root + "/error.log", "-c", root + "/nginx.conf"},
        base::Env::FromProcess());
    ok_ = proc_ &&
          wendrix::testing::WaitFor([&] { return wendrix::testing::PortAnswers(port); }, 20s);
    EXPECT_TRUE(ok_) << "nginx did not start: " << (proc_ ? proc_->Err() : "")
                     << base::ReadFile(root + "/error.log").value_or("");
  }
  ~Nginx() {
    if (proc_) {
      proc_->Signal(SIGTERM);
      proc_->WaitExit(20s);
    }
  }
  bool ok() const { return ok_; }
  std::string ErrorLog() const { return base::ReadFile(dir_.Sub("error.log")).value_or(""); }

 private:
  wendrix::testing::TempDir dir_;
  std::unique_ptr<wendrix::testing::Running> proc_;
  bool ok_ = false;
};

// Every language shows the same example, so the one run here is the one each reader gets.
TEST(IngressExample, IsTheSameInEveryLanguage) {
  const std::string base = docExample("");
  EXPECT_THAT(base, ::testing::HasSubstr("proxy_pass http://10.0.0.3:8080;"));
  for (const std::string lang : {"en", "de", "fr"}) EXPECT_EQ(docExample(lang), base) << lang;
}

// Visitors who leave a page whose large git read waits for its turn take the read out of the
// line, through the document's nginx as it stands and with nginx on HTTP/1.0 towards the server.
TEST(IngressExample, VisitorsWhoLeaveEndTheirGitWork) {
  AuthoredRepo repo;
  // A change over the bound of a light diff (2 MiB), so that its page waits at the gate.
  std::string big;
  while (big.size() < (3u << 20)) big += "a line of the large file\n";
  const std::string sha = repo.CommitFiles("Ann", "ann@example.test", {{"a.txt", big}}, "one");
  // One place at the gate, which the test takes, for longer than the test runs. The gate
  // outlives the site's listener, whose stop ends every read still waiting.
  base::Gate gate(1, INT64_MAX, std::chrono::minutes(30));
  gitrepo::UseHeavyGate use(gate);
  Listening web(repo.site.site->handler);
  const std::string upstream = web.URL("");  // http://127.0.0.1:port
  const std::string example = docExample("");
  ASSERT_FALSE(example.empty());

  struct Variant {
    const char* name;
    std::vector<std::string> drop;  // Lines of the example left out.
  };
  const Variant variants[] = {
      {"the example as written", {}},
      {"nginx on HTTP/1.0 towards the server",
       {"        proxy_http_version 1.1;\n", "        proxy_set_header Connection \"\";\n"}},
  };
  const std::vector<std::string> paths = {"/ann/web/-/commit/" + sha,
                                          "/ann/web/-/archive/" + sha + "/web-" + sha + ".zip"};
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const int port = wendrix::testing::FreePort();
    std::string block =
        swap(example, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port) + ";");
    block = swap(block, "http://10.0.0.3:8080", upstream);
    for (const std::string& line : v.drop) block = swap(block, line, "");
    Nginx nginx(block, port);
    ASSERT_TRUE(nginx.ok());

    auto held = gate.Enter(base::Context::Background());
    ASSERT_TRUE(held);
    std::vector<std::unique_ptr<wendrix::testing::Running>> visitors;
    for (int round = 0; round < 2; ++round) {
      for (const std::string& path : paths) {
        visitors.push_back(
            wendrix::testing::Running::Start({"curl", "-sS", "-o", "/dev/null", "--max-time", "600",
                                              "http://127.0.0.1:" + std::to_string(port) + path},
                                             base::Env::FromProcess()));
      }
    }
    ASSERT_TRUE(wendrix::testing::WaitFor([&] { return gate.Waiting() == visitors.size(); }, 60s))
        << gate.Waiting() << " reads wait\n"
        << nginx.ErrorLog();
    for (auto& visitor : visitors) {
      visitor->Signal(SIGKILL);
      visitor->WaitExit(20s);
    }
    ASSERT_TRUE(wendrix::testing::WaitFor([&] { return gate.Waiting() == 0; }, 60s))
        << gate.Waiting() << " reads still wait for visitors who left\n"
        << nginx.ErrorLog();
    // None of them runs once the place is free.
    held.reset();
    EXPECT_EQ(gate.Running(), 0u);
  }
}

}  // namespace
}  // namespace wendrix::server::testing
