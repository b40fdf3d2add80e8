// The language switch on every page: a button with the flag and name of the current language
// and a menu that posts the chosen one back, built as a finished HTML fragment; and the check
// of the return address the switch posts, so a language change only leads back into this
// site. Uses i18n.
#pragma once

#include <string>
#include <string_view>

#include "i18n/i18n.h"

namespace wendrix::langpick {

// The fragment. The menu offers "nl", "en", "de" and "fr" except the current language; the
// hidden field (the CSRF token) is written only when its name is not empty. Every value from
// the arguments is HTML-escaped.
std::string HTML(const i18n::Lang& current, std::string_view action, std::string_view back,
                 std::string_view hidden_name, std::string_view hidden_value);

// The posted return address when it is a path of this site, otherwise "/": it must start with
// one "/" whose next character is neither "/" nor "\", and hold no backslash, no control
// character and no white space (browsers drop some of those, which could turn "/\t/host" into
// "//host").
std::string SafeBack(std::string_view back);

}  // namespace wendrix::langpick
