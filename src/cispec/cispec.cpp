// The pipeline file reference, built from the catalog texts of its entries.
#include "cispec/cispec.h"

#include <array>
#include <nlohmann/json.hpp>

#include "i18n/i18n.h"

namespace wendrix::cispec {

namespace {

// Fixed tables here name the keywords, variables and differences to show. Build walks them in
// order, looks up the text of each in the requested language and fills a Doc of six sections, the
// last one from the image presets. Marshal then turns a finished Doc into one line of JSON and
// needs no language itself. The two share no state beyond the Doc, so section order and wording
// are settled in Build, and field names, omissions and escaping in Marshal.
constexpr std::string_view kFile = "wend-ci-cd.yml";

// A default image from the presets, a job naming a preset and a job naming an ordinary image.
constexpr std::string_view kExample =
    "image: wendrix/base\n"
    "unit:\n"
    "  stage: test\n"
    "  image: wendrix/node\n"
    "  script:\n"
    "    - node --version\n"
    "plain:\n"
    "  stage: test\n"
    "  image: node:22\n"
    "  script:\n"
    "    - node --version\n";

// A name listed here and in the job table, such as "image" or "cache", uses the same catalog key,
// so both sections show one summary.
constexpr std::array<std::string_view, 10> kPipelineKeywords = {
    "stages",        "variables",    "image", "default",  "include",
    "before_script", "after_script", "cache", "workflow", "jobs"};
constexpr std::array<std::string_view, 23> kJobKeywords = {
    "stage",       "image",          "before_script",  "script", "after_script",  "needs",
    "rules",       "only",           "except",         "when",   "allow_failure", "artifacts",
    "cache",       "resource_group", "timeout",        "retry",  "parallel",      "services",
    "environment", "interruptible",  "doNotInterrupt", "tags",   "extends"};
constexpr std::array<std::string_view, 4> kRuleKeywords = {"if", "changes", "exists", "when"};

// The scope does double duty: it is output as it stands and also picks the translated "where"
// text.
struct Var {
  std::string_view name, scope;
};
// The rows are kept by hand. Those marked "both" or "mr" match the names that ci::Variables sets,
// so a name added there needs a row here. The size must follow too: a larger size than the rows
// given would leave blank entries.
constexpr std::array<Var, 39> kVariables = {{
    {"CI", "both"},
    {"CI_CONFIG_PATH", "both"},
    {"CI_SERVER_NAME", "both"},
    {"CI_COMMIT_SHA", "both"},
    {"CI_COMMIT_SHORT_SHA", "both"},
    {"CI_COMMIT_REF", "both"},
    {"CI_COMMIT_REF_NAME", "both"},
    {"CI_COMMIT_REF_SLUG", "both"},
    {"CI_COMMIT_TITLE", "both"},
    {"CI_COMMIT_TIMESTAMP", "both"},
    {"CI_COMMIT_BRANCH", "both"},
    {"CI_COMMIT_TAG", "both"},
    {"CI_DEFAULT_BRANCH", "both"},
    {"CI_PIPELINE_ID", "both"},
    {"CI_PIPELINE_SOURCE", "both"},
    {"CI_PIPELINE_URL", "both"},
    {"CI_PROJECT_PATH", "both"},
    {"CI_PROJECT_NAME", "both"},
    {"CI_PROJECT_NAMESPACE", "both"},
    {"CI_PROJECT_URL", "both"},
    {"CI_API_URL", "both"},
    {"CI_JOB_ID", "container"},
    {"CI_JOB_NAME", "container"},
    {"CI_JOB_STAGE", "container"},
    {"CI_JOB_URL", "container"},
    {"CI_JOB_TOKEN", "container"},
    {"CI_NODE_INDEX", "container"},
    {"CI_NODE_TOTAL", "container"},
    {"CI_ENVIRONMENT_NAME", "container"},
    {"CI_ENVIRONMENT_URL", "container"},
    {"CI_MERGE_REQUEST_ID", "mr"},
    {"CI_MERGE_REQUEST_IID", "mr"},
    {"CI_MERGE_REQUEST_TITLE", "mr"},
    {"CI_MERGE_REQUEST_SOURCE_BRANCH_NAME", "mr"},
    {"CI_MERGE_REQUEST_SOURCE_BRANCH_SHA", "mr"},
    {"CI_MERGE_REQUEST_TARGET_BRANCH_NAME", "mr"},
    {"CI_MERGE_REQUEST_TARGET_BRANCH_SHA", "mr"},
    {"CI_MERGE_REQUEST_PROJECT_PATH", "mr"},
    {"CI_MERGE_REQUEST_PROJECT_URL", "mr"},
}};

// These are only catalog key endings; the words themselves never reach the output.
constexpr std::array<std::string_view, 12> kDifferences = {
    "file",  "runner",   "include", "unsupported", "services", "env",
    "retry", "parallel", "rules",   "mr",          "cache",    "images"};

// Joins the two parts of a catalog key: "info.kw." and "stage" give "info.kw.stage". The prefix
// must bring its own final dot.
std::string key(std::string_view prefix, std::string_view name) {
  std::string k(prefix);
  k += name;
  return k;
}

// N is deduced from the table, so one function serves the lists of 10, 23 and 4 names.
template <std::size_t N>
std::vector<Item> keywords(const i18n::Lang& lang, const std::array<std::string_view, N>& names) {
  std::vector<Item> items;
  items.reserve(N);
  for (std::string_view name : names)
    items.push_back({std::string(name), i18n::T(lang, key("info.kw.", name))});
  return items;
}

}  // namespace

Doc Build(std::string_view lang) { return Build(lang, images::Builtin()); }

Doc Build(std::string_view lang_code, const std::vector<images::Preset>& presets) {
  const i18n::Lang lang = i18n::Parse(lang_code);
  // The three "where" texts are looked up once and reused for the 39 variable rows.
  const std::string both = i18n::T(lang, "info.where.both");
  const std::string container = i18n::T(lang, "info.where.container");
  const std::string mr = i18n::T(lang, "info.where.mr");

  Doc doc{std::string(kFile), std::string(kExample), {}};
  // Designated initializers must follow the order in which Section declares its fields, so a new
  // one cannot be put just anywhere.
  doc.Sections.push_back({.ID = "pipeline",
                          .Title = i18n::T(lang, "info.sec.pipeline"),
                          .Kind = "keywords",
                          .Items = keywords(lang, kPipelineKeywords)});
  doc.Sections.push_back({.ID = "jobs",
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
    // Any scope other than "both" and "container" ends up with the merge request text, so a
    // misspelt scope would go unnoticed.
    const std::string& where = v.scope == "both" ? both : v.scope == "container" ? container : mr;
    vars.Variables.push_back({std::string(v.name), std::string(v.scope), where,
                              i18n::T(lang, key("info.var.", v.name))});
  }
  doc.Sections.push_back(std::move(vars));

  Section diff{.ID = "differences", .Title = i18n::T(lang, "info.sec.diff"), .Kind = "list"};
  for (std::string_view d : kDifferences) diff.Lines.push_back(i18n::T(lang, key("info.diff.", d)));
  doc.Sections.push_back(std::move(diff));

  // The intro joins two catalog texts with a space.
  Section pre{
      .ID = "presets",
      .Title = i18n::T(lang, "info.sec.presets"),
      .Intro = i18n::T(lang, "info.presets.intro") + " " + i18n::T(lang, "info.presets.config"),
      .Kind = "presets"};
  for (const images::Preset& p : presets) {
    // The mode is derived: a preset with an empty Direct is shown as "dockerfile", any other as
    // "image".
    pre.Presets.push_back(
        {p.Name, p.Runtime, p.From, p.Tools, p.Direct.empty() ? "dockerfile" : "image"});
  }
  doc.Sections.push_back(std::move(pre));
  return doc;
}

// ordered_json keeps keys in the order of insertion, so the same Doc gives the same text. Empty
// parts are left out instead of written as empty, so a reader must accept a section without
// "intro" or "items".
std::string Marshal(const Doc& doc) {
  using Json = nlohmann::ordered_json;
  // Starts as an array so that a Doc without sections gives [] and not null.
  Json sections = Json::array();
  for (const Section& s : doc.Sections) {
    Json sec{{"id", s.ID}, {"title", s.Title}};
    if (!s.Intro.empty()) sec["intro"] = s.Intro;
    sec["kind"] = s.Kind;
    if (!s.Items.empty()) {
      Json items = Json::array();
      for (const Item& i : s.Items) items.push_back(Json{{"name", i.Name}, {"summary", i.Summary}});
      sec["items"] = std::move(items);
    }
    if (!s.Variables.empty()) {
      Json vars = Json::array();
      for (const Variable& v : s.Variables) {
        vars.push_back(
            Json{{"name", v.Name}, {"scope", v.Scope}, {"where", v.Where}, {"summary", v.Summary}});
      }
      sec["variables"] = std::move(vars);
    }
    if (!s.Lines.empty()) sec["lines"] = s.Lines;
    if (!s.Presets.empty()) {
      Json rows = Json::array();
      for (const Preset& p : s.Presets) {
        rows.push_back(Json{{"name", p.Name},
                            {"runtime", p.Runtime},
                            {"from", p.From},
                            {"tools", Json(p.Tools)},  // [] when there are none, never null.
                            {"mode", p.Mode}});
      }
      sec["presets"] = std::move(rows);
    }
    sections.push_back(std::move(sec));
  }
  Json out{{"file", doc.File}, {"example", doc.Example}, {"sections", std::move(sections)}};
  // Compact output with non-ASCII letters kept as UTF-8. The replace handler puts U+FFFD where a
  // text holds invalid UTF-8; the default handler would throw.
  const std::string text = out.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Escaped as a page's script block needs it, since the info page embeds the same text.
  std::string escaped;
  escaped.reserve(text.size() + 1);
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
  escaped += '\n';
  return escaped;
}

}  // namespace wendrix::cispec
