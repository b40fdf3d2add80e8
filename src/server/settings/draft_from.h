// The edit form's draft of a stored webhook (draft_from.cpp): what the user typed, from the
// webhook's Fields, or, for a webhook stored without them, the inputs rebuilt from its
// templates. The patch of a webhook starts from the same inputs. Uses store (webhooks).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/webhooks.h"

namespace wendrix::server {

// An event of the form's second row of check boxes.
struct HookEventChoice {
  std::string Name;
  std::string Key;  // "set.ev." and the name.
  bool On = false;
};

// The content of the webhook form.
struct HookDraft {
  std::int64_t ID = 0;  // 0 for a new webhook.
  std::string Name, Preset, Filter;
  std::string URL, Username, Avatar, Icon, Alias;
  std::string Token;  // The name of a CI secret, never a value.
  std::string Chat, Server, Topic, Home, Room, Method, CType, Headers, Body;
  bool OnPush = false, OnMR = false, OnOK = false, OnFail = false, OnRel = false, OnIssue = false;
  std::vector<HookEventChoice> Extra;
};

// The six further events the form offers after the main six, in their order, each ticked when
// it is in on.
std::vector<HookEventChoice> extraEvents(const std::vector<std::string>& on = {});

// The draft of a stored webhook; an empty preset shows as "custom", an empty method as "POST".
HookDraft draftFrom(const store::Webhook& hook);

// Header lines: "Name: value" per header, names in byte order, joined by line feeds.
std::string headerLines(const std::map<std::string, std::string>& headers);

}  // namespace wendrix::server
