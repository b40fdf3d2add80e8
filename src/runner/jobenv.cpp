// What a job sees: the CI secrets of its group and repository, its own variables, the
// predefined variables, its identity and token, and the git settings; and the values its log
// must mask.
#include "runner/jobenv.h"

#include <charconv>

#include "access/patterns.h"
#include "base/files.h"
#include "base/format.h"
#include "base/netip.h"
#include "base/strings.h"
#include "ci/vars.h"
#include "gitrepo/bare.h"
#include "gitrepo/history.h"
#include "gitrepo/run.h"
#include "runner/runner.h"
#include "runner/workspace.h"
#include "store/merge_requests.h"
#include "store/patterns.h"
#include "store/secrets.h"

namespace wendrix::runner {

namespace {

// A count that is missing, below 1 or followed by other text reads as 0, so the next entry starts
// at index 0: " 2 " gives 2, "2x" gives 0.
int configCount(const EnvMap& env) {
  auto it = env.find("GIT_CONFIG_COUNT");
  if (it == env.end()) return 0;
  std::string t = base::Trim(it->second);
  int n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || n < 1) return 0;
  return n;
}

// n is the next free index and moves on with each call. With n at 2 this writes KEY_2 and VALUE_2
// and sets the count to 3; git reads only the indexes below the count, so a pair without the
// raised count would be ignored.
void addConfig(EnvMap& env, int& n, const std::string& key, const std::string& value) {
  env["GIT_CONFIG_KEY_" + std::to_string(n)] = key;
  env["GIT_CONFIG_VALUE_" + std::to_string(n)] = value;
  ++n;
  env["GIT_CONFIG_COUNT"] = std::to_string(n);
}

std::string get(const EnvMap& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? "" : it->second;
}

}  // namespace

// Entries at or above the count are not looked at, since git does not read them either. New
// entries go after the existing ones, which keep their numbers.
void markWorkspaceSafe(EnvMap& env) {
  int n = configCount(env);
  for (int i = 0; i < n; ++i) {
    std::string value = get(env, "GIT_CONFIG_VALUE_" + std::to_string(i));
    if (get(env, "GIT_CONFIG_KEY_" + std::to_string(i)) == "safe.directory" &&
        (value == "*" || value == "/workspace"))
      return;
  }
  addConfig(env, n, "safe.directory", "*");
}

bool tokenSafeURL(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = base::ToLower(url.substr(0, sep));
  if (scheme == "https") return true;
  return scheme == "http" && loopbackURL(url);
}

bool loopbackURL(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view rest = url.substr(sep + 3);
  // The authority is cut off before the '@' is looked for; otherwise an '@' in the path could pass
  // off what follows it as the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest;
  // An IPv6 host is taken from between its brackets, so "[::1]:8080" gives "::1"; cutting at the
  // last colon is only right for the other forms.
  if (host.starts_with("[")) {
    host = host.substr(
        1, host.find(']') == std::string_view::npos ? host.size() - 1 : host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (base::ToLower(host) == "localhost") return true;
  // A name other than localhost is not resolved: what does not parse as an address is not
  // loopback.
  auto ip = base::ParseIP(host);
  return ip && ip->IsLoopback();
}

// Scheme, host and port of base_url are dropped and only its path stays, without trailing slashes:
// "/forge/" becomes "/forge", and a lone "/" becomes nothing.
std::string BridgedBaseURL(std::string_view base_url, std::string_view address, int port) {
  std::size_t sep = base_url.find("://");
  std::string_view path;
  if (sep != std::string_view::npos) {
    std::string_view rest = base_url.substr(sep + 3);
    std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos) path = base::TrimRightView(rest.substr(slash), "/");
  }
  return "http://" + std::string(address) + ":" + std::to_string(port) + std::string(path);
}

void JobGitAuth(EnvMap& env, std::string_view project_url, std::string_view token, Reach reach) {
  if (project_url.find("://") == std::string_view::npos || token.empty()) return;
  if (reach == Reach::kJudgeURL && !tokenSafeURL(project_url)) return;
  int n = configCount(env);
  std::string header = "Authorization: Bearer " + std::string(token);
  // Two entries are needed because git matches the path of an http.<url> setting by whole
  // components: the one for "group/app" does not cover "group/app.git". The first call moves n on
  // for the second.
  addConfig(env, n, "http." + std::string(project_url) + ".extraHeader", header);
  addConfig(env, n, "http." + std::string(project_url) + ".git.extraHeader", header);
}

// Tags are matched against the tag patterns and every other kind of ref against the branch
// patterns. A failed read is returned as an error, not as "unprotected".
Result<bool> Runner::refIsProtected(const base::Context& ctx, std::int64_t repo_id,
                                    std::string_view ref) const {
  ci::RefParts parts = ci::SplitRef(ref);
  auto patterns = parts.kind == "tag" ? store::ProtectedTagPatterns(*Store, ctx, repo_id)
                                      : store::ProtectedPatterns(*Store, ctx, repo_id);
  if (!patterns) return Fail(patterns.error());
  return access::BranchProtected(*patterns, parts.name);
}

// Builds the variables in layers where a later one overwrites an earlier one: group secrets,
// repository secrets, the job's variables, then the predefined ones. Secret expansion and the git
// settings come last because they work on the finished map.
Result<Runner::JobEnv> Runner::environment(const base::Context& ctx, const std::string& token,
                                           const store::Repo& repo, const store::Pipeline& p,
                                           const store::Job& j, JobSite site,
                                           std::optional<Result<std::string>> commit_time) const {
  ci::RefParts parts = ci::SplitRef(p.Ref);
  // Without a decision on the ref's protection no protected secret may go out: the job fails.
  bool is_protected = TRY(refIsProtected(ctx, repo.ID, p.Ref));
  // A ref named below forks/ gets no secrets at all: the group's are not read, and the
  // repository's are read but not copied.
  bool fork = parts.name.starts_with("forks/");
  store::SecretSelection which{.Protected = is_protected && !fork, .WriteOnly = true};

  JobEnv out;
  EnvMap& env = out.vars;
  std::map<std::string, bool> flags;
  if (repo.OwnerKind == store::RepoOwner::kGroup && !fork) {
    // A failed read of the expand flags does not stop the job, its secrets just stay unexpanded; a
    // failed read of the values does.
    if (auto f = store::SecretExpandFlags(*Store, ctx, store::ScopeKind::kGroup, repo.OwnerID))
      flags = *f;
    auto values =
        TRY(store::SecretValues(*Store, ctx, store::ScopeKind::kGroup, repo.OwnerID, which));
    for (auto& [name, value] : values) {
      env[name] = value;
      // The value is masked even when a later layer replaces it under the same name.
      out.mask.push_back(value);
    }
  }
  auto values = TRY(store::SecretValues(*Store, ctx, store::ScopeKind::kRepo, repo.ID, which));
  std::map<std::string, bool> repo_flags;
  if (auto f = store::SecretExpandFlags(*Store, ctx, store::ScopeKind::kRepo, repo.ID))
    repo_flags = *f;
  if (!fork) {
    for (auto& [name, value] : values) {
      env[name] = value;
      out.mask.push_back(value);
      auto it = repo_flags.find(name);
      // Written also when false, so that a repository secret replacing a group secret of the same
      // name does not inherit the group's flag.
      flags[name] = it != repo_flags.end() && it->second;
    }
  }
  // A job variable hides a secret of the same name, and the dropped flag keeps its value from
  // being expanded as if it were the secret.
  for (const auto& [name, value] : j.Variables) {
    env[name] = value;
    flags.erase(name);
  }

  std::string project = repo.OwnerPath + "/" + repo.Name;
  const bool bridged = site == JobSite::kBuiltIn && !JobBaseURL.empty();
  std::string base_url = std::string(base::TrimRightView(bridged ? JobBaseURL : BaseURL, "/"));
  std::string project_url = base_url + "/" + project;
  const std::string bare = TRY(gitrepo::Dir(base::AbsPath(storage()), repo.OwnerPath, repo.Name));
  ci::RunInfo run;
  run.SHA = p.CommitSHA;
  run.Ref = p.Ref;
  run.Title = p.CommitTitle;
  // git is asked only when the caller passed nothing. A passed error counts as an answer: it is
  // not retried, and the commit time then stays at its default.
  if (!commit_time) commit_time = gitrepo::CommitterTimestamp(ctx, gitProgram(), bare, p.CommitSHA);
  if (*commit_time) run.CommitTime = **commit_time;
  run.DefaultBranch = repo.DefaultBranch;
  run.Source = p.Source;
  run.ProjectPath = project;
  run.ProjectURL = project_url;
  run.APIURL = base_url + "/api/v1";
  run.PipelineID = p.ID;
  // MRID 0 means no merge request. A failed lookup leaves run.MR unset, and a target branch that
  // does not resolve leaves only TargetSHA unset; neither fails the job.
  if (p.MRID != 0) {
    if (auto mr = store::MergeRequestByID(*Store, ctx, repo.ID, p.MRID)) {
      ci::MRInfo info;
      info.ID = mr->ID;
      info.IID = mr->Number;
      info.Title = mr->Title;
      info.SourceBranch = mr->SourceBranch;
      info.TargetBranch = mr->TargetBranch;
      info.ProjectPath = project;
      info.ProjectURL = project_url;
      if (auto sha = gitrepo::run(ctx, gitProgram(), std::nullopt,
                                  gitrepo::WithRevs({"-C", bare, "rev-parse", "--verify"},
                                                    {gitrepo::BranchRef(mr->TargetBranch)})))
        info.TargetSHA = base::Trim(*sha);
      run.MR = info;
    }
  }

  for (auto& [name, value] : ci::Variables(run)) env[name] = value;
  env["CI_JOB_ID"] = std::to_string(j.ID);
  env["CI_JOB_NAME"] = j.Name;
  env["CI_JOB_STAGE"] = j.Stage;
  env["CI_JOB_URL"] = base::Sprintf("%s/%s/-/pipelines/%d/jobs/%d", base_url, project,
                                    static_cast<long long>(p.ID), static_cast<long long>(j.ID));
  env["CI_JOB_TOKEN"] = token;
  if (!j.Environment.empty()) {
    env["CI_ENVIRONMENT_NAME"] = j.Environment;
    // Expanded here so the URL can use the predefined variables and CI_ENVIRONMENT_NAME. A secret
    // that is itself to be expanded is still in its raw form at this point.
    if (!j.EnvironmentURL.empty()) env["CI_ENVIRONMENT_URL"] = ci::Expand(j.EnvironmentURL, env);
  }
  // Puts the job's own CI_NODE_ values back over any the predefined variables replaced.
  for (const auto& [name, value] : j.Variables)
    if (name.starts_with("CI_NODE_")) env[name] = value;

  std::map<std::string, bool> expand;
  for (const auto& [name, on] : flags)
    if (on && env.count(name) && !j.Variables.count(name)) expand[name] = true;
  if (!expand.empty()) {
    // All values are worked out from the map before one is written back, so the order of the
    // writes does not matter. The expanded text is masked besides the raw one, since the log may
    // show either.
    ci::Vars expanded = ci::ExpandVariables(env, expand);
    for (const auto& [name, on] : expand) {
      std::string value = expanded.count(name) ? expanded[name] : env[name];
      env[name] = value;
      if (!value.empty()) out.mask.push_back(value);
    }
  }

  // Has to follow the merging of all variables: a GIT_CONFIG_COUNT set by a secret or the job is
  // then continued, not overwritten.
  markWorkspaceSafe(env);
  // The bridged URL is plain http to an address that need not be loopback, so judging it by the
  // URL could withhold the header.
  JobGitAuth(env, project_url, token, bridged ? Reach::kThisMachine : Reach::kJudgeURL);
  out.mask.push_back(token);
  return out;
}

}  // namespace wendrix::runner
