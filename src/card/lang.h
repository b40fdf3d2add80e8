// Link previews: the language of a file, recognised from its name. Uses base.
#pragma once

#include <string>
#include <string_view>

namespace wendrix::card {

// The language of the path from the extension table (".go" "Go", ".h" "C", ...), or, for a
// file named "makefile" or "dockerfile" in any case, "Makefile" or "Dockerfile"; else empty.
std::string langByName(std::string_view path);

}  // namespace wendrix::card
