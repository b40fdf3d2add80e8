// The painter behind Raster: the canvas, colours and the fill, image and text operations on it.
// Shared by raster.cpp and face.cpp and reached by the tests; nothing else uses it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "card/raster.h"

namespace wendrix::card {

// Straight (non-premultiplied) RGBA, 8 bits a channel.
struct Color {
  std::uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const Color&) const = default;
};

// kCanvasWidth by kCanvasHeight pixels, rows top to bottom, all transparent at first.
struct Canvas {
  std::vector<std::uint8_t> pix = std::vector<std::uint8_t>(kCanvasWidth * kCanvasHeight * 4);
  bool busy = false;  // A picture found no turn at the decode gate and was left out.

  std::uint8_t* at(std::int64_t x, std::int64_t y) {
    return pix.data() + (static_cast<std::size_t>(y) * kCanvasWidth + x) * 4;
  }
  void set(std::int64_t x, std::int64_t y, Color c) {
    const std::uint8_t v[4] = {c.R, c.G, c.B, c.A};
    std::memcpy(at(x, y), v, 4);  // One store a pixel.
  }
};

// An attribute's number: an optionally signed decimal integer after trimming; anything else
// is 0, and a value beyond 64 bits is the nearest 64-bit limit.
std::int64_t atoi(std::string_view text);
// "#rgb", "#rrggbb" (the "#" optional) or transparent for "" and "none"; anything else is opaque
// black.
Color parseColor(std::string_view text);

// Every operation clamps its numbers before any pixel arithmetic and visits only canvas pixels,
// so no value, however large, overflows, hangs or writes outside the canvas.
void fillRect(Canvas& c, std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
              Color color);
void fillCircle(Canvas& c, std::int64_t cx, std::int64_t cy, std::int64_t r, Color color);
void fillRound(Canvas& c, std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
               std::int64_t rx, Color color);
void drawDataImage(Canvas& c, std::string_view href, std::int64_t x, std::int64_t y,
                   std::int64_t width, std::int64_t height);
// Text from the baseline point (x, y); anchor "middle" centres it on x, any other starts there.
void drawText(Canvas& c, std::string_view content, std::int64_t x, std::int64_t y,
              std::int64_t size, std::string_view family, std::string_view anchor, Color color);

// Numbers are clamped to these before pixel arithmetic. Coordinates and sizes beyond kFar lie far
// outside the canvas; with them every sum and product fits in 64 bits. Radii, font sizes and the
// size a picture is stretched to are capped.
inline constexpr std::int64_t kFar = std::int64_t{1} << 40;
inline constexpr std::int64_t kMaxRadius = 4096;
inline constexpr std::int64_t kMaxFontSize = 1024;
inline constexpr std::int64_t kMaxImageSide = std::int64_t{1} << 20;

}  // namespace wendrix::card
