// The predefined variables of a pipeline run, and the splitting of refs and project paths.
#include "ci/vars.h"

#include "base/utf8.h"

namespace wendrix::ci {
namespace {

// The simple lower-case mapping as far as the slug needs it: only these characters become a
// letter from "a" to "z"; every other character outside them stays outside them.
char32_t lowerForSlug(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  if (r == 0x130) return 'i';   // LATIN CAPITAL LETTER I WITH DOT ABOVE
  return r;
}

}  // namespace

RefParts SplitRef(std::string_view ref) {
  constexpr std::string_view kTags = "refs/tags/", kHeads = "refs/heads/";
  if (ref.starts_with(kTags)) return {std::string(ref.substr(kTags.size())), "tag"};
  if (ref.starts_with(kHeads)) return {std::string(ref.substr(kHeads.size())), "branch"};
  return {std::string(ref), "branch"};
}

ProjectParts splitProject(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::string slug(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    char32_t r = lowerForSlug(base::DecodeRune(text.substr(i), &len));
    i += len;
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      out.push_back(static_cast<char>(r));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  // Only a trailing dash can be left: none is ever written first.
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

Vars Variables(const RunInfo& run) {
  RefParts ref = run.RefKind.empty() ? SplitRef(run.Ref) : RefParts{run.RefName, run.RefKind};
  bool tag = ref.kind == "tag";
  std::string url = run.ProjectURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::string pipeline = std::to_string(run.PipelineID);
  ProjectParts project = splitProject(run.ProjectPath);

  Vars v;
  v["CI"] = "true";
  v["CI_CONFIG_PATH"] = "wend-ci-cd.yml";
  v["CI_SERVER_NAME"] = "Wendrix";
  v["CI_COMMIT_SHA"] = run.SHA;
  v["CI_COMMIT_SHORT_SHA"] = run.SHA.substr(0, 8);
  v["CI_COMMIT_REF"] = run.Ref;
  v["CI_COMMIT_REF_NAME"] = ref.name;
  v["CI_COMMIT_REF_SLUG"] = slug(ref.name);
  v["CI_COMMIT_BRANCH"] = tag ? "" : ref.name;
  v["CI_COMMIT_TAG"] = tag ? ref.name : "";
  v["CI_COMMIT_TITLE"] = run.Title;
  if (!run.CommitTime.empty()) v["CI_COMMIT_TIMESTAMP"] = run.CommitTime;
  v["CI_DEFAULT_BRANCH"] = run.DefaultBranch;
  v["CI_PIPELINE_ID"] = pipeline;
  v["CI_PIPELINE_SOURCE"] = run.Source.empty() ? "push" : run.Source;
  v["CI_PIPELINE_URL"] = url + "/-/pipelines/" + pipeline;
  v["CI_PROJECT_PATH"] = run.ProjectPath;
  v["CI_PROJECT_NAME"] = project.name;
  v["CI_PROJECT_NAMESPACE"] = project.space;
  v["CI_PROJECT_URL"] = run.ProjectURL;
  v["CI_API_URL"] = run.APIURL;
  if (run.MR) {
    const MRInfo& mr = *run.MR;
    v["CI_MERGE_REQUEST_ID"] = std::to_string(mr.ID);
    v["CI_MERGE_REQUEST_IID"] = std::to_string(mr.IID);
    v["CI_MERGE_REQUEST_TITLE"] = mr.Title;
    v["CI_MERGE_REQUEST_SOURCE_BRANCH_NAME"] = mr.SourceBranch;
    v["CI_MERGE_REQUEST_SOURCE_BRANCH_SHA"] = run.SHA;
    v["CI_MERGE_REQUEST_TARGET_BRANCH_NAME"] = mr.TargetBranch;
    v["CI_MERGE_REQUEST_TARGET_BRANCH_SHA"] = mr.TargetSHA;
    v["CI_MERGE_REQUEST_PROJECT_PATH"] = mr.ProjectPath;
    v["CI_MERGE_REQUEST_PROJECT_URL"] = mr.ProjectURL;
  }
  return v;
}

}  // namespace wendrix::ci
