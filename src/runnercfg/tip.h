// The info tips of the built-in runner's admin panel, which page templates also show: an "i"
// button with a tooltip holding the text of a message key. Uses i18n.
#pragma once

#include <string>
#include <string_view>

#include "i18n/i18n.h"

namespace wendrix::runnercfg {

// The tip's HTML: a button labelled with "tip.info" and the tooltip with the key's message in
// the language, tied together by the id "tip-" and the key with "." and "_" as "-". Every text
// is escaped, so the result may be written into a page as it stands.
std::string Tip(const i18n::Lang& lang, std::string_view key);

}  // namespace wendrix::runnercfg
