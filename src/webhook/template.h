// Which events a hook takes (its event list and branch filter) and the template language of
// its URL, headers and body: "{{secret.NAME}}" and "{{event.field}}" placeholders, "_json" for
// a field as a JSON string. Values are inserted as they are, never expanded again. Failures
// are localisable errors whose English text a delivery row records. Uses base and RE2.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "webhook/event.h"

namespace wendrix::webhook {

// Secret name to plain value, for one delivery round.
using Secrets = std::map<std::string, std::string>;

// Whether a hook with these events and this branch filter takes the event: its type or its
// specific name listed; for a push also the branch filter. An event type that is not one of the
// twelve names fails ("err.whEvent") for every hook.
Result<bool> Allows(const std::vector<std::string>& events, std::string_view branch_filter,
                    const Event& ev);

// Blank matches every branch; "re:" and an RE2 expression matches where the expression finds
// a match ("err.whFilter" when it does not compile); anything else matches that name exactly.
Result<bool> MatchBranch(std::string_view filter, std::string_view branch);

// The template with its placeholders replaced.
Result<std::string> Expand(std::string_view tmpl, const Secrets& secrets, const Event& ev);

// The request body: the event's JSON document for a blank template, else the expanded template.
Result<std::string> RenderBody(std::string_view tmpl, const Secrets& secrets, const Event& ev);

// The request headers, expanded, in the order they are to be applied (a later one replaces an
// earlier one of the same canonical name): the preset's defaults that no stored header
// replaces, then the stored headers in byte order of their names.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
Result<HeaderList> RenderHeaders(std::string_view preset,
                                 const std::map<std::string, std::string>& headers,
                                 const Secrets& secrets, const Event& ev);

// The headers every hook of the preset sends unless it stores its own: a JSON content type,
// and for "grok" the bearer token from the secret GROK_TOKEN.
HeaderList PresetDefaults(std::string_view preset);

// The value of one placeholder name ("secret.X", "event.field").
Result<std::string> lookup(std::string_view name, const Secrets& secrets, const Event& ev);
// The value of an event field, or false when there is no such field.
bool eventField(std::string_view field, const Event& ev, std::string* value);

// "content-type" and "CONTENT-TYPE" become "Content-Type".
std::string CanonicalHeader(std::string_view name);

}  // namespace wendrix::webhook
