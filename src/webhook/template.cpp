// Event filters and the template language.
#include "webhook/template.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/utf8.h"

namespace wendrix::webhook {

namespace {

// Decides whether a hook wants an event and fills the hook's templates with event fields and
// secrets. Expand replaces each "{{name}}" with what lookup finds, and RenderHeaders and
// RenderBody build on it. One placeholder that cannot be resolved fails the whole text, so no
// half-filled request comes out. Inserted values are not scanned again: a summary that contains
// "{{" stays as it is.
constexpr std::string_view kJSONSuffix = "_json";

// The view points into ev or, for the computed event_name, into scratch, so both must outlive it;
// eventField copies it at once.
std::string_view fieldValue(std::string_view field, const Event& ev, std::string* scratch) {
  if (field == "type") return ev.Type;
  if (field == "event_name") {
    *scratch = firstNonEmpty(Specific(ev), ev.Type);
    return *scratch;
  }
  if (field == "project") return ev.Project;
  if (field == "group") return ev.Group;
  if (field == "branch") return ev.Branch;
  if (field == "commit") return ev.Commit;
  if (field == "summary") return ev.Summary;
  if (field == "url") return ev.URL;
  if (field == "pipeline_id") return ev.PipelineID;
  if (field == "release_tag") return ev.ReleaseTag;
  if (field == "actor") return ev.Actor;
  return {};
}

// Keep this list in step with fieldValue: a name found only there is reported as unknown, and one
// found only here expands to nothing. "payload" is the exception, as eventField handles it itself.
bool knownField(std::string_view field) {
  static constexpr std::string_view kFields[] = {
      "type",    "event_name", "project",     "group",       "branch", "commit",
      "summary", "url",        "pipeline_id", "release_tag", "actor",  "payload"};
  return std::find(std::begin(kFields), std::end(kFields), field) != std::end(kFields);
}

}  // namespace

Result<bool> MatchBranch(std::string_view filter, std::string_view branch) {
  std::string_view f = base::TrimUnicodeSpace(filter);
  // A blank filter lets every branch through.
  if (f.empty()) return true;
  if (f.substr(0, 3) == "re:") {
    re2::RE2::Options opt;
    // The caller gets the pattern's error in the result, so RE2 need not log it too.
    opt.set_log_errors(false);
    re2::RE2 re(re2::StringPiece(f.data() + 3, f.size() - 3), opt);
    if (!re.ok()) return Fail(Error::Localised("err.whFilter", {re.error()}));
    // The pattern may match anywhere in the name: "re:rel" accepts "my-release", while "re:^rel"
    // does not. Without the prefix, the filter must equal the whole branch name.
    return re2::RE2::PartialMatch(re2::StringPiece(branch.data(), branch.size()), re);
  }
  return f == branch;
}

Result<bool> Allows(const std::vector<std::string>& events, std::string_view branch_filter,
                    const Event& ev) {
  if (!KnownEvent(ev.Type)) return Fail(Error::Localised("err.whEvent", {ev.Type}));
  std::string specific = Specific(ev);
  bool listed = std::any_of(events.begin(), events.end(), [&](const std::string& e) {
    // Without the test for empty, an empty entry in events would match every event that has no
    // specific name.
    return e == ev.Type || (!specific.empty() && e == specific);
  });
  if (!listed) return false;
  // The branch filter is about pushes, tag pushes included (Branch then holds the tag).
  if (ev.Type == "push") return MatchBranch(branch_filter, ev.Branch);
  // For other types the filter is not even read, so a broken pattern in it causes no error.
  return true;
}

bool eventField(std::string_view field, const Event& ev, std::string* value) {
  // Strips one suffix and encodes the inner field's value: "summary_json" is the summary as a
  // quoted literal. The size test keeps a bare "_json" from becoming an empty name.
  if (field.size() > kJSONSuffix.size() && field.ends_with(kJSONSuffix)) {
    std::string inner;
    if (!eventField(field.substr(0, field.size() - kJSONSuffix.size()), ev, &inner)) return false;
    *value = JSONString(inner);
    return true;
  }
  if (!knownField(field)) return false;
  if (field == "payload") {
    auto doc = Encode(ev.Document());
    // Only a duration that is not a number fails; the payload is then empty, as in a body.
    *value = doc ? *doc : "";
    return true;
  }
  std::string scratch;
  *value = std::string(fieldValue(field, ev, &scratch));
  return true;
}

// Expects a name already trimmed by Expand. The prefix decides the source, and the errors carry
// the name, not a secret's value.
Result<std::string> lookup(std::string_view name, const Secrets& secrets, const Event& ev) {
  if (name.starts_with("secret.")) {
    std::string_view key = name.substr(7);
    auto it = secrets.find(std::string(key));
    if (it == secrets.end()) return Fail(Error::Localised("err.whSecret", {key}));
    return it->second;
  }
  if (name.starts_with("event.")) {
    std::string_view field = name.substr(6);
    std::string value;
    if (!eventField(field, ev, &value)) return Fail(Error::Localised("err.whField", {field}));
    return value;
  }
  return Fail(Error::Localised("err.whPlaceholder", {name}));
}

Result<std::string> Expand(std::string_view tmpl, const Secrets& secrets, const Event& ev) {
  std::string out;
  std::string_view rest = tmpl;
  for (;;) {
    std::size_t open = rest.find("{{");
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    // Searching behind the opening braces makes "{{}}" an empty name, which lookup refuses. A "}}"
    // without an opening pair is copied as text.
    std::size_t close = rest.find("}}", open + 2);
    if (close == std::string_view::npos) return Fail(Error::Localised("err.whTemplate"));
    std::string_view name = base::TrimUnicodeSpace(rest.substr(open + 2, close - open - 2));
    out += TRY(lookup(name, secrets, ev));
    // Goes on behind the closing braces: with "a{{event.type}}b", the next round sees only "b".
    rest.remove_prefix(close + 2);
  }
}

Result<std::string> RenderBody(std::string_view tmpl, const Secrets& secrets, const Event& ev) {
  // A template of blanks only counts as empty. If the document cannot be encoded, that failure is
  // returned, whereas "{{event.payload}}" gives empty text.
  if (base::TrimUnicodeSpace(tmpl).empty()) return Encode(ev.Document());
  return Expand(tmpl, secrets, ev);
}

HeaderList PresetDefaults(std::string_view preset) {
  HeaderList h = {{"Content-Type", "application/json"}};
  if (preset == "grok") h.emplace_back("Authorization", "Bearer {{secret.GROK_TOKEN}}");
  return h;
}

// Makes names comparable in any letter case: "x-gotify-KEY" becomes "X-Gotify-Key". RenderHeaders
// only compares with it; headers go out as they are spelled.
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Result<HeaderList> RenderHeaders(std::string_view preset,
                                 const std::map<std::string, std::string>& headers,
                                 const Secrets& secrets, const Event& ev) {
  // A stored header wins over a default of the same name in any letter case; the default is
  // then not expanded at all, so a stored Authorization needs no GROK_TOKEN.
  HeaderList entries;
  for (auto& d : PresetDefaults(preset)) {
    bool replaced = std::any_of(headers.begin(), headers.end(), [&](const auto& stored) {
      return CanonicalHeader(stored.first) == CanonicalHeader(d.first);
    });
    if (!replaced) entries.push_back(std::move(d));
  }
  // Defaults come first, then the stored headers in the map's name order.
  for (const auto& stored : headers) entries.push_back(stored);
  HeaderList out;
  for (const auto& [name, value] : entries) {
    // Names may hold placeholders too, but the comparison with the defaults above saw them
    // unexpanded.
    std::string n = TRY(Expand(name, secrets, ev));
    std::string v = TRY(Expand(value, secrets, ev));
    out.emplace_back(std::move(n), std::move(v));
  }
  return out;
}

}  // namespace wendrix::webhook
