// The info tips of the built-in runner's admin panel, which page templates also show: an "i"
// button with a tooltip holding the text of a message key. Uses i18n.
#pragma once

#include <string>
#include <string_view>

#include "i18n/i18n.h"

namespace wendrix::runnercfg {

// The tip's HTML: an "i" that acts as a button labelled with "tip.info" (class "tip-i") and the
// tooltip with the key's message in the language (class "tip-b"), tied together by the id
// "tip-" and the key with "." and "_" as "-", inside a span of class "tip". Every text is
// escaped, so the result may be written into a page as it stands. The site's tip script and
// style sheet rely on this mark-up.
std::string Tip(const i18n::Lang& lang, std::string_view key);

}  // namespace wendrix::runnercfg
