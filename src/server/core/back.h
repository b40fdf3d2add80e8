// Return addresses taken from a request ("back" fields of forms): every one passes the same
// check before a redirect goes there, the language switch's strict one (langpick::SafeBack), so
// none leads off the site. Uses langpick.
#pragma once

#include <string>
#include <string_view>

namespace wendrix::server {

// The posted return address when it is a path of this site by langpick::SafeBack (one leading
// "/" not followed by "/" or "\", no backslash, control character or white space anywhere) and
// it holds no "://", else the fallback.
std::string localBack(std::string_view back, std::string_view fallback);

}  // namespace wendrix::server
