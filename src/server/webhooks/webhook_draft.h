// A stored webhook turned back into the content of the edit form (webhook_draft.cpp): what the
// user typed when the row keeps it (Fields), else what can be read back from its templates.
// The settings forms and the patch operation use it. Uses the store's webhook rows.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/webhooks.h"

namespace wendrix::server {

// One check box of the event grid beyond the six main events.
struct HookEventChoice {
  std::string Name;  // The event name.
  std::string Key;   // "set.ev." and the name.
  bool On = false;
};

struct HookDraft {
  std::int64_t ID = 0;  // 0 for a new webhook.
  std::string Name;
  std::string Preset = "custom";
  std::string Filter;
  std::string URL, Username, Avatar, Icon, Alias;
  std::string Token;  // The name of a CI secret, never a value.
  std::string Chat, Server, Topic, Home, Room;
  std::string Method = "POST";
  std::string CType;
  std::string Headers;  // "Name: value" lines.
  std::string Body;
  bool OnPush = false, OnMR = false, OnOK = false, OnFail = false, OnRel = false, OnIssue = false;
  std::vector<HookEventChoice> Extra;
};

// The six further events a form offers, in their order, all off.
std::vector<HookEventChoice> extraEvents(const std::vector<std::string>& on = {});

HookDraft draftFrom(const store::Webhook& hook);

// One "Name: value" line per header, names in byte order, joined by line feeds; "" for none.
std::string headerLines(const std::map<std::string, std::string>& headers);

}  // namespace wendrix::server
