// The runner panel (panel.cpp, panel_view.cpp): the page on which an administrator watches a
// runner and changes its settings (status, hardware with recommended values, running and recent
// jobs, pause and resume, the settings form, image presets), its six forms and a small JSON API
// over the same data. It knows nothing of the program around it: sign-in, form tokens, the
// language, the outer page, the live status and what a save sets off are callbacks. Uses http,
// tmpl, i18n, images and the rest of runnercfg.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/form.h"
#include "http/fwd.h"
#include "i18n/i18n.h"
#include "images/images.h"
#include "runnercfg/cleanup.h"
#include "runnercfg/hardware.h"
#include "runnercfg/settings.h"
#include "runnercfg/tracker.h"
#include "tmpl/tmpl.h"

namespace wendrix::http {
class Router;
}

namespace wendrix::runnercfg {

// The live state of a runner.
struct RunnerStatus {
  std::string Kind;  // "builtin" for the server's own runner.
  std::string Name;
  std::string Version;
  std::string ServerURL;
  bool Online = false;
  Instant LastContact{};  // The zero instant: never.
  bool ServerPause = false;
  DockerStatus Docker;
};
nlohmann::ordered_json RunnerStatusJSON(const RunnerStatus& s);

// The model of the panel's template.
struct PanelView {
  i18n::Lang Lang{std::string("en")};
  std::string Prefix;
  std::string CSRFField, CSRF;
  RunnerStatus Status;
  Settings S;
  Settings Rec;
  Hardware HW;
  std::vector<images::Preset> Builtin;
  std::vector<std::string> Config;  // The configuration's aliases.
  std::vector<JobInfo> Active, Recent;
  bool Safe = false;
  std::string Notice, Problem;
  Preset NewPreset;    // The new-preset form as a refused one sent it; empty otherwise.
  http::Values Typed;  // The settings form as a refused one sent it; empty otherwise.
  bool PresetRefused = false;
  std::string DocsURL;
  std::string APIBase;
};

// The panel's HTML for the view; on a failure of the template its text, escaped.
std::string Render(const PanelView& v);
// The panel template's functions in the language: t, tip, ago, dur, join, cpus, num, gb, short.
tmpl::Funcs Funcs(const i18n::Lang& lang);

// The template functions' own steps, exposed for their tests.
std::string durText(Instant start, Instant end, Instant now);
std::string shortText(std::string_view s);
std::string cpusText(double cpus);
std::string gbText(std::int64_t mib);

// How a failure travels in the panel's address: "rui.err.save" for a failure that is not a
// validation Error, else its key and arguments joined by "|" ("|" inside them as "/").
std::string EncodeFailure(const Error& err);

class Handler {
 public:
  std::string Prefix;             // The page's path; the forms post below it. Empty: the site root.
  File* SettingsFile = nullptr;   // Required.
  Settings Default;               // What a missing file or key means.
  std::shared_ptr<Tracker> Jobs;  // Required for the API.
  std::string WorkDir;            // Whose disk is measured.
  std::map<std::string, images::Override> BasePresets;
  std::function<Status(const Settings&)> Apply;
  std::function<RunnerStatus()> StatusOf;
  std::function<i18n::Lang(http::Request&)> Lang;  // Absent: English.
  // Admits the request; false when it has answered already.
  std::function<bool(http::ResponseWriter&, http::Request&, bool write)> Auth;
  // The field name and value every form carries.
  std::function<std::pair<std::string, std::string>(http::Request&)> CSRF;
  // Whether a posted form carries the right token. Absent: every form is refused.
  std::function<bool(http::Request&)> CheckCSRF;
  // Writes the whole page around the panel.
  std::function<void(http::ResponseWriter&, http::Request&, const i18n::Lang&,
                     const std::string& title, const std::string& panel)>
      Layout;
  std::string DocsURL;
  std::string APIBase;  // Empty: Prefix + "/api".
  // What was typed into a refused settings or preset form comes back on the page. KeepDraft is
  // told the form ("settings" or "preset") and the page address before the refusal's redirect;
  // TakeDraft gives the refused form of this page with its fields, once. Absent: nothing does.
  std::function<void(http::ResponseWriter&, http::Request&, std::string_view form,
                     std::string_view to)>
      KeepDraft;
  std::function<std::optional<std::pair<std::string, http::Values>>(http::ResponseWriter&,
                                                                    http::Request&)>
      TakeDraft;

  // Registers the page and its six forms, and with api the JSON routes.
  void Mount(http::Router& router, bool api);

  // The stored settings over Default; Default when the file cannot be read.
  Settings Current() const;
  // Validates, writes the file, sets the tracker's pause flag and applies.
  Status Save(Settings s) const;

  void Page(http::ResponseWriter& w, http::Request& r) const;
  void APIStatus(http::ResponseWriter& w, http::Request& r) const;
  void APIJobs(http::ResponseWriter& w, http::Request& r) const;
  void APISettings(http::ResponseWriter& w, http::Request& r) const;
  void APIPause(http::ResponseWriter& w, http::Request& r, bool pause) const;

  enum class Form { kSettings, kRecommend, kPreset, kPresetDelete, kPause, kResume };
  void Post(http::ResponseWriter& w, http::Request& r, Form form) const;

 private:
  std::string apiBase() const { return APIBase.empty() ? Prefix + "/api" : APIBase; }
  i18n::Lang langOf(http::Request& r) const;
};

}  // namespace wendrix::runnercfg
