#include "logo/logo.h"

namespace wendrix::logo {

Result<Normalized> Normalize(const base::Context& ctx, std::string_view data) {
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
  // The decoded picture holds its turn at the gate until the PNG is written; the turn counted
  // the fitted copy and the encoder's buffer.
  Image img = TRY(Decode(ctx, data));
  auto [w, h] = fit(img.width, img.height);
  if (w == img.width && h == img.height) return Normalized{TRY(EncodePNG(img)), "image/png"};
  return Normalized{TRY(EncodePNG(scale(img, w, h))), "image/png"};
}

}  // namespace wendrix::logo
