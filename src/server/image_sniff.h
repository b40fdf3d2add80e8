// Whether a repository file is a picture: its name's extension and its first bytes must agree
// on one of seven formats.
#pragma once

#include <string>
#include <string_view>

namespace wendrix::server {

// The media type of a picture file ("image/png" ...), or "" when the name has none of the
// picture extensions (.png .jpg .jpeg .gif .webp .ico .bmp .avif, any case) or the leading
// bytes do not match that extension's format.
std::string rasterImageType(std::string_view name, std::string_view head);

}  // namespace wendrix::server
