// The runner panel's template "runnerui" and its functions.
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "runnercfg/panel.h"
#include "runnercfg/tip.h"

namespace wendrix::runnercfg {

namespace {

using tmpl::Kind;
using tmpl::Value;
using Args = std::span<const Value>;

// The panel, a fragment the embedding program frames. Field rows share the block "rui-field".
constexpr std::string_view kPanel = R"TPL(
{{define "rui-field" -}}
<label class="rui-lbl tiphost">{{t .Label}} {{tip .Tip}}
{{- if eq .Kind "text"}}<input type="text" name="{{.Name}}" value="{{.Value}}"{{if .Max}} maxlength="{{.Max}}"{{end}}{{if .Placeholder}} placeholder="{{.Placeholder}}"{{end}}{{if .Decimal}} inputmode="decimal"{{end}}>
{{- else}}<input type="number" name="{{.Name}}" value="{{.Value}}" min="{{.Min}}"{{if .MaxN}} max="{{.MaxN}}"{{end}}{{if .Step}} step="{{.Step}}"{{end}}{{if .Placeholder}} placeholder="{{.Placeholder}}"{{end}}>{{end}}
</label>
{{- if .Under}}<span class="rui-rec muted">{{.Under}}</span>{{end}}
{{- end}}

{{define "runnerui" -}}
{{- $v := .}}{{$p := .Prefix}}
<div class="rui">
{{- if .Notice}}<p class="flash">{{.Notice}}</p>{{end}}
{{- if .Problem}}<p class="flash bad">{{.Problem}}</p>{{end}}
<div class="rui-head">
  <div><h1>{{if .Status.Name}}{{.Status.Name}}{{else}}{{t "rui.title"}}{{end}}</h1>
  <p class="muted">{{if eq .Status.Kind "builtin"}}{{t "rui.leadBuiltin"}}{{else}}{{t "rui.lead"}}{{end}}</p></div>
  <span class="rui-state rui-badge {{.StateClass}}">{{t .StateKey}}</span>
</div>
<div class="rui-cards">
  <section class="rui-card panel"><h2>{{t "rui.status"}}</h2>
    <dl class="rui-dl">
      <dt>{{t "rui.version"}}</dt><dd>{{if .Status.Version}}{{.Status.Version}}{{else}}dev{{end}}</dd>
      <dt>{{t "rui.server"}}</dt><dd>{{if .Status.ServerURL}}<a href="{{.Status.ServerURL}}">{{.Status.ServerURL}}</a>{{else}}–{{end}}</dd>
      <dt>{{t "rui.contact"}}</dt><dd>{{with ago .Status.LastContact}}{{.}}{{else}}–{{end}}</dd>
      {{- if .Status.ServerPause}}<dt>{{t "rui.serverPause"}}</dt><dd><span class="pill">{{t "rui.state.paused"}}</span></dd>{{end}}
    </dl>
  </section>
  <section class="rui-card panel"><h2>{{t "rui.hardware"}}</h2>
    <dl class="rui-dl">
      <dt>{{t "rui.hw.cpu"}}</dt><dd>{{.HW.CPUs}}</dd>
      <dt>{{t "rui.hw.mem"}}</dt><dd>{{gb .HW.MemoryMB}} GB</dd>
      <dt>{{t "rui.hw.disk"}}</dt><dd>{{t "rui.hw.diskVal" .HW.DiskFree .HW.DiskSize}}</dd>
    </dl>
  </section>
  <section class="rui-card rui-upgrade panel"><h2 class="tiphost">{{t "rui.upgrade"}} {{tip "rui.tip.pause"}}</h2>
    <p class="rui-big">{{t "rui.activeCount"}} {{len .Active}}</p>
    <p class="rui-safe">{{if .Safe}}<span class="ok">✓</span> {{t "rui.safe"}}{{else}}<span class="warn">⏳</span> {{t "rui.notSafe"}}{{end}}</p>
    {{- if .S.Paused}}
    <form method="post" action="{{$p}}/resume">{{template "rui-csrf" $v}}<button type="submit" class="button act">▶ {{t "rui.resume"}}</button></form>
    {{- else}}
    <form method="post" action="{{$p}}/pause" data-confirm="{{t "rui.pauseAsk"}}">{{template "rui-csrf" $v}}<button type="submit" class="button act">⏸ {{t "rui.pause"}}</button></form>
    {{- end}}
    <p class="rui-small muted">{{t "rui.pauseHelp"}}</p>
  </section>
</div>

<section class="panel"><h2>{{t "rui.active"}}</h2>
{{- if .Active}}
<div class="hscroll"><table class="rui-table">
  <thead><tr><th>{{t "rui.col.job"}}</th><th>{{t "rui.col.project"}}</th><th>{{t "rui.col.image"}}</th><th>{{t "rui.col.duration"}}</th></tr></thead>
  <tbody>{{range .Active}}
    <tr><td>{{if .URL}}<a href="{{.URL}}">#{{.ID}} {{.Name}}</a>{{else}}#{{.ID}} {{.Name}}{{end}}</td>
      <td>{{.Project}}{{if .Pipeline}} · {{t "rui.pipeline" .Pipeline}}{{end}}</td>
      <td><code>{{short .Image}}</code></td><td>{{dur .Started .Finished}}</td></tr>{{end}}
  </tbody></table></div>
{{- else}}<p class="muted">{{t "rui.noActive"}}</p>{{end}}
<h2>{{t "rui.recent"}}</h2>
{{- if .Recent}}
<div class="hscroll"><table class="rui-table">
  <thead><tr><th>{{t "rui.col.job"}}</th><th>{{t "rui.col.project"}}</th><th>{{t "rui.col.status"}}</th><th>{{t "rui.col.duration"}}</th><th>{{t "rui.col.finished"}}</th></tr></thead>
  <tbody>{{range .Recent}}
    <tr><td>{{if .URL}}<a href="{{.URL}}">#{{.ID}} {{.Name}}</a>{{else}}#{{.ID}} {{.Name}}{{end}}</td>
      <td>{{.Project}}{{if .Pipeline}} · {{t "rui.pipeline" .Pipeline}}{{end}}</td>
      <td><span class="rui-st {{.Status}}">{{t (printf "rui.job.%s" .Status)}}</span></td>
      <td>{{dur .Started .Finished}}</td><td>{{ago .Finished}}</td></tr>{{end}}
  </tbody></table></div>
{{- else}}<p class="muted">{{t "rui.noRecent"}}</p>{{end}}
</section>

<section class="panel" id="settings"><div class="rui-sechead"><h2>{{t "rui.settings"}}</h2>
  <form method="post" action="{{$p}}/recommend">{{template "rui-csrf" $v}}<button type="submit" class="button ghost">✨ {{t "rui.applyRec"}}</button></form></div>
  <p class="muted">{{t "rui.recLead"}}</p>
  <form method="post" action="{{$p}}/settings" class="rui-form">{{template "rui-csrf" $v}}
  {{- range .Groups}}
    <fieldset><legend>{{t .Key}}</legend>
    {{- range .Fields}}
      {{- if eq .Kind "check"}}<label class="rui-check tiphost"><input type="checkbox" name="{{.Name}}" value="1"{{if .Checked}} checked{{end}}> {{t .Label}} {{tip .Tip}}</label>
      {{- else if eq .Kind "pull"}}<label class="rui-lbl tiphost">{{t .Label}} {{tip .Tip}}<select name="pull_policy">
        {{- $cur := .Value}}{{range .Choices}}<option value="{{.Value}}"{{if eq .Value $cur}} selected{{end}}>{{t .Key}}</option>{{end}}</select></label>
        <span class="rui-rec muted">{{.Under}}</span>
      {{- else}}{{template "rui-field" .}}{{end}}
    {{- end}}
    </fieldset>
  {{- end}}
  <div class="rui-actions"><button type="submit" class="button">{{t "rui.save"}}</button></div>
  </form>
</section>

<section class="panel" id="presets"><h2 class="tiphost">{{t "rui.presets"}} {{tip "rui.tip.presets"}}</h2>
  <p class="muted">{{t "rui.presetsLead"}}</p>
  <div class="hscroll"><table class="rui-table">
  <thead><tr><th>{{t "rui.col.alias"}}</th><th>{{t "rui.col.base"}}</th><th>{{t "rui.col.kind"}}</th><th></th></tr></thead>
  <tbody>
  {{- range .Builtin}}<tr><td><code>{{.Alias}}</code></td><td>{{.Base}}{{if .Tools}} · {{join .Tools}}{{end}}</td><td><span class="pill">{{t "rui.kind.builtin"}}</span></td><td></td></tr>{{end}}
  {{- range .Config}}<tr><td><code>{{.}}</code></td><td>config.yml</td><td><span class="pill">{{t "rui.kind.config"}}</span></td><td></td></tr>{{end}}
  {{- range .S.Presets}}<tr><td><code>{{.Name}}</code>{{if .Note}}<br><span class="muted">{{.Note}}</span>{{end}}</td>
    <td>{{if .Image}}{{.Image}}{{else if .From}}{{.From}}{{else}}Dockerfile{{end}}</td>
    <td><span class="pill rui-own">{{t "rui.kind.own"}}</span></td>
    <td><form method="post" action="{{$p}}/presets/delete" data-confirm="{{t "rui.presetDelAsk"}}">{{template "rui-csrf" $v}}<input type="hidden" name="name" value="{{.Name}}"><button type="submit" class="button small danger">{{t "rui.delete"}}</button></form></td></tr>{{end}}
  </tbody></table></div>
  {{- $n := .NewPreset}}
  <details class="rui-add"{{if or (not .S.Presets) .PresetRefused}} open{{end}}><summary>{{t "rui.presetAdd"}}</summary>
  <form method="post" action="{{$p}}/presets" class="rui-form">{{template "rui-csrf" $v}}
    <label class="rui-lbl tiphost">{{t "rui.f.alias"}} {{tip "rui.tip.alias"}}<input type="text" name="name" required placeholder="team/tools" pattern="[a-z0-9._/-]+" value="{{$n.Name}}"></label><span class="rui-rec muted">{{t "rui.h.alias"}}</span>
    <label class="rui-lbl tiphost">{{t "rui.f.image"}} {{tip "rui.tip.image"}}<input type="text" name="image" placeholder="node:22-alpine" value="{{$n.Image}}"></label><span class="rui-rec muted">{{t "rui.h.image"}}</span>
    <label class="rui-lbl tiphost">{{t "rui.f.from"}} {{tip "rui.tip.from"}}<input type="text" name="from" placeholder="debian:bookworm-slim" value="{{$n.From}}"></label><span class="rui-rec muted">{{t "rui.h.from"}}</span>
    <label class="rui-lbl tiphost">{{t "rui.f.note"}} {{tip "rui.tip.note"}}<input type="text" name="note" maxlength="120" value="{{$n.Note}}"></label>
    <label class="rui-lbl rui-wide tiphost">{{t "rui.f.dockerfile"}} {{tip "rui.tip.dockerfile"}}<textarea name="dockerfile" rows="6" placeholder="FROM debian:bookworm-slim
RUN apt-get update &amp;&amp; apt-get install -y git make">{{$n.Dockerfile}}</textarea></label><span class="rui-rec muted">{{t "rui.h.dockerfile"}}</span>
    <div class="rui-actions"><button type="submit" class="button">{{t "rui.presetSave"}}</button></div>
  </form></details>
</section>

<p class="rui-foot muted">{{t "rui.docsLead"}} {{if .DocsURL}}<a href="{{.DocsURL}}">{{t "rui.docs"}}</a> · {{end}}<code>{{.APIBase}}/status</code></p>
</div>
{{- end}}

{{define "rui-csrf"}}{{if .CSRFField}}<input type="hidden" name="{{.CSRFField}}" value="{{.CSRF}}">{{end}}{{end}}
)TPL";

// Parses the template on the first call and keeps it for the life of the program, so the returned
// reference stays valid. Initialisation of a local static runs once even when several threads
// arrive together. If the parse throws, nothing is stored and the next call tries again.
const tmpl::Set& panelSet() {
  static const tmpl::Set set = [] {
    std::vector<tmpl::Source> files{{"ui", std::string(kPanel)}};
    // Parsing gets the function table so that the names used in the template can be resolved. The
    // language does not matter here, because Render hands Execute a table built for the view's own
    // language. Both tables come from Funcs, so a function added there is known at parse time and
    // at run time alike.
    tmpl::Funcs names = Funcs(i18n::Lang(std::string("en")));
    auto parsed = tmpl::Set::Parse(files, &names);
    // The text is part of the program; a template that does not parse is our own bug.
    if (!parsed) throw std::logic_error("runnerui: " + parsed.error().Text());
    return *parsed;
  }();
  return set;
}

// The inverse of instantValue. A value that is not an integer gives the zero instant, which the
// callers treat as "no time": ago prints nothing for it, and dur takes a zero end as a job still
// running.
Instant instantOf(const Value& v) {
  if (v.kind() == Kind::kInt) return Instant(std::chrono::nanoseconds(v.AsInt()));
  return Instant{};
}

// Times enter the template as whole nanoseconds since the epoch, since the model carries them as
// plain integers. The zero instant becomes 0 and comes back as the zero instant, so "never" and
// "not finished" survive the round trip. Sixty-four bits of nanoseconds reach to the year 2262.
Value instantValue(Instant t) {
  return Value(static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()));
}

// Zero and negative numbers become an empty text, so an input whose limit is not set stays blank
// and its placeholder, the word for unlimited, shows through. For example 512 gives "512" and 0
// gives "". Fields for which 0 is no "unlimited", such as concurrency, use std::to_string instead.
std::string num(std::int64_t n) { return n > 0 ? std::to_string(n) : ""; }

// One table row for both the running and the recent jobs. The keys are the names the template
// reads, so renaming one means changing kPanel too. Status serves twice there: as a CSS class and
// as the end of the translation key "rui.job.<status>", so a new status needs a text of its own.
Value jobValue(const JobInfo& j) {
  return Value(tmpl::Map{{"ID", j.ID},
                         {"Name", j.Name},
                         {"Project", j.Project},
                         {"Pipeline", j.Pipeline},
                         {"Image", j.Image},
                         {"Status", j.Status},
                         {"Started", instantValue(j.Started)},
                         {"Finished", instantValue(j.Finished)},
                         {"URL", j.URL}});
}

// Wraps each text as a template value and keeps the order; an empty vector gives an empty list,
// for which a range in the template prints nothing.
Value strings(const std::vector<std::string>& v) {
  return tmpl::ListOf(v, [](const std::string& s) { return Value(s); });
}

// One input of the settings form. The kind picks the markup: "check" and "pull" have their own
// branches in the template, "text" is a text input, and whatever else is left becomes a number
// input. The rows in groups are filled by position, so the order of these members must not change
// without changing each of those rows.
struct field {
  std::string kind, name, label, tip, value, placeholder, under;
  // The longest text in characters, used by text inputs only; 0 leaves the attribute out.
  int max = 0;
  // Bounds and step of a number input. The min attribute is written even when it is 0, which keeps
  // negative numbers out in the browser, while a max_n or step of 0 leaves its attribute out. So
  // "0, 1, 64" at the end of the concurrency row means no text length, at least 1 and at most 64.
  std::int64_t min = 0, max_n = 0, step = 0;
  // The decimal flag is read for text inputs and asks for a keypad with a decimal point; checked
  // is read for check boxes.
  bool decimal = false, checked = false;
};

// Turns a field into the map that the template's field loop reads. Choices starts as an empty list
// for every field, so all maps have the same keys; groups replaces it for the pull policy, the one
// select in the form.
Value fieldValue(const field& f) {
  return Value(tmpl::Map{{"Kind", f.kind},
                         {"Name", f.name},
                         {"Label", f.label},
                         {"Tip", f.tip},
                         {"Value", f.value},
                         {"Placeholder", f.placeholder},
                         {"Under", f.under},
                         {"Max", std::int64_t{f.max}},
                         {"Min", f.min},
                         {"MaxN", f.max_n},
                         {"Step", f.step},
                         {"Decimal", f.decimal},
                         {"Checked", f.checked},
                         {"Choices", Value(tmpl::List{})}});
}

// The settings form's four groups, with the recommended values under the fields.
Value groups(const PanelView& v) {
  const i18n::Lang& L = v.Lang;
  // Builds the line under a field from the recommended value, already turned into text. It is
  // called only with values taken from r, never from s, so the hint stays the same whatever the
  // administrator has stored or typed.
  auto rec = [&](const std::string& shown) { return i18n::T(L, "rui.rec", shown); };
  const std::string unlimited = i18n::T(L, "rui.unlimited");
  const Settings& s = v.S;
  const Settings& r = v.Rec;
  // A number field of a refused form shows what was typed, not what it could not be read as.
  auto shown = [&v](const char* name, std::string value) {
    // Whether the field was sent decides, not what it holds. With "two" typed for cpus and the
    // form refused, "two" comes back; with an empty Typed, as on a normal visit, the value made
    // from the settings is shown.
    return v.Typed.Has(name) ? v.Typed.Get(name) : value;
  };
  // The runner's live name is the placeholder of the name field, so a blank setting still shows
  // what the runner is called. The trailing 63 is the longest name the input accepts. Labels are
  // joined with a comma and a space into one line of text.
  std::vector<field> general{
      {"text", "name", "rui.f.name", "rui.tip.name", s.Name, v.Status.Name,
       i18n::T(L, v.Status.Kind == "builtin" ? "rui.h.nameBuiltin" : "rui.h.name"), 63},
      {"text", "labels", "rui.f.labels", "rui.tip.labels", base::Join(s.Labels, ", "),
       "docker, linux, gpu", i18n::T(L, "rui.h.labels")}};
  // Concurrency and the image count must be at least 1, so they are printed as they are and have
  // no placeholder. The timeout goes through num: 0 minutes is shown as a blank field with the
  // word for unlimited in it.
  std::vector<field> capacity{
      {"number", "concurrency", "rui.f.concurrency", "rui.tip.concurrency",
       shown("concurrency", std::to_string(s.Concurrency)), "", rec(std::to_string(r.Concurrency)),
       0, 1, 64},
      {"number", "max_images", "rui.f.maxImages", "rui.tip.maxImages",
       shown("max_images", std::to_string(s.MaxImages)), "", rec(std::to_string(r.MaxImages)), 0, 1,
       1000},
      {"number", "job_timeout_min", "rui.f.timeout", "rui.tip.timeout",
       shown("job_timeout_min", num(s.JobTimeoutMin)), unlimited, i18n::T(L, "rui.h.timeout")}};
  // In all four limits a value of 0 means unlimited and appears as a blank field. The memory row
  // ends in "0, 0, 0, 64": no text length, a minimum of 0, no maximum and a step of 64, so a
  // browser accepts 512 or 576 but not 500.
  std::vector<field> limits{
      {"text", "cpus", "rui.f.cpus", "rui.tip.cpus", shown("cpus", cpusText(s.CPUs)), unlimited,
       rec(cpusText(r.CPUs))},
      {"number", "memory_mb", "rui.f.memory", "rui.tip.memory", shown("memory_mb", num(s.MemoryMB)),
       unlimited, rec(std::to_string(r.MemoryMB)), 0, 0, 0, 64},
      {"number", "pids_limit", "rui.f.pids", "rui.tip.pids", shown("pids_limit", num(s.PidsLimit)),
       unlimited, rec(std::to_string(r.PidsLimit))},
      {"number", "max_disk_gb", "rui.f.disk", "rui.tip.disk",
       shown("max_disk_gb", num(s.MaxDiskGB)), unlimited,
       rec(std::to_string(r.MaxDiskGB)) + " · " + i18n::T(L, "rui.h.disk")}};
  // Index 0 is the cpus row, so that row has to stay first in the list. It is a text input because
  // it takes fractions such as 1.5, and this flag only changes the keypad offered.
  limits[0].decimal = true;
  field pull{"pull", "pull_policy",           "rui.f.pull", "rui.tip.pull", s.PullPolicy,
             "",     i18n::T(L, "rui.h.pull")};
  // Check boxes have no value text; their state comes from the settings alone and not from Typed.
  // A browser sends nothing for an unticked box, so its absence from a posted form could not be
  // told apart from a form that was never sent.
  field cleanup{"check", "cleanup_work", "rui.f.cleanupWork", "rui.tip.cleanupWork"};
  cleanup.checked = s.CleanupWork;
  field dangling{"check", "prune_dangling", "rui.f.pruneDangling", "rui.tip.pruneDangling"};
  dangling.checked = s.PruneDangling;
  field cache{"number",
              "prune_cache_gb",
              "rui.f.pruneCache",
              "rui.tip.pruneCache",
              shown("prune_cache_gb", num(s.PruneCacheGB)),
              unlimited,
              rec(std::to_string(r.PruneCacheGB))};
  auto list = [](const std::vector<field>& fs) {
    tmpl::List out;
    for (const auto& f : fs) out.push_back(fieldValue(f));
    return out;
  };
  // The pull policy must come first, because the choices are put into element 0 below.
  tmpl::List images = list({pull, cleanup, dangling, cache});
  tmpl::List choices;
  // The first text is what the form posts and what is compared with the current policy, the second
  // is the translation key of its label. If the stored policy matches none of the three, no option
  // is marked and the browser shows the first one, "if-not-present", which a save would then post.
  for (auto [value, key] :
       {std::pair{"if-not-present", "rui.pull.ifNotPresent"},
        std::pair{"always", "rui.pull.always"}, std::pair{"never", "rui.pull.never"}})
    choices.push_back(Value(tmpl::Map{{"Value", value}, {"Key", key}}));
  // The map is copied out, completed and put back in place of the old value, so the other keys
  // that fieldValue wrote are kept.
  tmpl::Map pullMap = images[0].AsMap();
  pullMap["Choices"] = Value(std::move(choices));
  images[0] = Value(std::move(pullMap));
  // The groups appear on the page in the order they are added here. Each Key is a translation key
  // that the template turns into the legend of a fieldset.
  tmpl::List out;
  out.push_back(Value(tmpl::Map{{"Key", "rui.grp.general"}, {"Fields", Value(list(general))}}));
  out.push_back(Value(tmpl::Map{{"Key", "rui.grp.capacity"}, {"Fields", Value(list(capacity))}}));
  out.push_back(Value(tmpl::Map{{"Key", "rui.grp.limits"}, {"Fields", Value(list(limits))}}));
  out.push_back(Value(tmpl::Map{{"Key", "rui.grp.images"}, {"Fields", Value(std::move(images))}}));
  return Value(std::move(out));
}

// Flattens the view into the one value the template reads. Rec and Typed do not appear in it
// themselves: groups has already worked them into the fields. A new piece of data on the page
// therefore needs an entry here as well as a member in PanelView.
Value viewValue(const PanelView& v) {
  std::string state_key, state_class;
  // A pause set in the panel wins over the connection, so a paused runner shows as paused even
  // when it is offline. While jobs still run it is draining: paused with two active jobs gives
  // "rui.state.draining", and once the list is empty "rui.state.paused". A pause by the server
  // does not change this badge; it has its own row in the status card.
  if (v.S.Paused) {
    state_key = v.Active.empty() ? "rui.state.paused" : "rui.state.draining";
    state_class = "warn";
  } else if (v.Status.Online) {
    state_key = "rui.state.online";
    state_class = "ok";
  } else {
    state_key = "rui.state.offline";
    state_class = "bad";
  }
  tmpl::List builtin;
  for (const auto& p : v.Builtin) {
    // A name without a slash gets the program's prefix, so "node" is listed as "wendrix/node",
    // while "team/tools" already carries a group and is listed unchanged.
    std::string alias = p.Name.find('/') == std::string::npos ? "wendrix/" + p.Name : p.Name;
    // Direct comes first as the base shown, and From is used only when Direct is empty.
    builtin.push_back(Value(tmpl::Map{{"Alias", alias},
                                      {"Base", p.Direct.empty() ? p.From : p.Direct},
                                      {"Tools", strings(p.Tools)}}));
  }
  // The Dockerfile's text is not passed on for the table: when a preset has neither Image nor
  // From, the template prints the word "Dockerfile" in the base column. The name is also what the
  // delete form of the row posts.
  tmpl::List presets;
  for (const auto& p : v.S.Presets) {
    presets.push_back(
        Value(tmpl::Map{{"Name", p.Name}, {"Image", p.Image}, {"From", p.From}, {"Note", p.Note}}));
  }
  tmpl::Map status{{"Kind", v.Status.Kind},
                   {"Name", v.Status.Name},
                   {"Version", v.Status.Version},
                   {"ServerURL", v.Status.ServerURL},
                   {"Online", v.Status.Online},
                   {"LastContact", instantValue(v.Status.LastContact)},
                   {"ServerPause", v.Status.ServerPause}};
  // S carries only the pause flag and the presets, the two settings the template reads directly;
  // the other settings reach the page through Groups. NewPreset is filled on each render and holds
  // empty texts unless a preset form was refused, and PresetRefused then keeps that form unfolded.
  return Value(tmpl::Map{
      {"Prefix", v.Prefix},
      {"CSRFField", v.CSRFField},
      {"CSRF", v.CSRF},
      {"Status", Value(std::move(status))},
      {"S", Value(tmpl::Map{{"Paused", v.S.Paused}, {"Presets", Value(std::move(presets))}})},
      {"HW", Value(tmpl::Map{{"CPUs", v.HW.CPUs},
                             {"MemoryMB", v.HW.MemoryMB},
                             {"DiskFree", v.HW.DiskFree},
                             {"DiskSize", v.HW.DiskSize}})},
      {"Builtin", Value(std::move(builtin))},
      {"Config", strings(v.Config)},
      {"Active", tmpl::ListOf(v.Active, jobValue)},
      {"Recent", tmpl::ListOf(v.Recent, jobValue)},
      {"Safe", v.Safe},
      {"NewPreset", Value(tmpl::Map{{"Name", v.NewPreset.Name},
                                    {"Image", v.NewPreset.Image},
                                    {"Dockerfile", v.NewPreset.Dockerfile},
                                    {"From", v.NewPreset.From},
                                    {"Note", v.NewPreset.Note}})},
      {"PresetRefused", v.PresetRefused},
      {"Notice", v.Notice},
      {"Problem", v.Problem},
      {"DocsURL", v.DocsURL},
      {"APIBase", v.APIBase},
      {"StateKey", state_key},
      {"StateClass", state_class},
      {"Groups", groups(v)}});
}

// Accepts whatever the template passes: null counts as an empty text, text and HTML give their
// characters, and other kinds their printed form. It has no failing case of its own; the Result
// lets callers use TRY as they do with intArg.
Result<std::string> textArg(const Value& v) {
  if (v.IsNull()) return std::string();
  if (v.kind() == Kind::kText || v.kind() == Kind::kHtml) return std::string(v.Text());
  return v.String();
}

// A fraction is cut towards zero, so 2.9 gives 2. Any other kind, null and numeric text included,
// is an error, which makes Execute fail instead of printing a wrong number.
Result<std::int64_t> intArg(const Value& v) {
  if (v.kind() == Kind::kInt) return v.AsInt();
  if (v.kind() == Kind::kFloat) return static_cast<std::int64_t>(v.AsFloat());
  return Fail(Error("want a number"));
}

}  // namespace

// A zero end stands for a job still running, which is measured up to now. The caller passes now
// in, so the result depends on the arguments alone.
std::string durText(Instant start, Instant end, Instant now) {
  if (end == Instant{}) end = now;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  // Rounding happens before the split into minutes, so "60s" cannot appear: 59.4 seconds give
  // "59s", 59.6 give 60 and so "1m00s". Minutes are not turned into hours: 3725 seconds give
  // "62m05s".
  std::int64_t secs = static_cast<std::int64_t>(std::llround(double(ms) / 1000.0));
  if (secs < 60) return base::Sprintf("%ds", secs);
  return base::Sprintf("%dm%02ds", secs / 60, secs % 60);
}

// Sizes are bytes, not characters. Up to 60 bytes stay whole; a text of 61 is cut to 57 and gets
// the ellipsis, which takes three bytes in UTF-8, so the result is at most 60 bytes long too.
std::string shortText(std::string_view s) {
  if (s.size() <= 60) return std::string(s);
  return std::string(s.substr(0, 57)) + "…";
}

// Zero or less means no limit and gives an empty text, so the placeholder shows in the form.
std::string cpusText(double cpus) {
  if (cpus <= 0) return "";
  // Two decimals are printed, then the trailing zeros go: "1.50" becomes "1.5" and "2.00" becomes
  // "2.". The point stops the loop, which is why "10.00" ends as "10" and not as "1".
  std::string t = base::Sprintf("%.2f", cpus);
  while (!t.empty() && t.back() == '0') t.pop_back();
  // This has to follow the loop, since the point is last only once the zeros behind it are gone.
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

// Divides by 1024 and keeps one decimal, so 1536 gives "1.5" and 16384 gives "16.0".
std::string gbText(std::int64_t mib) { return base::Sprintf("%.1f", double(mib) / 1024.0); }

// The functions that need the language capture a copy of it, so the table may outlive the
// argument. Each one checks its arguments and returns an error for a wrong count, which ends the
// rendering.
tmpl::Funcs Funcs(const i18n::Lang& lang) {
  tmpl::Funcs f;
  f["t"] = [lang](Args args) -> Result<Value> {
    if (args.empty()) return Fail(Error("t: want a key"));
    std::string key = TRY(textArg(args[0]));
    base::Args rest;
    // Arguments after the key fill the places in the translated text. Integers are passed on as
    // integers and not as text, so the message can format them as numbers; everything else goes
    // through textArg.
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i].kind() == Kind::kInt) {
        rest.push_back(base::Arg(args[i].AsInt()));
      } else {
        rest.push_back(base::Arg(TRY(textArg(args[i]))));
      }
    }
    return Value(i18n::T(lang, key, rest));
  };
  f["tip"] = [lang](Args args) -> Result<Value> {
    if (args.size() != 1) return Fail(Error("tip: want a key"));
    // The one function here whose result is marked as HTML, because a tip is markup for the page;
    // the others return plain values.
    return tmpl::TrustedHtml(Tip(lang, TRY(textArg(args[0]))));
  };
  f["ago"] = [lang](Args args) -> Result<Value> {
    if (args.size() != 1) return Fail(Error("ago: want a time"));
    Instant t = instantOf(args[0]);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // The zero instant, and any time before the first second after the epoch, gives an empty text.
    // In the status card the template's "with" then takes its else branch and prints a dash for a
    // runner that was never in contact.
    if (secs < 1) return Value(std::string());
    return Value(i18n::Ago(lang, secs));
  };
  f["dur"] = [](Args args) -> Result<Value> {
    if (args.size() != 2) return Fail(Error("dur: want two times"));
    // The clock is read at each call, so the duration of a running job is the one at the moment
    // its row is rendered.
    return Value(durText(instantOf(args[0]), instantOf(args[1]), std::chrono::system_clock::now()));
  };
  f["join"] = [](Args args) -> Result<Value> {
    if (args.size() != 1) return Fail(Error("join: want a list"));
    std::vector<std::string> parts;
    for (const Value& v : args[0].AsList()) parts.push_back(v.String());
    return Value(base::Join(parts, ", "));
  };
  f["cpus"] = [](Args args) -> Result<Value> {
    if (args.size() != 1) return Fail(Error("cpus: want a number"));
    // A fraction is used directly, because intArg would cut 1.5 down to 1; other kinds go through
    // intArg and fail there unless they are integers.
    double d = args[0].kind() == Kind::kFloat ? args[0].AsFloat() : double(TRY(intArg(args[0])));
    return Value(cpusText(d));
  };
  f["num"] = [](Args args) -> Result<Value> {
    if (args.size() != 1) return Fail(Error("num: want a number"));
    return Value(num(TRY(intArg(args[0]))));
  };
  f["gb"] = [](Args args) -> Result<Value> {
    if (args.size() != 1) return Fail(Error("gb: want a number"));
    return Value(gbText(TRY(intArg(args[0]))));
  };
  f["short"] = [](Args args) -> Result<Value> {
    if (args.size() != 1) return Fail(Error("short: want a text"));
    return Value(shortText(TRY(textArg(args[0]))));
  };
  return f;
}

// On a failure the part already written to out is dropped and only the error's text is returned,
// escaped because it goes into the page as HTML. Callers get a string either way and cannot tell a
// failure from a panel. An exception from panelSet is not caught here.
std::string Render(const PanelView& v) {
  std::string out;
  if (auto done = panelSet().Execute(out, "runnerui", viewValue(v), Funcs(v.Lang)); !done)
    return base::HTMLEscape(done.error().Text());
  return out;
}

}  // namespace wendrix::runnercfg
