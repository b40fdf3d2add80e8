// Uploaded pictures: Normalize turns an upload into what the program stores and serves (an
// SVG or icon file kept as uploaded after a safety check, any other picture decoded, shrunk to
// fit 512 by 512 and re-encoded as PNG). Decoding (PNG, JPEG, GIF) checks the pixel
// dimensions before it allocates anything and takes its turn at the decode gate (gate.h) for
// the decoded size. Uses base, libpng, libjpeg, giflib and expat.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logo/gate.h"

namespace wendrix::logo {

// Largest input Normalize examines, and largest SVG.
inline constexpr std::size_t kMaxBytes = 2 << 20;
inline constexpr std::size_t kMaxSVGBytes = 256 << 10;
// The box every raster picture is fitted into.
inline constexpr int kBox = 512;
// Pictures whose header announces more pixels than this are refused before decoding, so a
// small file cannot make the decoder allocate gigabytes.
inline constexpr int kMaxSide = 16384;
inline constexpr std::int64_t kMaxPixels = 24'000'000;

// The headers every stored SVG is served with: it may style itself and nothing else, and it
// runs nothing even when opened on its own.
inline constexpr std::string_view kSVGContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; sandbox";

struct Normalized {
  std::string bytes;
  std::string mime;  // "image/svg+xml", "image/x-icon" or "image/png".
};

// The upload as it is to be stored, or a localisable error: "err.logoBig", "err.logoType",
// "err.logoSVG" or "err.logoStore"; ErrBusy when the decode found no turn at the gate.
Result<Normalized> Normalize(const base::Context& ctx, std::string_view data);

// A decoded picture: straight (non-premultiplied) 8-bit RGBA, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pix;  // width * height * 4 bytes.
  // A decoded picture holds its bytes at the gate until it ends.
  Gate::Pass hold{};
};

// Decodes a PNG, a JPEG or the first frame of a GIF at the shared gate (SharedGate). A picture
// too large in pixels fails with "err.logoBig"; anything else that does not decode with
// "err.logoType"; no turn at the gate in time with ErrBusy.
Result<Image> Decode(const base::Context& ctx, std::string_view data);
// PNG with the encoder's default settings; a failure is "err.logoStore".
Result<std::string> EncodePNG(const Image& img);

// The size a picture of width by height takes inside the 512 by 512 box.
std::pair<int, int> fit(int width, int height);
// Bilinear resampling to the new size.
Image scale(const Image& src, int width, int height);

// The checks of Normalize, one format each.
bool looksSVG(std::string_view data);
Status vetSVG(std::string_view data);
Status vetICO(std::string_view data);

}  // namespace wendrix::logo
