// Fitting a picture into the box and resampling it bilinearly, in straight alpha.

#include <algorithm>
#include <cmath>

#include "logo/logo.h"

namespace wendrix::logo {

namespace {

// Rounding can take the short side of a very long picture to 0; the clamp keeps at least one
// pixel: 10000 by 5 gives a height of 0.256, returned as 1.
int roundClamp(double v) { return std::clamp(static_cast<int>(std::round(v)), 1, kBox); }

// The pixel at (x, y), positions outside the picture clamped to the nearest edge pixel.
const std::uint8_t* nrgbaAt(const Image& img, int x, int y) {
  x = std::clamp(x, 0, img.width - 1);
  y = std::clamp(y, 0, img.height - 1);
  return &img.pix[(static_cast<std::size_t>(y) * img.width + x) * 4];
}

// At fx 0.25 the left column weighs 0.75 and the right one 0.25. A neighbour past the last row or
// column is clamped by nrgbaAt, so edges need no case of their own.
void bilinear(const Image& src, double sx, double sy, std::uint8_t* out) {
  double fx0 = std::floor(sx), fy0 = std::floor(sy);
  int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
  double fx = sx - fx0, fy = sy - fy0;
  const std::uint8_t* c00 = nrgbaAt(src, x0, y0);
  const std::uint8_t* c10 = nrgbaAt(src, x0 + 1, y0);
  const std::uint8_t* c01 = nrgbaAt(src, x0, y0 + 1);
  const std::uint8_t* c11 = nrgbaAt(src, x0 + 1, y0 + 1);
  for (int ch = 0; ch < 4; ++ch) {
    double v =
        (c11[ch] * fx + c01[ch] * (1 - fx)) * fy + (c10[ch] * fx + c00[ch] * (1 - fx)) * (1 - fy);
    out[ch] = static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
  }
}

}  // namespace

// The width sets the factor unless the height would then overflow: 1000 by 2000 gives 0.512 and a
// height of 1024, so 512 / 2000 is used and the result is 256 by 512.
std::pair<int, int> fit(int width, int height) {
  if (width <= kBox && height <= kBox) return {width, height};
  double factor = static_cast<double>(kBox) / width;
  if (height * factor > kBox) factor = static_cast<double>(kBox) / height;
  return {roundClamp(width * factor), roundClamp(height * factor)};
}

Image scale(const Image& src, int width, int height) {
  Image out;
  out.width = width;
  out.height = height;
  out.pix.resize(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    // The halves map pixel centres onto pixel centres. From 1024 rows to 512, row 0 reads at 0.5,
    // midway between source rows 0 and 1.
    double sy = (y + 0.5) * src.height / height - 0.5;
    for (int x = 0; x < width; ++x) {
      double sx = src.width * (x + 0.5) / width - 0.5;
      bilinear(src, sx, sy, &out.pix[(static_cast<std::size_t>(y) * width + x) * 4]);
    }
  }
  return out;
}

}  // namespace wendrix::logo
