// The pipeline file reference, built from the catalog texts of its entries.
#include "cispec/cispec.h"

#include <array>
#include <nlohmann/json.hpp>

#include "i18n/i18n.h"

namespace wendrix::cispec {

namespace {

constexpr std::string_view kFile = "wend-ci-cd.yml";

constexpr std::string_view kExample = R"(stages: [test, release]

test:
  stage: test
  image: go
  script:
    - go test ./...

release:
  stage: release
  image: base
  rules:
    - if: $CI_COMMIT_TAG
  script:
    - ./release.sh
)";

constexpr std::array<std::string_view, 6> kPipelineKeywords = {"stages",  "variables", "workflow",
                                                               "default", "include",   "jobs"};
constexpr std::array<std::string_view, 24> kJobKeywords = {
    "image",          "script",      "before_script", "after_script",  "stage",
    "needs",          "rules",       "only",          "except",        "when",
    "allow_failure",  "variables",   "artifacts",     "cache",         "services",
    "extends",        "parallel",    "retry",         "timeout",       "interruptible",
    "resource_group", "environment", "tags",          "doNotInterrupt"};
constexpr std::array<std::string_view, 3> kRuleKeywords = {"if", "changes", "exists"};

// Variable name and where it can be used: "both" (rules and container), "container" or "mr".
struct Var {
  std::string_view name, where;
};
constexpr std::array<Var, 39> kVariables = {{
    {"CI", "both"},
    {"CI_API_URL", "container"},
    {"CI_COMMIT_BRANCH", "both"},
    {"CI_COMMIT_REF", "both"},
    {"CI_COMMIT_REF_NAME", "both"},
    {"CI_COMMIT_REF_SLUG", "both"},
    {"CI_COMMIT_SHA", "both"},
    {"CI_COMMIT_SHORT_SHA", "both"},
    {"CI_COMMIT_TAG", "both"},
    {"CI_COMMIT_TIMESTAMP", "both"},
    {"CI_COMMIT_TITLE", "both"},
    {"CI_CONFIG_PATH", "both"},
    {"CI_DEFAULT_BRANCH", "both"},
    {"CI_ENVIRONMENT_NAME", "container"},
    {"CI_ENVIRONMENT_URL", "container"},
    {"CI_JOB_ID", "container"},
    {"CI_JOB_NAME", "container"},
    {"CI_JOB_STAGE", "container"},
    {"CI_JOB_TOKEN", "container"},
    {"CI_JOB_URL", "container"},
    {"CI_MERGE_REQUEST_ID", "mr"},
    {"CI_MERGE_REQUEST_IID", "mr"},
    {"CI_MERGE_REQUEST_PROJECT_PATH", "mr"},
    {"CI_MERGE_REQUEST_PROJECT_URL", "mr"},
    {"CI_MERGE_REQUEST_SOURCE_BRANCH_NAME", "mr"},
    {"CI_MERGE_REQUEST_SOURCE_BRANCH_SHA", "mr"},
    {"CI_MERGE_REQUEST_TARGET_BRANCH_NAME", "mr"},
    {"CI_MERGE_REQUEST_TARGET_BRANCH_SHA", "mr"},
    {"CI_MERGE_REQUEST_TITLE", "mr"},
    {"CI_NODE_INDEX", "container"},
    {"CI_NODE_TOTAL", "container"},
    {"CI_PIPELINE_ID", "container"},
    {"CI_PIPELINE_SOURCE", "both"},
    {"CI_PIPELINE_URL", "container"},
    {"CI_PROJECT_NAME", "both"},
    {"CI_PROJECT_NAMESPACE", "both"},
    {"CI_PROJECT_PATH", "both"},
    {"CI_PROJECT_URL", "both"},
    {"CI_SERVER_NAME", "both"},
}};

constexpr std::array<std::string_view, 12> kDifferences = {
    "file",  "include", "rules",    "images", "services", "runner",
    "cache", "env",     "parallel", "retry",  "mr",       "unsupported"};

template <std::size_t N>
std::vector<Item> keywords(const i18n::Lang& lang, const std::array<std::string_view, N>& names) {
  std::vector<Item> items;
  for (std::string_view name : names) {
    items.push_back({std::string(name), i18n::T(lang, "info.kw." + std::string(name)), ""});
  }
  return items;
}

}  // namespace

Doc Build(std::string_view lang_code, const std::vector<images::Preset>& presets) {
  const i18n::Lang lang = i18n::Parse(lang_code);
  Doc doc{std::string(kFile), std::string(kExample), {}};
  doc.Sections.push_back({.ID = "pipeline",
                          .Title = i18n::T(lang, "info.sec.pipeline"),
                          .Kind = "keywords",
                          .Items = keywords(lang, kPipelineKeywords)});
  doc.Sections.push_back({.ID = "job",
                          .Title = i18n::T(lang, "info.sec.job"),
                          .Kind = "keywords",
                          .Items = keywords(lang, kJobKeywords)});
  doc.Sections.push_back({.ID = "rules",
                          .Title = i18n::T(lang, "info.sec.rules"),
                          .Intro = i18n::T(lang, "info.rules.intro"),
                          .Kind = "keywords",
                          .Items = keywords(lang, kRuleKeywords)});
  Section vars{
      .ID = "variables", .Title = i18n::T(lang, "info.sec.variables"), .Kind = "variables"};
  for (const Var& v : kVariables) {
    vars.Items.push_back({std::string(v.name), i18n::T(lang, "info.var." + std::string(v.name)),
                          i18n::T(lang, "info.where." + std::string(v.where))});
  }
  doc.Sections.push_back(std::move(vars));
  Section pre{.ID = "presets",
              .Title = i18n::T(lang, "info.sec.presets"),
              .Intro = i18n::T(lang, "info.presets.intro"),
              .Kind = "presets"};
  for (const images::Preset& p : presets) {
    pre.Presets.push_back({p.Name, p.Direct.empty() ? p.Runtime : p.Direct, p.Tools});
  }
  pre.Lines.push_back(i18n::T(lang, "info.presets.config"));
  doc.Sections.push_back(std::move(pre));
  Section diff{.ID = "diff", .Title = i18n::T(lang, "info.sec.diff"), .Kind = "list"};
  for (std::string_view d : kDifferences) {
    diff.Lines.push_back(i18n::T(lang, "info.diff." + std::string(d)));
  }
  doc.Sections.push_back(std::move(diff));
  return doc;
}

std::string Marshal(const Doc& doc) {
  using Json = nlohmann::ordered_json;
  Json sections = Json::array();
  for (const Section& s : doc.Sections) {
    Json sec{{"id", s.ID}, {"title", s.Title}, {"intro", s.Intro}, {"kind", s.Kind}};
    if (s.Kind == "keywords" || s.Kind == "variables") {
      Json items = Json::array();
      for (const Item& i : s.Items) {
        Json item{{"name", i.Name}, {"meaning", i.Meaning}};
        if (s.Kind == "variables") item["where"] = i.Where;
        items.push_back(std::move(item));
      }
      sec[s.Kind == "keywords" ? "items" : "variables"] = std::move(items);
    }
    if (!s.Lines.empty()) sec["lines"] = s.Lines;
    if (s.Kind == "presets") {
      Json rows = Json::array();
      for (const PresetRow& p : s.Presets) {
        rows.push_back(Json{{"name", p.Name}, {"base", p.Base}, {"tools", p.Tools}});
      }
      sec["presets"] = std::move(rows);
    }
    sections.push_back(std::move(sec));
  }
  Json out{{"file", doc.File}, {"example", doc.Example}, {"sections", std::move(sections)}};
  std::string text = out.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        escaped += "\\u003c";
        break;
      case '>':
        escaped += "\\u003e";
        break;
      case '&':
        escaped += "\\u0026";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace wendrix::cispec
