// Link previews: the card picture. Raster paints the SVG document of the card layout
// (card/card.h) onto a 1200 by 630 RGBA canvas and encodes it as PNG. It understands exactly
// the four elements the layout writes (rect with round corners, circle, text, image from a
// Base64 data URL), hard-edged: shapes are filled without anti-aliasing, only glyphs are
// smoothed. Text is drawn with the two fonts built into the program (DejaVu Sans and Sans
// Mono). Uses base, logo (picture decoding), expat and FreeType.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrix::card {

inline constexpr int kCanvasWidth = 1200;
inline constexpr int kCanvasHeight = 630;

// The PNG of the document. Trouble in the document never fails: what was painted before a
// malformed part stays, an unusable picture or font leaves its place unpainted, unknown
// elements and attributes are passed over. Only a failure to encode the PNG is an error, and
// logo::ErrBusy when a picture found no turn at the decode gate in time.
Result<std::string> Raster(std::string_view svg);

}  // namespace wendrix::card
