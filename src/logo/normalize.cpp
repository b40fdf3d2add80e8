#include "logo/logo.h"

namespace wendrix::logo {

Result<Normalized> Normalize(std::string_view data) {
  if (data.empty() || data.size() > kMaxBytes) return Fail(Error::Localised("err.logoBig"));
  if (looksSVG(data)) {
    if (data.size() > kMaxSVGBytes) return Fail(Error::Localised("err.logoBig"));
    TRY(vetSVG(data));
    return Normalized{std::string(data), "image/svg+xml"};
  }
  if (data.size() >= 6 && data.substr(0, 4) == std::string_view("\0\0\1\0", 4)) {
    TRY(vetICO(data));
    return Normalized{std::string(data), "image/x-icon"};
  }
  Image img = TRY(Decode(data));
  auto [w, h] = fit(img.width, img.height);
  if (w != img.width || h != img.height) img = scale(img, w, h);
  return Normalized{TRY(EncodePNG(img)), "image/png"};
}

}  // namespace wendrix::logo
