// The gate of large git reads in the real wendrix serve, pinned to one processor (so the gate
// has one place) and trusting 127.0.0.1 as its proxy (so each curl client names its own address
// with "X-Forwarded-For"): eight clients of eight networks loop on the page of a commit that
// adds a large file, whose git diff the site's git program holds until the test lets it go.
// Meanwhile a bystander's one-file commit page, compare page and JSON diff in another
// repository are served whole, and the JSON diff of the large commit, refused once its wait at
// the gate ran out, says when to come back.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gitsite.h"

namespace wendrix::e2e {
namespace {

using namespace std::chrono_literals;

// The first processor this test may run on.
std::string firstProcessor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) return std::to_string(i);
  return "0";
}

std::string Lines(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += "row " + std::to_string(i) + "\n";
  return out;
}

TEST(HeavyReadsServed, ABystandersSmallDiffIsServedWhileLargeReadsHoldEveryPlace) {
  GitSite site;
  store::User ann = site.User("ann");
  store::Repo large = site.Repo(ann, "large", "public");
  store::Repo small = site.Repo(ann, "small", "public");
  const std::string token = site.Token(ann);
  // Every diff of the large repository is noted, then held while the file "hold" exists.
  const std::string started = site.dir.Sub("started"), hold = site.dir.Sub("hold");
  const std::string wrapper = site.dir.Write(
      "bin/git", "#!/bin/sh\n"
                 "case \"$*\" in\n"
                 "  *large.git*' diff '*)\n"
                 "    echo diff >> '" +
                     started +
                     "'\n"
                     "    while [ -e '" +
                     hold +
                     "' ]; do sleep 0.05; done ;;\n"
                     "esac\n"
                     "exec git \"$@\"\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  site.AddConfig("trusted_proxies: [\"127.0.0.1/32\"]\ngit:\n  binary: " + wrapper + "\n");
  site.launcher = {"taskset", "-c", firstProcessor()};
  site.Start();

  const std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  CommitFile(site, work, "README.md", "large\n", "start");
  CommitFile(site, work, "data.txt", Lines(3 << 20), "add the data");
  const std::string big = base::Trim(site.Git({"rev-parse", "HEAD"}, work).out);
  ASSERT_EQ(site.Git({"push", "-q", site.URL(large, "ann", token), "main"}, work).exit_code, 0);
  const std::string other = site.dir.Sub("other");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", other}).exit_code, 0);
  const std::string first = CommitFile(site, other, "notes.txt", "one\n", "start");
  const std::string one = CommitFile(site, other, "notes.txt", "one\nbystander line\n", "one file");
  ASSERT_EQ(site.Git({"push", "-q", site.URL(small, "ann", token), "main"}, other).exit_code, 0);
  ASSERT_TRUE(site.PushesProcessed());

  ASSERT_TRUE(base::WriteFileAtomic(hold, "", 0644));
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> loopers;
  for (int i = 1; i <= 8; ++i) {
    loopers.emplace_back([&, i] {
      while (!stop) {
        CurlAnswer a = Curl(site.URL("/ann/large/-/commit/" + big),
                            {"-H", "X-Forwarded-For: 10.0." + std::to_string(i) + ".1"});
        ++answered;
        if (a.code != 200 && a.code != 503) ADD_FAILURE() << a.code << " " << a.body;
      }
    });
  }
  const auto diffsStarted = [&] {
    std::string text = base::ReadFile(started).value_or("");
    return std::count(text.begin(), text.end(), '\n');
  };
  // One large read holds the one place; the others wait at the gate.
  ASSERT_TRUE(testing::WaitFor([&] { return diffsStarted() >= 1; }, 120s));

  const std::vector<std::string> bystander = {"-H", "X-Forwarded-For: 192.0.2.7"};
  CurlAnswer page = Curl(site.URL("/ann/small/-/commit/" + one), bystander);
  EXPECT_EQ(page.code, 200) << page.body;
  EXPECT_NE(page.body.find("bystander line"), std::string::npos);
  CurlAnswer compared =
      Curl(site.URL("/ann/small/-/compare?from=" + first + "&to=" + one), bystander);
  EXPECT_EQ(compared.code, 200) << compared.body;
  EXPECT_NE(compared.body.find("bystander line"), std::string::npos);
  std::vector<std::string> withToken = bystander;
  withToken.insert(withToken.end(), {"-H", "PRIVATE-TOKEN: " + token});
  CurlAnswer diff = Curl(site.URL("/api/v1/projects/ann/small/repository/commits/" + one + "/diff"), withToken);
  EXPECT_EQ(diff.code, 200) << diff.body;
  EXPECT_NE(diff.body.find("+bystander line"), std::string::npos) << diff.body;
  // All that while, the large read held the one place.
  EXPECT_EQ(diffsStarted(), 1);

  // The large commit's JSON diff waits its turn behind the looping clients until its wait runs
  // out: the refusal says when to come back, as a page's does.
  CurlAnswer refused = Curl(site.URL("/api/v1/projects/ann/large/repository/commits/" + big + "/diff"),
                            {"-H", "X-Forwarded-For: 198.51.100.9", "-H", "PRIVATE-TOKEN: " + token});
  EXPECT_EQ(refused.code, 503) << refused.body;
  EXPECT_EQ(CurlHeader(refused, "Retry-After"), "30");
  EXPECT_NE(CurlHeader(refused, "Content-Type").find("application/json"), std::string::npos)
      << refused.headers << refused.body;

  stop = true;
  ASSERT_EQ(::unlink(hold.c_str()), 0);
  for (std::thread& t : loopers) t.join();
  EXPECT_GE(answered.load(), 8);
}

}  // namespace
}  // namespace wendrix::e2e
