// A stored webhook back into the form's draft.
#include "server/settings/draft_from.h"

#include <algorithm>
#include <optional>

#include "server/settings/save_webhook_record.h"

namespace wendrix::server {

namespace {

bool has(const std::vector<std::string>& events, std::string_view name) {
  return std::find(events.begin(), events.end(), name) != events.end();
}

}  // namespace

// The order of this list is the order of the check boxes. With an empty list, as the default
// argument gives, all of them come back unticked.
std::vector<HookEventChoice> extraEvents(const std::vector<std::string>& on) {
  std::vector<HookEventChoice> out;
  for (const char* name : {"issue_opened", "issue_closed", "issue_reopened", "issue_updated",
                           "issue_comment", "merge_request_comment"}) {
    out.push_back({name, std::string("set.ev.") + name, has(on, name)});
  }
  return out;
}

// Headers A=1 and B=2 give "A: 1", a line feed and "B: 2", with no line feed at the end; an empty
// map gives an empty string.
std::string headerLines(const std::map<std::string, std::string>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {  // A std::map is in byte order already.
    if (!out.empty()) out += '\n';
    out += name + ": " + value;
  }
  return out;
}

HookDraft draftFrom(const store::Webhook& hook) {
  HookDraft d;
  d.ID = hook.ID;
  d.Name = hook.Name;
  d.Preset = hook.Preset;
  d.Filter = hook.BranchFilter;
  d.Method = hook.Method;
  // The draft comes wholly from the stored input or wholly from the templates. One known key with
  // a value that is neither text nor null makes inputFromFields give none, and the templates are
  // shown.
  if (std::optional<webhook::Input> in = inputFromFields(hook.Fields)) {
    d.URL = in->URL;
    d.Username = in->Username;
    d.Avatar = in->Avatar;
    d.Icon = in->Icon;
    d.Alias = in->Alias;
    d.Token = in->Token;
    d.Chat = in->Chat;
    d.Server = in->Server;
    d.Topic = in->Topic;
    d.Home = in->Homeserver;
    d.Room = in->Room;
    d.CType = in->ContentType;
    d.Headers = in->Headers;
    d.Body = in->Body;
    // An input without a method keeps the one copied from the webhook's own column above.
    if (!in->Method.empty()) d.Method = in->Method;
  } else {
    // A webhook stored without the form's input (made through the API) shows its templates.
    d.URL = hook.URLTemplate;
    d.Body = hook.BodyTemplate;
    d.Headers = headerLines(hook.Headers);
    if (auto it = hook.Headers.find("Content-Type"); it != hook.Headers.end()) d.CType = it->second;
  }
  // The input holds no events, so the ticks come from the stored event list on both roads.
  d.OnPush = has(hook.Events, "push");
  d.OnMR = has(hook.Events, "merge_request");
  d.OnOK = has(hook.Events, "pipeline_success");
  d.OnFail = has(hook.Events, "pipeline_failure");
  d.OnRel = has(hook.Events, "release_published");
  d.OnIssue = has(hook.Events, "issue");
  d.Extra = extraEvents(hook.Events);
  // The defaults come last so that they catch an empty value from either road.
  if (d.Preset.empty()) d.Preset = "custom";
  if (d.Method.empty()) d.Method = "POST";
  return d;
}

}  // namespace wendrix::server
