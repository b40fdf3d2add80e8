// Pictures by their first bytes: the one table of picture signatures (those of the WHATWG MIME
// sniffing standard, and AVIF), read by the avatar route for a stored picture without a
// recorded type and by the file views, where a name's extension and its bytes must agree.
#pragma once

#include <string>
#include <string_view>

namespace wendrix::server {

// The media type whose signature the leading bytes carry ("image/png" ...), or "".
std::string pictureType(std::string_view head);

// The media type of a picture file ("image/png" ...), or "" when the name has none of the
// picture extensions (.png .jpg .jpeg .gif .webp .ico .bmp .avif, any case) or the leading
// bytes do not carry that type's signature.
std::string rasterImageType(std::string_view name, std::string_view head);

}  // namespace wendrix::server
