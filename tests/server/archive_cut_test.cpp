// Archives as real clients read them (curl over HTTP/1.1 and HTTP/1.0, against the site's
// handler on a loopback port): while the gate of large git reads is full, the archive is refused
// as busy before its first byte; an archive whose git fails midway is cut off so that every
// client sees a failure, never a whole-looking download.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authored_repo.h"
#include "base/crypto.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/gate.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "gitrepo/gate.h"
#include "httpclient.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Fetched {
  int exit_code = -1;
  std::string headers;  // The status line and header lines, lower case.
  std::string body;
};

// The URL fetched by curl in the HTTP version ("1.0" or "1.1"), its exit status, headers and body.
Fetched fetch(const Listening& web, const std::string& path, const std::string& version,
              const wendrix::testing::TempDir& dir) {
  const std::string head = dir.Sub("head"), body = dir.Sub("body");
  (void)::unlink(head.c_str());
  (void)::unlink(body.c_str());
  base::Command cmd;
  cmd.argv = {"curl", "-sS", "--http" + version, "--max-time", "120", "-D", head,
              "-o",   body,  web.URL(path)};
  cmd.timeout = std::chrono::seconds(150);
  base::Output out = wendrix::testing::RunCommand(cmd);
  Fetched f;
  f.exit_code = out.exit_code;
  f.headers = base::ToLower(base::ReadFile(head).value_or(""));
  f.body = base::ReadFile(body).value_or("");
  return f;
}

class ArchiveCut : public ::testing::Test {
 protected:
  void SetUp() override {
    // A file of random bytes that no compression shrinks, then one git cannot read.
    auto noise = base::RandomBytes(4 << 20);
    ASSERT_TRUE(noise);
    sha_ = repo_.CommitFiles("Ann", "ann@example.test", {{"a.bin", *noise}, {"z.txt", "lost\n"}},
                             "two files");
    bare_ = *gitrepo::Dir(repo_.site.dir.Sub("storage"), "ann", "web");
    base::Command tag;
    tag.argv = {"git", "-C", bare_, "tag", "v1", sha_};
    ASSERT_TRUE(wendrix::testing::RunCommand(tag).ok());
  }

  // Removes the object of z.txt from the bare repository: git archive writes a.bin, then fails.
  void loseTheLastFile() {
    base::Command blob;
    blob.argv = {"git", "-C", bare_, "rev-parse", sha_ + ":z.txt"};
    auto out = wendrix::testing::RunCommand(blob);
    ASSERT_TRUE(out.ok()) << out.err;
    const std::string id = base::Trim(out.out);
    const std::string object = bare_ + "/objects/" + id.substr(0, 2) + "/" + id.substr(2);
    ASSERT_EQ(::unlink(object.c_str()), 0) << object << " is no loose object";
  }

  // The archive routes of the site and the API, in both formats.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const std::string format : {"zip", "tar.gz"}) {
      out.push_back("/ann/web/-/branches/archive?name=" + repo_.repo.DefaultBranch +
                    "&format=" + format);
      out.push_back("/ann/web/-/tags/archive?name=v1&format=" + format);
      out.push_back("/ann/web/-/archive/" + sha_ + "/web-" + sha_ + "." + format);
      out.push_back("/api/v1/projects/ann/web/repository/tags/v1/archive?format=" + format);
    }
    return out;
  }

  AuthoredRepo repo_;
  wendrix::testing::TempDir dir_;
  std::string sha_, bare_;
};

// While every place at the gate of large git reads stays taken, an archive is 503 with
// Retry-After and the reason, in both versions, without the download's headers.
TEST_F(ArchiveCut, AFullGateRefusesTheArchiveAsBusy) {
  base::Gate gate(1, INT64_MAX, std::chrono::milliseconds(200));
  gitrepo::UseHeavyGate use(gate);
  auto held = gate.Enter(base::Context::Background());
  ASSERT_TRUE(held);
  Listening web(repo_.site.site->handler);
  for (const std::string& path : paths()) {
    for (const std::string version : {"1.1", "1.0"}) {
      SCOPED_TRACE(path + " in HTTP/" + version);
      Fetched f = fetch(web, path, version, dir_);
      EXPECT_EQ(f.exit_code, 0);
      EXPECT_THAT(f.headers, HasSubstr(" 503 "));
      EXPECT_THAT(f.headers, HasSubstr("retry-after: 30\r\n"));
      EXPECT_THAT(f.headers, Not(HasSubstr("content-disposition")));
      EXPECT_THAT(f.body, HasSubstr("busy with other large git reads"));
    }
  }
  // With the place free again, the same archive is whole.
  held.reset();
  Fetched f = fetch(web, paths().front(), "1.1", dir_);
  EXPECT_EQ(f.exit_code, 0);
  EXPECT_THAT(f.headers, HasSubstr(" 200 "));
  EXPECT_GT(f.body.size(), std::size_t{4} << 20);
}

// git fails after the archive's first bytes went out: every client sees the failure (curl
// exits with an error), in HTTP/1.1 (chunked) and HTTP/1.0 (no framing) alike.
TEST_F(ArchiveCut, AnArchiveCutMidwayFailsAtTheClient) {
  loseTheLastFile();
  Listening web(repo_.site.site->handler);
  for (const std::string& path : paths()) {
    for (const std::string version : {"1.1", "1.0"}) {
      SCOPED_TRACE(path + " in HTTP/" + version);
      Fetched f = fetch(web, path, version, dir_);
      EXPECT_THAT(f.headers, HasSubstr(" 200 "));
      EXPECT_GT(f.body.size(), 0u);  // Cut after its first bytes.
      EXPECT_NE(f.exit_code, 0) << "the cut archive looked whole (" << f.body.size() << " bytes)";
    }
  }
}

}  // namespace
}  // namespace wendrix::server::testing
