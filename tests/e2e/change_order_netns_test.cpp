// A repository's changes take effect in the order they landed, whoever made them: the real git
// and OpenSSH clients and the API against the real wendrix serve (CI planned without a docker
// engine, so no job runs). ann pushes many branches over HTTP with her default branch's next
// commit, bob pushes the commit after it over SSH right after her answer, and ann commits once
// more through the API: the branch's push events come in that order, the last change's pipeline
// is the one left standing, and the commit both pushed is ann's, who pushed it first. What
// people read says the same: the timeline of a merge request from the branch lists the pushes
// in that order, each by its own pusher, the commit's pages say ann pushed it, and it counts on
// ann's calendar, not on bob's. A generic webhook delivers the events to a receiver on a
// documentation address inside network and mount namespaces of the test's own, as the address
// guard refuses loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pushpair.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/issues.h"
#include "store/pushers.h"
#include "store/webhooks.h"

namespace wendrix::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Branches of ann's large push: enough that its processing is still under way when bob's push
// and ann's API commit land right after its answer, on a loaded machine as on a quiet one.
constexpr int kBranches = 60;

// One manual job that a newer pipeline of its branch cancels.
constexpr std::string_view kInterruptible =
    "deploy:\n  image: busybox\n  script: [ship]\n  when: manual\n  interruptible: true\n";

// The delivered push events of the ref, as "after actor", in the order they came.
std::vector<std::string> eventsOf(testing::Receiver& rx, const std::string& ref) {
  std::vector<std::string> out;
  for (const testing::Seen& s : rx.Requests()) {
    const json doc = json::parse(s.body, nullptr, false);
    if (doc.is_object() && doc.value("ref", "") == ref)
      out.push_back(doc.value("after", "") + " " + doc.value("actor", ""));
  }
  return out;
}

// The "pushed" rows of a merge request page's timeline, as "actor: subjects", in the page's
// order.
std::vector<std::string> pushedRows(const std::string& html) {
  std::vector<std::string> out;
  const std::string open = "<li class=\"tl tl-pushed\"";
  auto between = [](const std::string& text, const std::string& from, const std::string& to) {
    const std::size_t a = text.find(from);
    if (a == std::string::npos) return std::string("?");
    const std::size_t b = text.find(to, a + from.size());
    return b == std::string::npos ? std::string("?")
                                  : text.substr(a + from.size(), b - a - from.size());
  };
  for (std::size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
    const std::string row = html.substr(at, html.find("</li>", at) - at);
    const std::string link = between(row, "<div class=\"tlhead\"><a ", "</a>");
    const std::string actor = link.substr(link.find('>') + 1);
    out.push_back(actor + ": " + between(row, "<pre class=\"pushlist\">", "</pre>"));
  }
  return out;
}

// The "pushed by" marks of the page's commits, in the page's order.
std::vector<std::string> pushedMarks(const std::string& html) {
  std::vector<std::string> out;
  const std::string open = "<span class=\"pill pushedby\">";
  for (std::size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
    const std::size_t from = at + open.size();
    out.push_back(html.substr(from, html.find("</span>", from) - from));
  }
  return out;
}

// The part of the page from the first place the marker appears up to where the end marker next
// does (the page's end without one); empty when the marker is missing.
std::string partFrom(const std::string& html, const std::string& marker, const std::string& end) {
  const std::size_t at = html.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t stop = html.find(end, at + marker.size());
  return html.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
}

// What a profile page's calendar says under it: its count of contributions.
std::string calendarTotal(const std::string& html) {
  const std::string heat = partFrom(html, "<section class=\"card heat\"", "</section>");
  const std::string open = "<p class=\"muted\">";
  const std::size_t at = heat.find(open);
  if (at == std::string::npos) return "?";
  const std::size_t from = at + open.size();
  return heat.substr(from, heat.find(" \u00b7 ", from) - from);
}

TEST(ChangeOrder, ABranchsChangesTakeEffectInTheOrderTheyLandedWhoeverMadeThem) {
  if (!testing::InPrivateNetwork(kPushPairHosts, 10min)) return;
  PushPair pair;
  GitSite& site = pair.site;
  site.AddConfig("ci:\n  enabled: true\n  docker_binary: /bin/false\n");
  ASSERT_TRUE(pair.Start());
  const std::string seed = pair.Seed();
  ASSERT_FALSE(seed.empty()) << "the first push raised no event";
  ASSERT_TRUE(pair.Clone());
  const PushPerson& ann = pair.people[0];
  const PushPerson& bob = pair.people[1];
  auto git = [&](const PushPerson& p, const std::vector<std::string>& args) {
    auto out = pair.Git(p, args);
    EXPECT_EQ(out.exit_code, 0) << base::Join(args, " ") << "\n" << out.err;
    return base::Trim(out.out);
  };
  auto commit = [&](const std::string& file, const std::string& content,
                    const std::string& author) {
    EXPECT_TRUE(base::WriteFileAtomic(ann.work + "/" + file, content, 0644));
    git(ann, {"add", file});
    git(ann, {"commit", "-q", "--author", author, "-m", file});
    return git(ann, {"rev-parse", "HEAD"});
  };

  auto api = [&](const std::string& path, const std::string& method, const json& body) {
    testing::TempDir tmp;
    std::vector<std::string> args = {"-H", "PRIVATE-TOKEN: " + pair.token};
    if (method == "POST") {
      EXPECT_TRUE(base::WriteFileAtomic(tmp.Sub("body.json"), body.dump(), 0600));
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary",
                               "@" + tmp.Sub("body.json")});
    }
    return Curl(site.URL("/api/v1/" + path), args);
  };
  // A person's contributions on their calendar, as ann sees it.
  auto contributions = [&](const std::string& name) {
    const CurlAnswer a = api("users/" + name, "GET", {});
    EXPECT_EQ(a.code, 200) << a.body;
    const json doc = json::parse(a.body, nullptr, false);
    return doc.is_object() ? doc["counts"].value("contributions", std::int64_t{-1})
                           : std::int64_t{-1};
  };
  // A page as ann reads it.
  const WebSession session = SessionOf(site, pair.ann);
  auto page = [&](const std::string& path) {
    const CurlAnswer a = Curl(site.URL(path), {"-b", session.cookie});
    EXPECT_EQ(a.code, 200) << path;
    return a.body;
  };

  // The pipeline file, on its own, and a branch "release" there that a merge request from main
  // asks to take main's changes.
  commit("wend-ci-cd.yml", std::string(kInterruptible), ann.author);
  git(ann, {"push", "-q", "origin", "main", "main:refs/heads/release"});
  ASSERT_TRUE(site.PushesProcessed());
  const CurlAnswer opened =
      api("projects/ann/shared/merge_requests", "POST",
          {{"source_branch", "main"}, {"target_branch", "release"}, {"title", "Ship main"}});
  ASSERT_EQ(opened.code, 201) << opened.body;
  const std::string mr = std::to_string(json::parse(opened.body).value("iid", 0));
  const std::int64_t ann_before = contributions("ann");
  const std::int64_t bob_before = contributions("bob");
  EXPECT_EQ(bob_before, 0) << "bob made nothing yet";

  // ann's large push: many new branches, main's next commit B and, on "zz", the commit C after
  // it, whose author is nobody on the site.
  const std::string b = commit("b.txt", "b\n", ann.author);
  std::string branches;
  for (int i = 0; i < kBranches; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "b%03d", i);
    branches += "create refs/heads/" + std::string(name) + " HEAD\n";
  }
  {
    base::Command make;
    make.argv = {"git", "update-ref", "--stdin"};
    make.env = ann.env;
    make.dir = ann.work;
    make.input = branches;
    ASSERT_EQ(testing::RunCommand(make).exit_code, 0);
  }
  git(ann, {"checkout", "-q", "-b", "zz"});
  const std::string c = commit("c.txt", "c\n", "Nobody <nobody@elsewhere.test>");
  git(ann, {"checkout", "-q", "main"});
  git(ann, {"push", "-q", "origin", "main", "zz", "refs/heads/b*:refs/heads/b*"});

  // Right after her answer, bob moves main on to C over SSH, and then ann commits D through the
  // API.
  git(bob, {"fetch", "-q", "origin", "zz"});
  git(bob, {"push", "-q", "origin", c + ":refs/heads/main"});
  auto answer = api("projects/ann/shared/repository/commits", "POST",
                    {{"branch", "main"},
                     {"commit_message", "d"},
                     {"actions", {{{"file_path", "d.txt"}, {"content", "d"}}}}});
  ASSERT_EQ(answer.code, 201) << answer.body;
  const std::string d = json::parse(answer.body).value("id", "");
  ASSERT_FALSE(d.empty());

  // Each branch gets its pipeline: on two cores under sanitizers that takes a while.
  ASSERT_TRUE(site.PushesProcessed(std::chrono::seconds(360)));
  const std::size_t want = 1u + 2u + kBranches + 2u + 1u + 1u;
  ASSERT_TRUE(testing::WaitFor([&] { return pair.rx.Hits() >= want; }, 180s))
      << pair.rx.Hits() << " of " << want << "\n"
      << site.server->Out();

  // The branch's events in the order its changes landed.
  const std::vector<std::string> main_events = eventsOf(pair.rx, "refs/heads/main");
  ASSERT_GE(main_events.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(main_events.end() - 3, main_events.end()),
              ::testing::ElementsAre(b + " ann", c + " bob", d + " ann"));

  // The last change's pipeline stands; the earlier ones gave way to it.
  auto pipelines = store::ListPipelines(*site.db, Ctx(), pair.repo.ID);
  ASSERT_TRUE(pipelines) << pipelines.error().Text();
  std::map<std::string, std::string> jobs;  // Commit of main's pipelines to their job's status.
  for (const store::Pipeline& p : *pipelines) {
    if (p.Ref != "refs/heads/main") continue;
    auto list = store::JobsByPipeline(*site.db, Ctx(), p.ID);
    ASSERT_TRUE(list) << list.error().Text();
    ASSERT_EQ(list->size(), 1u);
    jobs[p.CommitSHA] = std::string(store::JobStatusText(list->front().Status)) + " " +
                        std::string(store::JobReasonText(list->front().Reason));
  }
  EXPECT_EQ(jobs[b], "canceled canceled_by_newer_pipeline");
  EXPECT_EQ(jobs[c], "canceled canceled_by_newer_pipeline");
  EXPECT_EQ(jobs[d], "manual ");

  // C's first pusher is ann, whose push landed first.
  auto pushers = store::PushersBySHA(*site.db, Ctx(), pair.repo.ID, {c});
  ASSERT_TRUE(pushers) << pushers.error().Text();
  ASSERT_TRUE(pushers->contains(c));
  EXPECT_EQ(pushers->at(c).Username, "ann");

  // The merge request's timeline: the three changes of main, in the order they landed, each by
  // its own pusher with its commit's subject.
  EXPECT_THAT(pushedRows(page("/ann/shared/-/merge-requests/" + mr)),
              ::testing::ElementsAre("ann: b.txt", "bob: c.txt", "ann: d"));

  // C's author is nobody here: its pages show it as ann's, with the "pushed by" mark, the
  // commit page, main's commit list and the merge request's commits alike; no other commit on
  // them has the mark.
  EXPECT_THAT(pushedMarks(page("/ann/shared/-/commit/" + c)),
              ::testing::ElementsAre("pushed by ann"));
  const std::string list = page("/ann/shared/-/commits?rev=main");
  EXPECT_THAT(pushedMarks(list), ::testing::ElementsAre("pushed by ann"));
  EXPECT_THAT(pushedMarks(partFrom(list, "data-commit=\"" + c + "\"", "data-commit=")),
              ::testing::ElementsAre("pushed by ann"));
  const std::string commits = page("/ann/shared/-/merge-requests/" + mr + "?tab=commits");
  EXPECT_THAT(pushedMarks(commits), ::testing::ElementsAre("pushed by ann"));
  EXPECT_THAT(pushedMarks(partFrom(commits, "/-/commit/" + c + "\"", "</li>")),
              ::testing::ElementsAre("pushed by ann"));

  // ann's calendar counts B, C and D; bob's stays empty, as none of them is his. The profile
  // pages say the same.
  EXPECT_EQ(contributions("ann"), ann_before + 3);
  EXPECT_EQ(contributions("bob"), 0);
  EXPECT_EQ(calendarTotal(page("/users/ann")),
            std::to_string(ann_before + 3) + " contributions in the last 12 months");
  EXPECT_EQ(calendarTotal(page("/users/bob")), "No contributions in the last 12 months");
}

TEST(ChangeOrder, APushsEventComesBeforeTheClosingOfTheIssuesItsCommitsName) {
  if (!testing::InPrivateNetwork(kPushPairHosts, 10min)) return;
  PushPair pair;
  GitSite& site = pair.site;
  // The repository's hook takes the issues' events too.
  store::Webhook h;
  h.Scope = store::ScopeKind::kRepo;
  h.ScopeID = pair.repo.ID;
  h.Name = "issues";
  h.URLTemplate = pair.rx.URL("hooks.test", "/issues");
  h.Events = {"issue"};
  ASSERT_TRUE(store::CreateWebhook(*site.db, Ctx(), h));
  store::NewIssue bug;
  bug.Title = "bug";
  auto issue = store::CreateIssue(*site.db, Ctx(), pair.repo.ID, pair.ann.ID, bug);
  ASSERT_TRUE(issue) << issue.error().Text();
  ASSERT_TRUE(pair.Start());
  const std::string seed = pair.Seed();
  ASSERT_FALSE(seed.empty()) << "the first push raised no event";
  // Over HTTP and over SSH: a commit on main that closes the issue, after a few branches.
  ASSERT_TRUE(pair.Clone());
  const PushPerson& bob = pair.people[1];
  ASSERT_TRUE(base::WriteFileAtomic(bob.work + "/fix.txt", "fix\n", 0644));
  ASSERT_EQ(pair.Git(bob, {"add", "fix.txt"}).exit_code, 0);
  ASSERT_EQ(
      pair.Git(bob, {"commit", "-q", "-m", "Fix it\n\nCloses #" + std::to_string(issue->Number)})
          .exit_code,
      0);
  for (const char* b : {"a1", "a2", "a3"}) ASSERT_EQ(pair.Git(bob, {"branch", b}).exit_code, 0);
  ASSERT_EQ(pair.Git(bob, {"push", "-q", "origin", "main", "a1", "a2", "a3"}).exit_code, 0);
  ASSERT_TRUE(site.PushesProcessed());

  // Seed, three branches, main, and the issue's closing.
  ASSERT_TRUE(testing::WaitFor([&] { return pair.rx.Hits() >= 6u; }, 120s)) << pair.rx.Hits();
  std::vector<std::string> order;
  for (const testing::Seen& s : pair.rx.Requests()) {
    const json doc = json::parse(s.body, nullptr, false);
    if (s.target == "/issues")
      order.push_back("issue " + doc.value("object_kind", ""));
    else
      order.push_back(doc.value("ref", ""));
  }
  EXPECT_THAT(order, ::testing::ElementsAre("refs/heads/main", "refs/heads/a1", "refs/heads/a2",
                                            "refs/heads/a3", "refs/heads/main", "issue issue"));
}

TEST(ChangeOrder, AnAPICommitOnAPushThatHasMovedItsRefsButIsNotYetQueuedComesAfterIt) {
  if (!testing::InPrivateNetwork(kPushPairHosts, 10min)) return;
  PushPair pair;
  GitSite& site = pair.site;
  // git in front of the real one: the next receive-pack, once it has moved the refs and
  // reported, waits before it ends, so its push has landed but its transport has not queued it.
  const std::string folder = site.dir.Sub("holding");
  ASSERT_TRUE(base::MakeDirs(folder, 0755));
  const std::string real = base::Trim(testing::Git({"--exec-path"})) + "/git";
  auto q = [&](const std::string& name) { return base::ShellQuote(folder + "/" + name); };
  ASSERT_TRUE(base::WriteFileAtomic(
      folder + "/git",
      "#!/bin/sh\nhold=0\nfor a do case \"$a\" in receive-pack) hold=1 ;; esac; done\n"
      "if [ $hold = 1 ] && mv " +
          q("hold") + " " + q("taken") +
          " 2>/dev/null; then\n"
          "  " +
          base::ShellQuote(real) + " \"$@\"; rc=$?\n  echo $$ > " + q("held") +
          "\n"
          "  while [ ! -e " +
          q("release") +
          " ]; do sleep 0.05; done\n  exit $rc\nfi\n"
          "exec " +
          base::ShellQuote(real) + " \"$@\"\n",
      0755));
  site.AddConfig("git:\n  binary: " + folder + "/git\n");
  ASSERT_TRUE(pair.Start());
  ASSERT_FALSE(pair.Seed().empty()) << "the first push raised no event";
  ASSERT_TRUE(pair.Clone());
  const PushPerson& bob = pair.people[1];
  ASSERT_TRUE(base::WriteFileAtomic(bob.work + "/b.txt", "b\n", 0644));
  ASSERT_EQ(pair.Git(bob, {"add", "b.txt"}).exit_code, 0);
  ASSERT_EQ(pair.Git(bob, {"commit", "-q", "-m", "b"}).exit_code, 0);
  const std::string b = base::Trim(pair.Git(bob, {"rev-parse", "HEAD"}).out);
  ASSERT_TRUE(base::WriteFileAtomic(folder + "/hold", "", 0644));
  std::thread pushing([&] {
    EXPECT_EQ(pair.Git(bob, {"push", "-q", "origin", "main"}).exit_code, 0);
  });
  const bool held = testing::WaitFor([&] { return base::Exists(folder + "/held"); }, 60s);
  const std::string landed = site.Rev(pair.repo, "refs/heads/main");
  std::string d;
  if (held && landed == b) {
    const json body = {{"branch", "main"},
                       {"commit_message", "d"},
                       {"actions", {{{"file_path", "d.txt"}, {"content", "d"}}}}};
    testing::TempDir tmp;
    EXPECT_TRUE(base::WriteFileAtomic(tmp.Sub("body.json"), body.dump(), 0600));
    // The commit builds on bob's commit, which git has already moved main to. Made while his
    // push is held, it would take its place first; it waits for the push to take its place
    // instead, so it is answered only once the hold ends, which comes after a while either way.
    std::atomic<bool> answered{false};
    CurlAnswer answer;
    std::thread committing([&] {
      answer = Curl(site.URL("/api/v1/projects/ann/shared/repository/commits"),
                    {"-H", "PRIVATE-TOKEN: " + pair.token, "-H", "Content-Type: application/json",
                     "--data-binary", "@" + tmp.Sub("body.json")});
      answered = true;
    });
    (void)testing::WaitFor([&] { return answered.load(); }, 5s);
    (void)base::WriteFileAtomic(folder + "/release", "", 0644);
    committing.join();
    EXPECT_EQ(answer.code, 201) << answer.body;
    d = json::parse(answer.body, nullptr, false).value("id", "");
  }
  (void)base::WriteFileAtomic(folder + "/release", "", 0644);
  pushing.join();
  ASSERT_TRUE(held) << "bob's push never reached the hold";
  ASSERT_EQ(landed, b) << "bob's push had not landed";
  ASSERT_FALSE(d.empty());
  ASSERT_TRUE(site.PushesProcessed());
  ASSERT_TRUE(
      testing::WaitFor([&] { return eventsOf(pair.rx, "refs/heads/main").size() >= 3u; }, 60s));
  const std::vector<std::string> main_events = eventsOf(pair.rx, "refs/heads/main");
  EXPECT_THAT(std::vector<std::string>(main_events.begin() + 1, main_events.end()),
              ::testing::ElementsAre(b + " bob", d + " ann"));
}

}  // namespace
}  // namespace wendrix::e2e
