// Text on the card canvas through FreeType: the two built-in fonts, one face per family and
// size (unhinted, 72 dots per inch, so the size is pixels per em), kerning from the font's kern
// table and glyphs placed at sub-pixel positions.

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/utf8.h"
#include "card/fonts.h"
#include "card/paint.h"

namespace wendrix::card {

namespace {

constexpr FT_Int32 kLoad = FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP;

// A face measures and draws through its glyph slot, so one text element at a time uses it.
struct Face {
  std::mutex mu;
  FT_Face face = nullptr;
};

// The library and the fonts that parsed. They live as long as the process; faces are never
// freed.
struct Fonts {
  FT_Library lib = nullptr;
  bool sans = false;
  bool mono = false;
  std::mutex mu;  // Guards table, and with it every FT_New_Memory_Face on lib.
  std::map<std::string, std::unique_ptr<Face>, std::less<>> table;
};

bool parses(FT_Library lib, std::string_view data) {
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(data.data()),
                         static_cast<FT_Long>(data.size()), 0, &face) != 0) {
    return false;
  }
  bool scalable = FT_IS_SCALABLE(face);
  FT_Done_Face(face);
  return scalable;
}

Fonts& fonts() {
  static Fonts* f = [] {
    auto* made = new Fonts;
    if (FT_Init_FreeType(&made->lib) != 0) {
      made->lib = nullptr;
      return made;
    }
    made->sans = parses(made->lib, fonts::Sans());
    made->mono = parses(made->lib, fonts::Mono());
    return made;
  }();
  return *f;
}

Face* faceFor(std::string_view family, std::int64_t size) {
  Fonts& f = fonts();
  const bool mono = family == "mono";
  if (!f.lib || !(mono ? f.mono : f.sans)) return nullptr;
  std::string key = std::string(family) + "/" + std::to_string(size);
  std::lock_guard lock(f.mu);
  if (auto it = f.table.find(key); it != f.table.end()) return it->second.get();
  std::string_view data = mono ? fonts::Mono() : fonts::Sans();
  auto face = std::make_unique<Face>();
  if (FT_New_Memory_Face(f.lib, reinterpret_cast<const FT_Byte*>(data.data()),
                         static_cast<FT_Long>(data.size()), 0, &face->face) != 0) {
    return nullptr;
  }
  if (FT_Set_Pixel_Sizes(face->face, 0, static_cast<FT_UInt>(size)) != 0) {
    FT_Done_Face(face->face);
    return nullptr;
  }
  Face* out = face.get();
  f.table.emplace(std::move(key), std::move(face));
  return out;
}

// The glyphs of the content; a byte that is not UTF-8 is U+FFFD.
std::vector<FT_UInt> glyphs(FT_Face face, std::string_view content) {
  std::vector<FT_UInt> out;
  while (!content.empty()) {
    std::size_t len = 0;
    char32_t r = base::DecodeRune(content, &len);
    content.remove_prefix(len);
    out.push_back(FT_Get_Char_Index(face, r));
  }
  return out;
}

// Unhinted advance and kerning, in 1/64 pixel.
FT_Pos advance(FT_Face face, FT_UInt glyph) {
  FT_Fixed adv = 0;  // 16.16
  if (FT_Get_Advance(face, glyph, kLoad, &adv) != 0) return 0;
  return (adv + 512) >> 10;
}

FT_Pos kern(FT_Face face, FT_UInt prev, FT_UInt glyph) {
  if (!FT_HAS_KERNING(face)) return 0;
  FT_Vector delta{0, 0};
  if (FT_Get_Kerning(face, prev, glyph, FT_KERNING_UNFITTED, &delta) != 0) return 0;
  return delta.x;
}

std::uint8_t blend(unsigned src, unsigned sa, unsigned dst, unsigned da, unsigned out_a255) {
  // Straight colours: (src*sa*255 + dst*da*(255-sa)) / (sa*255 + da*(255-sa)), rounded.
  unsigned num = src * sa * 255 + dst * da * (255 - sa);
  return static_cast<std::uint8_t>((num + out_a255 / 2) / out_a255);
}

// Source-over of a uniform colour with the glyph's coverage as its alpha.
void composite(Canvas& c, std::int64_t x, std::int64_t y, unsigned coverage, Color color) {
  const unsigned sa = (coverage * color.A + 127) / 255;
  if (sa == 0) return;
  std::uint8_t* p = c.at(x, y);
  const unsigned da = p[3];
  const unsigned out_a255 = sa * 255 + da * (255 - sa);
  p[0] = blend(color.R, sa, p[0], da, out_a255);
  p[1] = blend(color.G, sa, p[1], da, out_a255);
  p[2] = blend(color.B, sa, p[2], da, out_a255);
  p[3] = static_cast<std::uint8_t>((out_a255 + 127) / 255);
}

// Draws the loaded glyph with its origin at (ox + frac/64, baseline).
void drawGlyph(Canvas& c, FT_GlyphSlot slot, std::int64_t ox, FT_Pos frac, std::int64_t baseline,
               Color color) {
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return;
  FT_Outline_Translate(&slot->outline, frac, 0);
  FT_BBox box;
  FT_Outline_Get_CBox(&slot->outline, &box);
  // A glyph wholly off the canvas is not rendered at all.
  if (ox + (box.xMax >> 6) + 1 < 0 || ox + (box.xMin >> 6) >= kCanvasWidth ||
      baseline - (box.yMax >> 6) - 1 >= kCanvasHeight || baseline - (box.yMin >> 6) + 1 < 0) {
    return;
  }
  if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return;
  const FT_Bitmap& bm = slot->bitmap;
  if (bm.pixel_mode != FT_PIXEL_MODE_GRAY) return;
  const std::int64_t left = ox + slot->bitmap_left, top = baseline - slot->bitmap_top;
  for (unsigned row = 0; row < bm.rows; ++row) {
    const std::int64_t y = top + row;
    if (y < 0 || y >= kCanvasHeight) continue;
    const unsigned char* line = bm.buffer + static_cast<std::ptrdiff_t>(row) * bm.pitch;
    for (unsigned col = 0; col < bm.width; ++col) {
      const std::int64_t x = left + col;
      if (x < 0 || x >= kCanvasWidth || line[col] == 0) continue;
      composite(c, x, y, line[col], color);
    }
  }
}

}  // namespace

void drawText(Canvas& c, std::string_view content, std::int64_t x, std::int64_t y,
              std::int64_t size, std::string_view family, std::string_view anchor, Color color) {
  if (content.empty() || color.A == 0 || size < 8) return;
  Face* face = faceFor(family, std::min(size, kMaxFontSize));
  if (!face) return;
  x = std::clamp(x, -kFar, kFar);
  y = std::clamp(y, -kFar, kFar);
  std::lock_guard lock(face->mu);
  FT_Face ft = face->face;
  const std::vector<FT_UInt> ids = glyphs(ft, content);
  if (anchor == "middle") {
    FT_Pos width = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) width += kern(ft, ids[i - 1], ids[i]);
      width += advance(ft, ids[i]);
    }
    // Whole pixels, halves rounded up; half of that, truncated, comes off x.
    const std::int64_t px = (width + 32) >> 6;
    x -= px / 2;
  }
  FT_Pos dot = static_cast<FT_Pos>(x) * 64;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) dot += kern(ft, ids[i - 1], ids[i]);
    if (FT_Load_Glyph(ft, ids[i], kLoad) == 0) {
      const std::int64_t whole = dot >> 6;  // Floor, also left of the canvas.
      drawGlyph(c, ft->glyph, whole, dot - whole * 64, y, color);
    }
    dot += advance(ft, ids[i]);
  }
}

}  // namespace wendrix::card
