// Reading the card document with expat and painting its shapes and pictures; text goes to
// face.cpp.

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include "base/base64.h"
#include "base/strings.h"
#include "card/paint.h"
#include "logo/logo.h"

namespace wendrix::card {

namespace {

constexpr std::int64_t kW = kCanvasWidth;
constexpr std::int64_t kH = kCanvasHeight;

std::int64_t satAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// --- Reading the document. expat reports names as "namespace\x01local"; only the local part
// counts.
constexpr char kNSSep = '\x01';

std::string_view localName(std::string_view name) {
  auto sep = name.rfind(kNSSep);
  return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

// The value of the first attribute with the local name, or "".
std::string_view attr(const XML_Char** attrs, std::string_view name) {
  for (int i = 0; attrs[i] != nullptr; i += 2) {
    if (localName(attrs[i]) == name) return attrs[i + 1];
  }
  return {};
}

// A text element being read: drawn at the first end tag after its start, or when the reading
// stops.
struct PendingText {
  std::string content, family, anchor;
  std::int64_t x = 0, y = 0, size = 0;
  Color color;
};

struct Reader {
  XML_Parser parser;
  Canvas& canvas;
  bool in_text = false;  // Between a text element's start and the next end tag.
  PendingText text;

  void start(std::string_view name, const XML_Char** attrs) {
    if (in_text) return;  // Elements inside a text element are read over, not drawn.
    name = localName(name);
    auto num = [&](std::string_view a) { return atoi(attr(attrs, a)); };
    if (name == "rect") {
      fillRound(canvas, num("x"), num("y"), num("width"), num("height"), num("rx"),
                parseColor(attr(attrs, "fill")));
    } else if (name == "circle") {
      fillCircle(canvas, num("cx"), num("cy"), num("r"), parseColor(attr(attrs, "fill")));
    } else if (name == "image") {
      drawDataImage(canvas, attr(attrs, "href"), num("x"), num("y"), num("width"), num("height"));
    } else if (name == "text") {
      text.content.clear();
      text.x = num("x");
      text.y = num("y");
      text.size = num("font-size");
      text.family = attr(attrs, "font-family");
      text.anchor = attr(attrs, "text-anchor");
      text.color = parseColor(attr(attrs, "fill"));
      in_text = true;
    }
  }

  void end() { flush(); }

  void chars(std::string_view s) {
    if (in_text) text.content += s;
  }

  void flush() {
    if (!in_text) return;
    in_text = false;
    drawText(canvas, text.content, text.x, text.y, text.size, text.family, text.anchor, text.color);
  }
};

void onStart(void* ud, const XML_Char* name, const XML_Char** attrs) {
  static_cast<Reader*>(ud)->start(name, attrs);
}
void onEnd(void* ud, const XML_Char*) { static_cast<Reader*>(ud)->end(); }
void onChars(void* ud, const XML_Char* s, int len) {
  static_cast<Reader*>(ud)->chars(std::string_view(s, static_cast<std::size_t>(len)));
}
// The document knows only the predefined entities and character references; a declared entity
// is foreign to it and ends the reading, as its use would.
void onEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                  const XML_Char*, const XML_Char*, const XML_Char*) {
  XML_StopParser(static_cast<Reader*>(ud)->parser, XML_FALSE);
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

void paint(Canvas& canvas, std::string_view svg) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(
      XML_ParserCreateNS(nullptr, kNSSep));
  if (!parser) return;
  Reader reader{parser.get(), canvas};
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onChars);
  XML_SetEntityDeclHandler(parser.get(), onEntityDecl);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // Fed in pieces: expat takes an int length.
  constexpr std::size_t kPiece = 1 << 20;
  do {
    std::string_view piece = svg.substr(0, kPiece);
    svg.remove_prefix(piece.size());
    if (XML_Parse(parser.get(), piece.data(), static_cast<int>(piece.size()), svg.empty()) !=
        XML_STATUS_OK) {
      break;
    }
  } while (!svg.empty());
  // A text element still open when the reading ended is drawn with what it holds.
  reader.flush();
}

}  // namespace

std::int64_t atoi(std::string_view text) {
  text = base::TrimView(text);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return 0;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || end != text.data() + text.size()) return 0;
  if (ec == std::errc::result_out_of_range) {
    return text.starts_with('-') ? std::numeric_limits<std::int64_t>::min()
                                 : std::numeric_limits<std::int64_t>::max();
  }
  if (ec != std::errc()) return 0;
  return v;
}

Color parseColor(std::string_view text) {
  text = base::TrimView(text);
  if (text.empty() || text == "none") return {};
  if (text.starts_with('#')) text.remove_prefix(1);
  std::string hex;
  if (text.size() == 3) {
    for (char c : text) hex.append(2, c);
  } else {
    hex = text;
  }
  constexpr Color kBlack{0, 0, 0, 255};
  if (hex.size() != 6) return kBlack;
  int v[6];
  for (int i = 0; i < 6; ++i) {
    v[i] = hexDigit(hex[i]);
    if (v[i] < 0) return kBlack;
  }
  return Color{static_cast<std::uint8_t>(v[0] * 16 + v[1]),
               static_cast<std::uint8_t>(v[2] * 16 + v[3]),
               static_cast<std::uint8_t>(v[4] * 16 + v[5]), 255};
}

void fillRect(Canvas& c, std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
              Color color) {
  const std::int64_t x0 = std::clamp<std::int64_t>(x, 0, kW);
  const std::int64_t x1 = std::clamp<std::int64_t>(satAdd(x, width), 0, kW);
  const std::int64_t y0 = std::clamp<std::int64_t>(y, 0, kH);
  const std::int64_t y1 = std::clamp<std::int64_t>(satAdd(y, height), 0, kH);
  for (std::int64_t py = y0; py < y1; ++py) {
    for (std::int64_t px = x0; px < x1; ++px) c.set(px, py, color);
  }
}

void fillCircle(Canvas& c, std::int64_t cx, std::int64_t cy, std::int64_t r, Color color) {
  if (color.A == 0 || r <= 0) return;
  r = std::min(r, kMaxRadius);
  // A centre further than r from the canvas touches nothing; the rest keeps every difference
  // below is small.
  if (cx < -r || cx > kW - 1 + r || cy < -r || cy > kH - 1 + r) return;
  const std::int64_t x0 = std::max<std::int64_t>(cx - r, 0), x1 = std::min(cx + r, kW - 1);
  const std::int64_t y0 = std::max<std::int64_t>(cy - r, 0), y1 = std::min(cy + r, kH - 1);
  for (std::int64_t py = y0; py <= y1; ++py) {
    const std::int64_t dy = py - cy;
    for (std::int64_t px = x0; px <= x1; ++px) {
      const std::int64_t dx = px - cx;
      if (dx * dx + dy * dy <= r * r) c.set(px, py, color);
    }
  }
}

void fillRound(Canvas& c, std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
               std::int64_t rx, Color color) {
  if (color.A == 0 || width <= 0 || height <= 0) return;
  if (rx <= 0) {
    fillRect(c, x, y, width, height, color);
    return;
  }
  const std::int64_t r = std::min({rx, width / 2, height / 2, kMaxRadius});
  fillRect(c, satAdd(x, r), y, width - 2 * r, height, color);
  fillRect(c, x, satAdd(y, r), width, height - 2 * r, color);
  // The far corner centres are x + width - r (not one less): their discs reach one pixel past
  // the straight edges.
  const std::int64_t left = satAdd(x, r), right = satAdd(satAdd(x, width), -r);
  const std::int64_t top = satAdd(y, r), bottom = satAdd(satAdd(y, height), -r);
  fillCircle(c, left, top, r, color);
  fillCircle(c, right, top, r, color);
  fillCircle(c, left, bottom, r, color);
  fillCircle(c, right, bottom, r, color);
}

void drawDataImage(Canvas& c, std::string_view href, std::int64_t x, std::int64_t y,
                   std::int64_t width, std::int64_t height) {
  constexpr std::string_view kMarker = "base64,";
  const std::size_t at = href.find(kMarker);
  if (at == std::string_view::npos || width < 1 || height < 1) return;
  std::string data;
  for (char ch : href.substr(at + kMarker.size())) {
    if (ch != '\n' && ch != '\r') data += ch;
  }
  // Standard Base64 with its "=" fill: a text of the wrong length is not accepted.
  if (data.size() % 4 != 0) return;
  auto bytes = base::Base64Decode(data);
  if (!bytes) return;
  // Decode refuses a picture whose header announces too many pixels before it allocates them,
  // and waits its turn at the decode gate.
  auto img = logo::Decode(base::Context::Background(), *bytes);
  if (!img) {
    if (img.error().Is(logo::ErrBusy)) c.busy = true;
    return;
  }
  width = std::min(width, kMaxImageSide);
  height = std::min(height, kMaxImageSide);
  x = std::clamp(x, -kFar, kFar);
  y = std::clamp(y, -kFar, kFar);
  const std::int64_t sw = img->width, sh = img->height;
  const std::int64_t cx = width / 2, cy = height / 2;
  const std::int64_t i0 = std::max<std::int64_t>(0, -y), i1 = std::min(height, kH - y);
  const std::int64_t j0 = std::max<std::int64_t>(0, -x), j1 = std::min(width, kW - x);
  for (std::int64_t i = i0; i < i1; ++i) {
    for (std::int64_t j = j0; j < j1; ++j) {
      if ((j - cx) * (j - cx) + (i - cy) * (i - cy) > cx * cx) continue;
      const std::int64_t sx = sw * j / width, sy = sh * i / height;
      const std::uint8_t* p = &img->pix[static_cast<std::size_t>(sy * sw + sx) * 4];
      if (p[3] == 0) continue;
      c.set(x + j, y + i, Color{p[0], p[1], p[2], p[3]});
    }
  }
}

Result<std::string> Raster(std::string_view svg) {
  Canvas canvas;
  paint(canvas, svg);
  // A picture left out for want of a turn would stay out of the cached card; it is drawn again
  // later instead.
  if (canvas.busy) return Fail(logo::ErrBusy);
  logo::Image img;
  img.width = kCanvasWidth;
  img.height = kCanvasHeight;
  img.pix = std::move(canvas.pix);
  auto png = logo::EncodePNG(img);
  if (!png) return Fail(Wrap("card picture", png.error()));
  return png;
}

}  // namespace wendrix::card
