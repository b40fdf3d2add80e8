// The runner panel's page, forms and JSON API.
#include "runnercfg/panel.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/strings.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace wendrix::runnercfg {

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::int64_t kBodyLimit = 1 << 20;

// The one writer of the panel's JSON: no caching, "<", ">" and "&" escaped, a line feed. Maps
// are json (keys ascending), records ordered_json (keys in field order).
template <class Json>
void writeJSON(http::ResponseWriter& w, int status, const Json& v) {
  std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  out += '\n';
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(out);
}

// The settings in the file's JSON form, keys in the file's order.
ojson settingsJSON(const Settings& s) { return ojson::parse(EncodeSettings(s)); }

// A whole number of the form as its number field sends it ("1e1" is 10); empty gives the
// default. A value that is no whole number, or one past 64 bits, keeps was and is reported with
// what was typed, once.
std::int64_t formInt(const http::Values& f, const char* key, std::int64_t empty, std::int64_t was,
                     std::optional<Error>& refused) {
  const std::string v = base::Trim(f.Get(key));
  if (v.empty()) return empty;
  auto n = http::FormInt(v);
  if (n) return *n;
  if (!refused) {
    refused = Err(n.error().Is(http::ErrTooLarge) ? "rui.err.numberBig" : "rui.err.number", {v});
  }
  return was;
}

double formCPUs(const http::Values& f) {
  std::string v = f.Get("cpus");
  std::replace(v.begin(), v.end(), ',', '.');
  v = base::Trim(v);
  if (v.empty()) return 0;
  double d = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc() || end != v.data() + v.size()) return -1;
  return d;
}

std::vector<std::string> formLabels(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text + ",") {
    if (c == ',' || c == ' ' || c == '\n') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// The settings form over the stored settings: what it does not hold (the pause, the presets)
// stays. The first number that is no whole number is put in refused.
Settings settingsFromForm(const http::Values& f, Settings s, std::optional<Error>& refused) {
  s.Name = f.Get("name");
  s.Concurrency = formInt(f, "concurrency", 1, s.Concurrency, refused);
  s.MaxImages = formInt(f, "max_images", 20, s.MaxImages, refused);
  s.CPUs = formCPUs(f);
  s.MemoryMB = formInt(f, "memory_mb", 0, s.MemoryMB, refused);
  s.PidsLimit = formInt(f, "pids_limit", 0, s.PidsLimit, refused);
  s.MaxDiskGB = formInt(f, "max_disk_gb", 0, s.MaxDiskGB, refused);
  s.PruneCacheGB = formInt(f, "prune_cache_gb", 0, s.PruneCacheGB, refused);
  s.JobTimeoutMin = formInt(f, "job_timeout_min", 0, s.JobTimeoutMin, refused);
  s.PullPolicy = f.Get("pull_policy");
  s.CleanupWork = !f.Get("cleanup_work").empty();
  s.PruneDangling = !f.Get("prune_dangling").empty();
  s.Labels = formLabels(f.Get("labels"));
  return s;
}

Preset presetFromForm(const http::Values& f) {
  return Preset{f.Get("name"), f.Get("image"), f.Get("dockerfile"), f.Get("from"),
                base::Trim(f.Get("note"))};
}

// The English sentence of a failure: a validation Error's key with its arguments.
std::string englishText(const Error& err) {
  if (const auto* l = err.AsLocalised())
    return i18n::T(i18n::Lang(std::string("en")), l->key, l->args);
  return err.Text();
}

}  // namespace

nlohmann::ordered_json RunnerStatusJSON(const RunnerStatus& s) {
  return ojson{{"kind", s.Kind},
               {"name", s.Name},
               {"version", s.Version},
               {"server_url", s.ServerURL},
               {"online", s.Online},
               {"last_contact", FormatInstant(s.LastContact)},
               {"server_paused", s.ServerPause},
               {"docker", DockerStatusJSON(s.Docker)}};
}

std::string EncodeFailure(const Error& err) {
  const auto* l = err.AsLocalised();
  if (!l || !l->key.starts_with("rui.err.")) return "rui.err.save";
  std::string out = l->key;
  for (const auto& a : l->args) {
    std::string t = a.String();
    std::replace(t.begin(), t.end(), '|', '/');
    out += "|" + t;
  }
  return out;
}

i18n::Lang Handler::langOf(http::Request& r) const {
  return Lang ? Lang(r) : i18n::Lang(std::string("en"));
}

Settings Handler::Current() const {
  auto loaded = SettingsFile->Load(Default);
  return loaded ? *loaded : Default;
}

Status Handler::Save(Settings s) const {
  TRY(s.Validate());
  TRY(SettingsFile->Save(s));
  if (Jobs) Jobs->SetPaused(s.Paused);
  if (Apply) return Apply(s);
  return {};
}

void Handler::Mount(http::Router& router, bool api) {
  auto page = [this](http::ResponseWriter& w, http::Request& r) { Page(w, r); };
  auto form = [this](Form f) {
    return [this, f](http::ResponseWriter& w, http::Request& r) { Post(w, r, f); };
  };
  (void)router.Handle(Prefix.empty() ? "GET /{$}" : "GET " + Prefix, page);
  (void)router.Handle("POST " + Prefix + "/settings", form(Form::kSettings));
  (void)router.Handle("POST " + Prefix + "/recommend", form(Form::kRecommend));
  (void)router.Handle("POST " + Prefix + "/presets", form(Form::kPreset));
  (void)router.Handle("POST " + Prefix + "/presets/delete", form(Form::kPresetDelete));
  (void)router.Handle("POST " + Prefix + "/pause", form(Form::kPause));
  (void)router.Handle("POST " + Prefix + "/resume", form(Form::kResume));
  if (!api) return;
  const std::string a = apiBase();
  (void)router.Handle("GET " + a + "/status",
                      [this](http::ResponseWriter& w, http::Request& r) { APIStatus(w, r); });
  (void)router.Handle("GET " + a + "/settings",
                      [this](http::ResponseWriter& w, http::Request& r) { APISettings(w, r); });
  (void)router.Handle("PUT " + a + "/settings",
                      [this](http::ResponseWriter& w, http::Request& r) { APISettings(w, r); });
  (void)router.Handle("POST " + a + "/pause",
                      [this](http::ResponseWriter& w, http::Request& r) { APIPause(w, r, true); });
  (void)router.Handle("POST " + a + "/resume",
                      [this](http::ResponseWriter& w, http::Request& r) { APIPause(w, r, false); });
  (void)router.Handle("GET " + a + "/jobs",
                      [this](http::ResponseWriter& w, http::Request& r) { APIJobs(w, r); });
}

void Handler::Post(http::ResponseWriter& w, http::Request& r, Form form) const {
  if (Auth && !Auth(w, r, true)) return;
  // The form check is never optional: without one every form is refused.
  if (!CheckCSRF || !CheckCSRF(r)) {
    http::WriteError(w, "csrf", 403);
    return;
  }
  (void)r.ParseForm();
  Settings s = Current();
  std::string ok;
  Status step;
  switch (form) {
    case Form::kSettings: {
      std::optional<Error> refused;
      s = settingsFromForm(r.Form(), std::move(s), refused);
      if (refused) step = Fail(*refused);
      ok = "rui.ok.saved";
      break;
    }
    case Form::kRecommend: {
      Settings rec = Recommend(Detect(WorkDir));
      s.Concurrency = rec.Concurrency;
      s.MaxImages = rec.MaxImages;
      s.CPUs = rec.CPUs;
      s.MemoryMB = rec.MemoryMB;
      s.PidsLimit = rec.PidsLimit;
      s.MaxDiskGB = rec.MaxDiskGB;
      s.PruneCacheGB = rec.PruneCacheGB;
      ok = "rui.ok.recommended";
      break;
    }
    case Form::kPreset: {
      Preset p = presetFromForm(r.Form());
      step = p.Validate();
      if (step) {
        auto same = [&p](const Preset& q) { return q.Name == p.Name; };
        if (std::any_of(s.Presets.begin(), s.Presets.end(), same)) {
          for (auto& q : s.Presets)
            if (same(q)) q = p;
        } else {
          s.Presets.push_back(p);
        }
      }
      ok = "rui.ok.preset";
      break;
    }
    case Form::kPresetDelete: {
      const std::string name = r.FormValue("name");
      std::erase_if(s.Presets, [&name](const Preset& q) { return q.Name == name; });
      ok = "rui.ok.presetDeleted";
      break;
    }
    case Form::kPause:
      s.Paused = true;
      ok = "rui.ok.paused";
      break;
    case Form::kResume:
      s.Paused = false;
      ok = "rui.ok.resumed";
      break;
  }
  if (step) step = Save(std::move(s));
  const std::string back = Prefix.empty() ? "/" : Prefix;
  const std::string to = step ? back + "?ok=" + http::QueryEscape(ok)
                              : back + "?err=" + http::QueryEscape(EncodeFailure(step.error()));
  if (!step && KeepDraft && (form == Form::kSettings || form == Form::kPreset)) {
    KeepDraft(w, r, form == Form::kSettings ? "settings" : "preset", to);
  }
  http::Redirect(w, r, to, 303);
}

void Handler::Page(http::ResponseWriter& w, http::Request& r) const {
  if (Auth && !Auth(w, r, false)) return;
  PanelView v;
  v.Lang = langOf(r);
  v.Prefix = Prefix;
  if (CSRF) std::tie(v.CSRFField, v.CSRF) = CSRF(r);
  v.S = Current();
  if (auto draft = TakeDraft ? TakeDraft(w, r) : std::nullopt) {
    if (draft->first == "settings") {
      // The fields come back as they were typed, a refused number included.
      std::optional<Error> refused;
      v.S = settingsFromForm(draft->second, std::move(v.S), refused);
      v.Typed = draft->second;
    }
    if (draft->first == "preset") {
      v.NewPreset = presetFromForm(draft->second);
      v.PresetRefused = true;
    }
  }
  if (StatusOf) v.Status = StatusOf();
  v.HW = Detect(WorkDir);
  v.Rec = Recommend(v.HW);
  v.Builtin = images::Builtin();
  for (const auto& [alias, o] : BasePresets) v.Config.push_back(alias);
  if (Jobs) {
    v.Active = Jobs->Active();
    v.Recent = Jobs->Recent();
    v.Safe = Jobs->SafeToUpgrade();
  }
  const std::string ok = r.Query().Get("ok");
  if (ok.starts_with("rui.ok.")) v.Notice = i18n::T(v.Lang, ok);
  const std::string err = r.Query().Get("err");
  if (err.starts_with("rui.err.")) {
    auto parts = base::Split(err, "|");
    base::Args args;
    for (std::size_t i = 1; i < parts.size(); ++i) args.push_back(base::Arg(parts[i]));
    v.Problem = i18n::T(v.Lang, parts[0], args);
  }
  v.DocsURL = DocsURL;
  v.APIBase = apiBase();
  const std::string title = i18n::T(v.Lang, "rui.title");
  const std::string html = Render(v);
  if (Layout) Layout(w, r, v.Lang, title, html);
}

void Handler::APIStatus(http::ResponseWriter& w, http::Request& r) const {
  if (Auth && !Auth(w, r, false)) return;
  Hardware hw = Detect(WorkDir);
  // The answer is a map (keys ascending) of records (keys in field order).
  ojson out = ojson::object();
  out["active_jobs"] = Jobs ? Jobs->Active().size() : 0;
  out["hardware"] = HardwareJSON(hw);
  out["paused"] = Current().Paused;
  out["recommended"] = settingsJSON(Recommend(hw));
  out["safe_to_upgrade"] = Jobs ? Jobs->SafeToUpgrade() : false;
  out["status"] = RunnerStatusJSON(StatusOf ? StatusOf() : RunnerStatus{});
  writeJSON(w, 200, out);
}

void Handler::APIJobs(http::ResponseWriter& w, http::Request& r) const {
  if (Auth && !Auth(w, r, false)) return;
  ojson active = ojson::array(), recent = ojson::array();
  if (Jobs) {
    for (const auto& j : Jobs->Active()) active.push_back(JobInfoJSON(j));
    for (const auto& j : Jobs->Recent()) recent.push_back(JobInfoJSON(j));
  }
  // Keys ascending (a map); the jobs are records.
  writeJSON(w, 200,
            ojson{{"active", active},
                  {"recent", recent},
                  {"safe_to_upgrade", Jobs ? Jobs->SafeToUpgrade() : false}});
}

void Handler::APISettings(http::ResponseWriter& w, http::Request& r) const {
  const bool put = r.Method() == "PUT";
  if (Auth && !Auth(w, r, put)) return;
  if (put) {
    Settings cur = Current();
    // The body decoded over the current settings: absent keys keep their value.
    r.SetBodyLimit(kBodyLimit);
    auto body = r.Body().ReadAll();
    if (!body) return writeJSON(w, 400, json{{"error", "invalid JSON"}});
    auto decoded = DecodeSettings(*body, cur);
    if (!decoded) return writeJSON(w, 400, json{{"error", "invalid JSON"}});
    if (auto saved = Save(*decoded); !saved)
      return writeJSON(w, 422, json{{"error", englishText(saved.error())}});
  }
  writeJSON(w, 200, settingsJSON(Current()));
}

void Handler::APIPause(http::ResponseWriter& w, http::Request& r, bool pause) const {
  if (Auth && !Auth(w, r, true)) return;
  // The call takes no body, but one that is not JSON is refused as the settings' is.
  r.SetBodyLimit(kBodyLimit);
  auto body = r.Body().ReadAll();
  if (!body || (!base::TrimView(*body).empty() && !json::accept(*body)))
    return writeJSON(w, 400, json{{"error", "invalid JSON"}});
  Settings s = Current();
  s.Paused = pause;
  if (auto saved = Save(s); !saved) return writeJSON(w, 500, json{{"error", saved.error().Text()}});
  writeJSON(w, 200,
            json{{"paused", pause},
                 {"active_jobs", Jobs ? Jobs->Active().size() : 0},
                 {"safe_to_upgrade", Jobs ? Jobs->SafeToUpgrade() : false}});
}

}  // namespace wendrix::runnercfg
