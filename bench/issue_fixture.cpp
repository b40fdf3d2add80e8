// Prepares the state folder for bench/issue_list.sh: the instance key, the user "bench" with a
// personal access token, nine more users who are members, and the public repository "garden"
// with 8 labels, 3 milestones and the given number of issues, each with one or two labels, one
// or two assignees and, for every other issue, a comment. Prints the token.
//   issue_fixture <state folder> <issues>
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "fixture.h"
#include "store/issues.h"
#include "store/members.h"
#include "store/repos.h"
#include "store/store.h"
#include "store/tokens.h"
#include "store/users.h"

namespace {

// Fills a new store in the order the ids require: users, then the repository, its members, labels
// and milestones, and last the issues that refer to them. Issues pick from these lists by index
// modulo the list length, so the same count gives the same spread in each run. A checked step that
// fails ends the run through this helper with exit code 1, and standard output stays empty.
int fail(const std::string& what, const wendrix::Error& err) {
  std::fprintf(stderr, "issue_fixture: %s: %s\n", what.c_str(), err.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wendrix;
  if (argc != 3) {
    std::fputs("usage: issue_fixture <state folder> <issues>\n", stderr);
    return 2;
  }
  const std::string state = argv[1];
  // Must start with a decimal number, since std::stoi throws otherwise; 0 or less creates no
  // issues.
  const int count = std::stoi(argv[2]);
  auto db = bench::NewState(state);
  if (!db) return fail("state", db.error());
  store::Store& st = **db;
  auto ctx = base::Context::Background();
  auto owner = store::UpsertUser(st, ctx, 1, "bench", "", false);
  if (!owner) return fail("user", owner.error());
  auto repo = store::CreateRepo(st, ctx, store::RepoOwner::kUser, owner->ID, "garden", "", "main",
                                "public");
  if (!repo) return fail("repository", repo.error());
  // The owner is entry 0, so with the nine below there are ten people to pick from.
  std::vector<std::int64_t> people = {owner->ID};
  for (int i = 1; i <= 9; ++i) {
    const std::string name = "person" + std::to_string(i);
    // The number 1 went to bench, so these users take 2 to 10.
    auto u = store::UpsertUser(st, ctx, 1 + i, name, "", false);
    if (!u) return fail("user", u.error());
    if (auto m = store::SetMember(st, ctx, store::ScopeKind::kRepo, repo->ID, name, "reporter"); !m)
      return fail("member", m.error());
    people.push_back(u->ID);
  }
  std::vector<std::int64_t> labels;
  for (const char* name : {"bug", "feature", "docs", "ui", "api", "ci", "security", "question"}) {
    auto l = store::UpsertLabel(st, ctx, repo->ID, name, "");
    if (!l) return fail("label", l.error());
    labels.push_back(l->ID);
  }
  std::vector<std::int64_t> milestones;
  for (const char* title : {"v1", "v2", "v3"}) {
    auto m = store::UpsertMilestone(st, ctx, repo->ID, title, "2027-06-01");
    if (!m) return fail("milestone", m.error());
    milestones.push_back(m->ID);
  }
  // For i = 12 the labels are api (12 % 8 = 4) and question (15 % 8 = 7), the assignees person2
  // and person7, the milestone v1 and the author person4 (84 % 10); the issue stays open and
  // person2 comments.
  for (int i = 0; i < count; ++i) {
    store::NewIssue in;
    in.Title = "Issue number " + std::to_string(i + 1) + " about the garden gate";
    in.Description = "Steps:\n\n- [ ] look at it\n- [x] write it down\n\nIt squeaks when opened.";
    in.LabelIDs = {labels[i % labels.size()]};
    if (i % 3 == 0) in.LabelIDs.push_back(labels[(i + 3) % labels.size()]);
    in.AssigneeIDs = {people[i % people.size()]};
    // Half the list of ten away from the first assignee, so the two always differ.
    if (i % 4 == 0) in.AssigneeIDs.push_back(people[(i + 5) % people.size()]);
    in.MilestoneID = milestones[i % milestones.size()];
    // 7 and 10 share no factor, so ten issues in a row have ten different authors.
    auto is = store::CreateIssue(st, ctx, repo->ID, people[(i * 7) % people.size()], in);
    if (!is) return fail("issue", is.error());
    if (i % 5 == 0) (void)store::SetIssueState(st, ctx, is->ID, "closed");
    if (i % 2 == 0) {
      auto n = store::AddIssueNote(st, ctx, repo->ID, is->ID, people[i % people.size()], "Seen.");
      if (!n) return fail("comment", n.error());
    }
  }
  auto token = store::CreateToken(st, ctx, owner->ID, "bench");
  if (!token) return fail("token", token.error());
  // Closed before the token is printed, so whoever reads the token finds the store already closed
  // by this program.
  if (auto closed = st.Close(); !closed) return fail("store", closed.error());
  std::printf("%s\n", token->c_str());
  return 0;
}
