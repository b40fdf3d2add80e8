// Closing keywords: the numbers texts name, and closing them after a push or before a merge.
#include "issueops/closing.h"

#include <algorithm>

#include "base/utf8.h"
#include "gitrepo/bare.h"
#include "store/issues.h"
#include "textpat/textpat.h"

namespace wendrix::issueops {

namespace {

// The commit messages of a range, newest first, at most kCloseCommits of them. Each is the
// whole message as written, trimmed: a backquote that opens on one line of the first paragraph
// and closes on the next is no code span, which git's subject, with that paragraph's lines
// joined by blanks, would make it.
Result<std::vector<std::string>> rangeTexts(const Env& env, const base::Context& ctx,
                                            const store::Repo& repo, const std::string& from,
                                            const std::string& to) {
  const std::string dir = TRY(gitrepo::Dir(env.Storage, repo.OwnerPath, repo.Name));
  auto [call, cancel] = base::WithTimeout(ctx, env.Limit);
  auto messages = gitrepo::RangeMessages(call, env.Git, dir, from, to, kCloseCommits);
  cancel();
  if (!messages) return Fail(messages.error());
  std::vector<std::string> texts;
  for (const std::string& m : *messages) {
    if (texts.size() == static_cast<std::size_t>(kCloseCommits)) break;
    texts.emplace_back(base::TrimUnicodeSpace(m));
  }
  return texts;
}

}  // namespace

std::vector<std::int64_t> closingNumbers(std::span<const std::string> texts) {
  return textpat::ClosingNumbers(texts);
}

std::string commitText(const gitrepo::Commit& commit) {
  std::string_view body = base::TrimUnicodeSpace(commit.Body);
  if (commit.Subject.empty()) return std::string(body);
  if (body.empty()) return commit.Subject;
  return commit.Subject + "\n\n" + std::string(body);
}

void closeIssueNumbers(const Env& env, const base::Context& ctx,
                       const std::vector<std::int64_t>& numbers, const store::Repo& repo,
                       const store::User& actor) {
  if (!env.Store) return;
  for (std::int64_t number : numbers) {
    auto [call, cancel] = base::WithTimeout(ctx, env.Limit);
    auto issue = store::IssueByNumber(*env.Store, call, repo.ID, number);
    if (!issue || issue->Status == "closed") continue;
    auto changed = store::SetIssueState(*env.Store, call, issue->ID, "closed");
    cancel();
    // Only the call that changed the status raises the event, so a number named twice, or
    // closed by two pushes at once, gives one.
    if (changed && *changed && env.Hook) env.Hook(number, actor.Username, "closed", "", repo);
  }
}

std::vector<std::string> mergeCloseTexts(const Env& env, const base::Context& ctx,
                                         const store::Repo& repo, const store::MergeRequest& mr) {
  std::vector<std::string> texts{mr.Description};
  if (env.Storage.empty()) return texts;
  // Full ref names after "--end-of-options": a branch named like an option or shadowed by a
  // tag is still the branch.
  auto commits =
      rangeTexts(env, ctx, repo, "refs/heads/" + mr.TargetBranch, "refs/heads/" + mr.SourceBranch);
  if (commits) texts.insert(texts.end(), commits->begin(), commits->end());
  return texts;
}

void closeIssuesOnPush(const Env& env, std::string_view old_id, std::string_view new_id,
                       const store::Repo& repo, const store::User& pusher) {
  if (!env.Store || env.Storage.empty()) return;
  // The push has happened: no request may cancel its bookkeeping, only the time limit.
  base::Context bg = base::Context::Background();
  auto texts = rangeTexts(env, bg, repo, std::string(old_id), std::string(new_id));
  if (!texts) return;
  closeIssueNumbers(env, bg, closingNumbers(*texts), repo, pusher);
}

}  // namespace wendrix::issueops
