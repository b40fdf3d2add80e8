// The exec command's grammar and the reduction of the key-exchange list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "sshd/internal.h"

namespace wendrix::sshd {
namespace {

using ::testing::ElementsAre;
using Words = std::vector<std::string>;

TEST(SplitCommand, Cases) {
  struct Case {
    std::string_view name, in;
    Words want;
  };
  const Case kCases[] = {
      {"git's own form", "git-upload-pack 'ann/site.git'", {"git-upload-pack", "ann/site.git"}},
      {"blanks and tabs", "  a \t b  ", {"a", "b"}},
      {"double quotes keep blanks and single quotes", "x \"a 'b' c\"", {"x", "a 'b' c"}},
      {"quote inside a word", "ab'c d'e", {"abc de"}},
      {"empty quotes add nothing", "a '' \"\" b", {"a", "b"}},
      {"unclosed quote runs to the end", "a 'b c", {"a", "b c"}},
      {"no escapes", "a\\ b", {"a\\", "b"}},
      {"nothing", " \t ", {}},
  };
  for (const auto& c : kCases) EXPECT_EQ(SplitCommand(c.in), c.want) << c.name;
}

TEST(ParseGitCommand, ServicesAndPaths) {
  struct Case {
    std::string_view name, command;
    Service service;
    std::string owner, repo;
  };
  const Case kCases[] = {
      {"quoted with .git", "git-upload-pack 'ann/site.git'", Service::kUploadPack, "ann", "site"},
      {"short name, leading slash", "upload-pack /ann/site", Service::kUploadPack, "ann", "site"},
      {"push", "git-receive-pack 'ops/tools.git'", Service::kReceivePack, "ops", "tools"},
      {"short push", "receive-pack ops/tools", Service::kReceivePack, "ops", "tools"},
      {"blanks inside the quotes", "git-upload-pack ' /ann/site.git '", Service::kUploadPack, "ann",
       "site"},
      {"upper-case suffix stays", "git-upload-pack 'ann/site.GIT'", Service::kUploadPack, "ann",
       "site.GIT"},
      {"two dots inside the name", "git-upload-pack '/ann/a..b.git'", Service::kUploadPack, "ann",
       "a..b"},
      {"two dots inside the owner", "receive-pack a..b/..x", Service::kReceivePack, "a..b", "..x"},
  };
  for (const auto& c : kCases) {
    auto req = ParseGitCommand(SplitCommand(c.command));
    ASSERT_TRUE(req) << c.name << ": " << req.error().Text();
    EXPECT_EQ(req->service, c.service) << c.name;
    EXPECT_EQ(req->owner, c.owner) << c.name;
    EXPECT_EQ(req->name, c.repo) << c.name;
  }
}

TEST(ParseGitCommand, Refusals) {
  struct Case {
    std::string_view command, want;
  };
  const Case kCases[] = {
      {"git-upload-pack owner/sub/repo", kBadPath},
      {"git-upload-pack owner/", kBadPath},
      {"git-upload-pack /repo.git", kBadPath},
      {"git-upload-pack owner/../x", kBadPath},
      {"git-upload-pack ../x", kBadPath},
      {"git-upload-pack owner/..", kBadPath},
      {"git-upload-pack '/owner/...git'", kBadPath},
      {"git-upload-pack ../repo", kBadPath},
      {"git-upload-pack //", kBadPath},
      {"git-upload-pack owner/repo extra", kOnlyGit},
      {"git-upload-pack", kOnlyGit},
      {"sh -c id", kOnlyGit},
      {"git-upload-archive owner/repo", kOnlyGit},
      {"Git-Upload-Pack owner/repo", kOnlyGit},
      {"", kOnlyGit},
  };
  for (const auto& c : kCases) {
    auto req = ParseGitCommand(SplitCommand(c.command));
    ASSERT_FALSE(req) << c.command;
    EXPECT_EQ(req.error().Text(), c.want) << c.command;
  }
}

TEST(ReduceKex, KeepsOrderDropsUnsupportedDuplicatesAndSHA1) {
  const std::set<std::string> supported = {"curve25519-sha256", "ecdh-sha2-nistp256",
                                           "diffie-hellman-group14-sha1",
                                           "diffie-hellman-group14-sha256"};
  auto has = [&](const std::string& n) { return supported.count(n) > 0; };
  EXPECT_THAT(ReduceKex({"mlkem768x25519-sha256", "curve25519-sha256", "", "ecdh-sha2-nistp256",
                         "curve25519-sha256", "diffie-hellman-group14-sha256",
                         "diffie-hellman-group14-sha1"},
                        has),
              ElementsAre("curve25519-sha256", "ecdh-sha2-nistp256",
                          "diffie-hellman-group14-sha256", "curve25519-sha256@libssh.org"));
  // The alias is not added twice when the library kept it in its place.
  EXPECT_THAT(
      ReduceKex({"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256"},
                [](const std::string&) { return true; }),
      ElementsAre("curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256"));
}

// A fetch's client has sent all its git waits for once its "done" line is complete, however its
// bytes are split; other lines, a line that only begins with "done", and input that is no
// series of packet lines never are.
TEST(DoneWatch, FindsTheLastLineOfAFetch) {
  const std::string want = "0032want 0123456789012345678901234567890123456789\n";
  struct Case {
    std::string_view name;
    Words pieces;
    bool done;
  };
  const Case kCases[] = {
      {"a clone", {want + "0000" + "0009done\n"}, true},
      {"without its newline", {want + "00000008done"}, true},
      {"split in every place", {"0", "032", want.substr(4) + "00", "0", "000", "09do", "ne", "\n"},
       true},
      {"haves still to come", {want + "0000" + "0032have 0123456789012345678901234567890123456789\n"},
       false},
      {"a line that begins with done", {want + "0000" + "000adone!\n"}, false},
      {"no packet lines", {"zzzz0009done\n"}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : kCases) {
    DoneWatch watch;
    bool done = false;
    for (const std::string& piece : c.pieces) done = watch.Feed(piece);
    EXPECT_EQ(done, c.done) << c.name;
  }
}

TEST(KexAlgorithms, OffersTheModernExchangesOfThisLibraryAndNoSHA1) {
  std::vector<std::string> kex = KexAlgorithms();
  EXPECT_THAT(kex, ::testing::Contains("curve25519-sha256"));
  EXPECT_THAT(kex, ::testing::Contains("curve25519-sha256@libssh.org"));
  for (const auto& name : kex) EXPECT_FALSE(name.ends_with("sha1")) << name;
}

}  // namespace
}  // namespace wendrix::sshd
