#include "card/raster.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <tuple>

#include "base/base64.h"
#include "base/files.h"
#include "card/card.h"
#include "card/paint.h"
#include "logo/logo.h"
#include "support/testutil.h"

namespace wendrix::card {
namespace {

constexpr Color kNavy{0x07, 0x15, 0x26, 255};
constexpr Color kWhite{255, 255, 255, 255};
constexpr Color kBlack{0, 0, 0, 255};
constexpr Color kClear{0, 0, 0, 0};

// A drawn document, decoded again for probing.
struct Picture {
  logo::Image img;
  Color at(int x, int y) const {
    const std::uint8_t* p = &img.pix[(static_cast<std::size_t>(y) * img.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

Picture draw(std::string_view svg) {
  auto png = Raster(svg);
  EXPECT_TRUE(png) << (png ? "" : png.error().Text());
  if (!png) return {};
  auto img = logo::Decode(base::Context::Background(), *png);
  EXPECT_TRUE(img);
  if (!img) return {};
  EXPECT_EQ(img->width, kCanvasWidth);
  EXPECT_EQ(img->height, kCanvasHeight);
  return {std::move(*img)};
}

std::string doc(std::string_view body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1200\" height=\"630\">" +
         std::string(body) + "</svg>";
}

std::string avatarPNG() {
  auto png = base::ReadFile(testing::SourceDir() + "/tests/card/cases/avatar.png");
  EXPECT_TRUE(png);
  return png ? *png : std::string();
}

// The bounding box of the pixels in a region that differ from a colour.
struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  bool empty() const { return x1 < 0; }
};
Box inkBox(const Picture& p, int x0, int y0, int x1, int y1, Color paper) {
  Box b;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      if (p.at(x, y) == paper) continue;
      b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
      b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
    }
  }
  return b;
}

TEST(Raster, EmptyDocumentIsATransparentCanvas) {
  for (std::string_view svg : {"", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"}) {
    Picture p = draw(svg);
    ASSERT_FALSE(p.img.pix.empty());
    bool clear = true;
    for (std::uint8_t v : p.img.pix) clear = clear && v == 0;
    EXPECT_TRUE(clear) << svg;
  }
}

TEST(Raster, CutOffDocumentKeepsWhatWasPainted) {
  Picture p = draw(
      "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"10\" height=\"10\" "
      "fill=\"#ff0000\"/><rect x=\"20\" width=\"10\" height=\"10\" fill=\"#00ff00\"/><rect "
      "x=\"40\" "
      "width=\"10\" hei");
  EXPECT_EQ(p.at(5, 5), (Color{255, 0, 0, 255}));
  EXPECT_EQ(p.at(25, 5), (Color{0, 255, 0, 255}));
  EXPECT_EQ(p.at(45, 5), kClear);

  // A mismatched end tag and an undefined entity end the reading the same way.
  p =
      draw(doc("<rect width=\"10\" height=\"10\" fill=\"#fff\"/></g><rect x=\"20\" width=\"10\" "
               "height=\"10\" fill=\"#fff\"/>"));
  EXPECT_EQ(p.at(5, 5), kWhite);
  EXPECT_EQ(p.at(25, 5), kClear);
  p =
      draw(doc("<rect width=\"10\" height=\"10\" fill=\"#fff\"/><text>&nbsp;</text><rect "
               "x=\"20\" width=\"10\" height=\"10\" fill=\"#fff\"/>"));
  EXPECT_EQ(p.at(5, 5), kWhite);
  EXPECT_EQ(p.at(25, 5), kClear);
}

TEST(Raster, CardBackgroundAccentBarPanelAndBadge) {
  Render r;
  r.Kind = "repository";
  r.Theme = "#9a6700";
  r.Title = "acme/rocket";
  r.Initial = "rocket";
  const Color accent{0x9a, 0x67, 0x00, 255};
  Picture p = draw(SVG(r));
  EXPECT_EQ(p.at(600, 20), kNavy);
  EXPECT_EQ(p.at(1199, 629), kNavy);
  EXPECT_EQ(p.at(0, 0), accent);
  EXPECT_EQ(p.at(17, 629), accent);
  EXPECT_EQ(p.at(18, 300), kNavy);
  EXPECT_EQ(p.at(1100, 500), kWhite);
  EXPECT_EQ(p.at(56, 300), kWhite);
  EXPECT_EQ(p.at(55, 300), kNavy);
  // The badge: a disc of radius 52 at (150, 168), its boundary included.
  EXPECT_EQ(p.at(150, 116), accent);
  EXPECT_EQ(p.at(150, 115), kWhite);
  EXPECT_EQ(p.at(98, 168), accent);
  EXPECT_EQ(p.at(97, 168), kWhite);
  EXPECT_EQ(p.at(202, 168), accent);
  EXPECT_EQ(p.at(188, 130), kWhite);  // Outside the disc, inside its square.
}

TEST(Raster, PanelCornersReachOnePixelBeyondTheStraightEdges) {
  Picture p =
      draw(doc("<rect x=\"56\" y=\"48\" width=\"1088\" height=\"534\" rx=\"28\" "
               "fill=\"#ffffff\"/>"));
  std::vector<std::pair<int, int>> outside;
  for (int y = 0; y < kCanvasHeight; ++y) {
    for (int x = 0; x < kCanvasWidth; ++x) {
      bool in_box = x >= 56 && x <= 1143 && y >= 48 && y <= 581;
      if (!in_box && p.at(x, y) == kWhite) outside.emplace_back(x, y);
    }
  }
  const std::vector<std::pair<int, int>> want = {{84, 582}, {1116, 582}, {1144, 76}, {1144, 554}};
  std::sort(outside.begin(), outside.end(), [](auto a, auto b) {
    return std::tie(a.first, a.second) < std::tie(b.first, b.second);
  });
  EXPECT_EQ(outside, want);
  // The corners themselves are cut.
  EXPECT_EQ(p.at(56, 48), kClear);
  EXPECT_EQ(p.at(1143, 581), kClear);
  EXPECT_EQ(p.at(84, 48), kWhite);
}

TEST(Raster, RoundRectRadiusIsReducedToTheSmallerHalf) {
  Picture p =
      draw(doc("<rect x=\"100\" y=\"100\" width=\"100\" height=\"40\" rx=\"1000\" "
               "fill=\"#fff\"/><rect x=\"10\" y=\"10\" width=\"1\" height=\"50\" rx=\"30\" "
               "fill=\"#fff\"/>"));
  // Radius 20: a stadium whose ends are half discs.
  EXPECT_EQ(p.at(100, 120), kWhite);
  EXPECT_EQ(p.at(100, 110), kClear);
  EXPECT_EQ(p.at(120, 100), kWhite);
  EXPECT_EQ(p.at(180, 139), kWhite);
  // Width 1: the radius is 0, a plain rect.
  EXPECT_EQ(p.at(10, 10), kWhite);
  EXPECT_EQ(p.at(10, 59), kWhite);
  EXPECT_EQ(p.at(10, 60), kClear);
  EXPECT_EQ(p.at(11, 30), kClear);
}

TEST(Raster, ShapesThatPaintNothing) {
  Picture p = draw(
      doc("<rect width=\"0\" height=\"10\" fill=\"#fff\"/><rect width=\"10\" height=\"-5\" "
          "fill=\"#fff\"/><rect width=\"10\" height=\"10\" fill=\"none\"/><rect width=\"10\" "
          "height=\"10\" fill=\"\"/><rect width=\"10\" height=\"10\"/><circle cx=\"5\" cy=\"5\" "
          "r=\"0\" fill=\"#fff\"/><circle cx=\"5\" cy=\"5\" r=\"4\"/><rect width=\"10.5\" "
          "height=\"10px\" fill=\"#fff\"/>"));
  EXPECT_TRUE(inkBox(p, 0, 0, 40, 40, kClear).empty());
}

TEST(Raster, Colours) {
  struct Case {
    const char* fill;
    Color want;
  };
  const Case kCases[] = {
      {"#abc", {170, 187, 204, 255}},
      {"abc", {170, 187, 204, 255}},
      {" #AABBCC ", {170, 187, 204, 255}},
      {"#1f6feb", {0x1f, 0x6f, 0xeb, 255}},
      {"red", kBlack},
      {"#abcd", kBlack},
      {"#abcdeg", kBlack},
      {"#aabbccdd", kBlack},
      {"##abc", kBlack},
      {"none", kClear},
      {"", kClear},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(parseColor(c.fill), c.want) << c.fill;
    Picture p = draw(doc(std::string("<rect width=\"4\" height=\"4\" fill=\"") + c.fill + "\"/>"));
    EXPECT_EQ(p.at(2, 2), c.want) << c.fill;
  }
}

TEST(Raster, Numbers) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  const Case kCases[] = {
      {"12", 12},
      {" -7 ", -7},
      {"+5", 5},
      {"", 0},
      {"12.5", 0},
      {"12px", 0},
      {"1e3", 0},
      {"--1", 0},
      {"+-1", 0},
      {"-", 0},
      {"99999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : kCases) EXPECT_EQ(atoi(c.text), c.want) << c.text;
}

TEST(Raster, OtherElementsArePassedOverAndTheirChildrenDrawn) {
  Picture p = draw(doc(
      "<g transform=\"translate(100,100)\" opacity=\"0.1\"><rect width=\"10\" height=\"10\" "
      "fill=\"#fff\" stroke=\"#f00\" style=\"fill:red\"/></g><path d=\"M0 0L50 50\" fill=\"#fff\"/>"
      "<polygon points=\"0,0 50,0 0,50\" fill=\"#fff\"/><x:circle xmlns:x=\"urn:other\" cx=\"30\" "
      "cy=\"30\" r=\"3\" fill=\"#fff\"/>"));
  EXPECT_EQ(p.at(5, 5), kWhite);    // The group's transform is not applied.
  EXPECT_EQ(p.at(30, 30), kWhite);  // Names are compared by their local part.
  EXPECT_EQ(p.at(20, 10), kClear);
  EXPECT_EQ(p.at(105, 105), kClear);
}

TEST(Raster, ImagesFromDataURLs) {
  const std::string png64 = base::Base64Encode(avatarPNG());
  auto image = [](std::string href) {
    return "<rect width=\"1200\" height=\"630\" fill=\"#071526\"/><image href=\"" + href +
           "\" x=\"98\" y=\"116\" width=\"104\" height=\"104\"/>";
  };
  Picture p = draw(doc(image("data:image/png;base64," + png64)));
  // The 4 by 4 picture's quadrants, stretched to 52 by 52 each, under a circular mask.
  EXPECT_EQ(p.at(98 + 30, 116 + 30), (Color{0xf0, 0x80, 0x20, 255}));
  EXPECT_EQ(p.at(98 + 70, 116 + 30), (Color{0x10, 0xa0, 0xa0, 255}));
  EXPECT_EQ(p.at(98 + 30, 116 + 70), (Color{0x70, 0x30, 0xc0, 255}));
  // The half-transparent source pixel replaces the canvas pixel: no blending.
  EXPECT_EQ(p.at(98 + 60, 116 + 60), (Color{255, 255, 255, 128}));
  EXPECT_EQ(p.at(98, 116), kNavy);                                // Outside the mask.
  EXPECT_EQ(p.at(98 + 52, 116), (Color{0x10, 0xa0, 0xa0, 255}));  // Its top point.
  EXPECT_EQ(p.at(98 + 103, 116 + 52), (Color{255, 255, 255, 128}));
  EXPECT_EQ(p.at(98 + 104, 116 + 52), kNavy);

  // The media type is not looked at; line breaks in the data are ignored. (A literal line break
  // in an attribute reaches the painter as a blank, as XML wants; references stay line breaks.)
  std::string wrapped = png64.substr(0, 10) + "&#13;&#10;" + png64.substr(10);
  p = draw(doc(image("data:image/jpeg;base64," + wrapped)));
  EXPECT_EQ(p.at(98 + 30, 116 + 30), (Color{0xf0, 0x80, 0x20, 255}));

  // A GIF (one red pixel) is recognised by its content too.
  const std::string gif(
      "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00"
      "\x00\x02\x02\x44\x01\x00;",
      35);
  p = draw(doc(image("data:image/gif;base64," + base::Base64Encode(gif))));
  EXPECT_EQ(p.at(150, 168), (Color{255, 0, 0, 255}));

  // What cannot be drawn leaves its place unpainted and the rest of the document is drawn.
  for (std::string bad :
       std::vector<std::string>{"https://x.test/a.png", "data:image/png;base64,@@@@",
                                "data:image/png;base64," + png64.substr(0, png64.size() - 2),
                                "data:image/png;base64," + base::Base64Encode("not a picture"),
                                "data:image/png;base64," + png64.substr(0, 40)}) {
    p = draw(doc(image(bad) + "<rect width=\"5\" height=\"5\" fill=\"#fff\"/>"));
    EXPECT_EQ(p.at(150, 168), kNavy) << bad;
    EXPECT_EQ(p.at(2, 2), kWhite) << bad;
  }
}

TEST(Raster, PictureSizeIsCheckedBeforeDecoding) {
  // A PNG header announcing 100000 by 100000 pixels: refused before any pixel is allocated.
  std::string png = avatarPNG();
  const char kSide[] = {0, 1, static_cast<char>(0x86), static_cast<char>(0xa0)};  // 100000
  png.replace(16, 4, kSide, 4);
  png.replace(20, 4, kSide, 4);
  // A header with its checksum right, so that only the size can refuse it.
  std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  Picture p = draw(doc("<image href=\"data:image/png;base64," + base::Base64Encode(png) +
                       "\" x=\"0\" y=\"0\" width=\"100\" height=\"100\"/>"));
  EXPECT_EQ(p.at(50, 50), kClear);
}

TEST(Raster, APictureWithoutATurnAtTheDecodeGateFailsTheCard) {
  // Drawn without its picture, the card would be cached so; it is refused instead.
  logo::Gate gate(1, 64 << 20, std::chrono::milliseconds(0));
  logo::UseGate use(gate);
  auto other = gate.Enter(base::Context::Background(), 0);
  ASSERT_TRUE(other);
  const std::string image = "<image href=\"data:image/png;base64," +
                            base::Base64Encode(avatarPNG()) +
                            "\" x=\"0\" y=\"0\" width=\"100\" height=\"100\"/>";
  auto busy = Raster(doc(image));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(logo::ErrBusy));
  EXPECT_TRUE(Raster(doc("<rect width=\"5\" height=\"5\" fill=\"#fff\"/>")));
  *other = logo::Gate::Pass();
  EXPECT_TRUE(Raster(doc(image)));
}

TEST(Raster, HugeNumbersStayOnTheCanvas) {
  Picture p = draw(
      doc("<circle cx=\"600\" cy=\"0\" r=\"999999999999\" fill=\"#0f0\"/><rect x=\"-100\" "
          "y=\"600\" width=\"9223372036854775807\" height=\"99999999999999999999\" fill=\"#fff\"/>"
          "<rect x=\"-9223372036854775808\" width=\"9223372036854775807\" height=\"10\" "
          "fill=\"#f00\"/><rect x=\"9223372036854775807\" width=\"10\" height=\"10\" "
          "rx=\"9223372036854775807\" fill=\"#f00\"/><circle cx=\"-9223372036854775808\" "
          "cy=\"9223372036854775807\" r=\"9223372036854775807\" fill=\"#f00\"/>"));
  EXPECT_EQ(p.at(0, 629), kWhite);
  EXPECT_EQ(p.at(1199, 600), kWhite);
  // The radius counts as 4096: the disc covers the whole canvas above the white band.
  EXPECT_EQ(p.at(0, 0), (Color{0, 255, 0, 255}));
  EXPECT_EQ(p.at(1199, 599), (Color{0, 255, 0, 255}));

  const std::string png64 = base::Base64Encode(avatarPNG());
  p = draw(doc("<image href=\"data:image/png;base64," + png64 +
               "\" x=\"-9223372036854775808\" y=\"-5\" width=\"9223372036854775807\" "
               "height=\"9223372036854775807\"/><image href=\"data:image/png;base64," +
               png64 +
               "\" x=\"600\" y=\"300\" width=\"9223372036854775807\" height=\"100\"/><text "
               "x=\"-9223372036854775808\" y=\"9223372036854775807\" font-size=\"99999999999\" "
               "fill=\"#fff\">Wide</text><text x=\"0\" y=\"600\" "
               "font-size=\"9223372036854775807\" fill=\"#fff\">W</text>"));
  EXPECT_FALSE(inkBox(p, 0, 0, kCanvasWidth, kCanvasHeight, kClear).empty());
}

TEST(Raster, TextSizesFamiliesAndAnchors) {
  auto text = [](std::string attrs, std::string content = "Hello") {
    return "<rect width=\"1200\" height=\"630\" fill=\"#fff\"/><text x=\"600\" y=\"300\" " + attrs +
           ">" + content + "</text>";
  };
  auto box = [](const Picture& p) { return inkBox(p, 0, 0, kCanvasWidth, kCanvasHeight, kWhite); };

  EXPECT_TRUE(box(draw(doc(text("font-size=\"7\" fill=\"#000\"")))).empty());
  EXPECT_FALSE(box(draw(doc(text("font-size=\"8\" fill=\"#000\"")))).empty());
  EXPECT_TRUE(box(draw(doc(text("font-size=\"30\" fill=\"#000\"", "")))).empty());
  EXPECT_TRUE(box(draw(doc(text("font-size=\"30\" fill=\"none\"")))).empty());
  EXPECT_TRUE(box(draw(doc(text("font-size=\"30\"")))).empty());  // No fill: transparent.

  Picture start = draw(doc(text("font-size=\"30\" fill=\"#000\"")));
  Picture end = draw(doc(text("font-size=\"30\" fill=\"#000\" text-anchor=\"end\"")));
  Picture middle = draw(doc(text("font-size=\"30\" fill=\"#000\" text-anchor=\"middle\"")));
  EXPECT_EQ(start.img.pix, end.img.pix);
  Box s = box(start), m = box(middle);
  EXPECT_GE(s.x0, 600);
  EXPECT_LT(s.x0, 605);
  EXPECT_NEAR((m.x0 + m.x1) / 2.0, 600, 2);
  EXPECT_EQ(s.y1 - s.y0, m.y1 - m.y0);
  EXPECT_NEAR(s.y1, 299, 1);  // "Hello" stands on the baseline.

  // Monospace: every character is as wide as the next; the sans face is not.
  Picture mono_i = draw(doc(text("font-size=\"30\" font-family=\"mono\" fill=\"#000\"", "iiii")));
  Picture mono_m = draw(doc(text("font-size=\"30\" font-family=\"mono\" fill=\"#000\"", "mmmm")));
  Picture sans_i = draw(doc(text("font-size=\"30\" font-family=\"sans\" fill=\"#000\"", "iiii")));
  Picture sans_m = draw(doc(text("font-size=\"30\" font-family=\"sans\" fill=\"#000\"", "mmmm")));
  int mono_diff = (box(mono_m).x1 - box(mono_m).x0) - (box(mono_i).x1 - box(mono_i).x0);
  int sans_diff = (box(sans_m).x1 - box(sans_m).x0) - (box(sans_i).x1 - box(sans_i).x0);
  EXPECT_LT(mono_diff, 12);
  EXPECT_GT(sans_diff, 40);
  // Any family but "mono" is the sans font, whatever its case; only the face key differs.
  Picture other = draw(doc(text("font-size=\"30\" font-family=\"Sans\" fill=\"#000\"", "mmmm")));
  Picture serif = draw(doc(text("font-size=\"30\" font-family=\"serif\" fill=\"#000\"", "mmmm")));
  EXPECT_EQ(other.img.pix, sans_m.img.pix);
  EXPECT_EQ(serif.img.pix, sans_m.img.pix);
}

TEST(Raster, TextContentEndsAtTheFirstEndTag) {
  auto ink = [](std::string body) {
    Picture p = draw(doc("<rect width=\"1200\" height=\"630\" fill=\"#fff\"/>" + body));
    return inkBox(p, 0, 0, kCanvasWidth, kCanvasHeight, kWhite);
  };
  // The nested element is not drawn; its text joins the content; the content after the first
  // end tag is not drawn.
  Box joined = ink(
      "<text x=\"100\" y=\"100\" font-size=\"30\" fill=\"#000\">ab<tspan>cd</tspan>efgh</text>");
  Box plain = ink("<text x=\"100\" y=\"100\" font-size=\"30\" fill=\"#000\">abcd</text>");
  EXPECT_EQ(joined.x1, plain.x1);
  // Entities and character references are decoded.
  Box amp = ink("<text x=\"100\" y=\"100\" font-size=\"30\" fill=\"#000\">&amp;&#65;</text>");
  EXPECT_FALSE(amp.empty());
  // A text element cut off by the end of the document is drawn with what it holds.
  Picture cut = draw(
      "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"1200\" height=\"630\" "
      "fill=\"#fff\"/><text x=\"100\" y=\"100\" font-size=\"30\" fill=\"#000\">abcd</te");
  EXPECT_EQ(inkBox(cut, 0, 0, kCanvasWidth, kCanvasHeight, kWhite).x1, plain.x1);
}

TEST(Raster, BadgeInitialIsCentredAndTitleReadable) {
  Render r;
  r.Kind = "user";
  r.Title = "Ada Lovelace";
  r.Initial = "ada";
  Picture p = draw(SVG(r));
  const Color accent{0x1f, 0x6f, 0xeb, 255};
  // The middle of the disc holds nothing but the accent and the letter.
  Box letter = inkBox(p, 110, 130, 191, 200, accent);
  ASSERT_FALSE(letter.empty());
  EXPECT_NEAR((letter.x0 + letter.x1) / 2.0, 150, 1.5);
  EXPECT_NEAR(letter.y1, 183, 1);        // The A stands on the baseline 184.
  EXPECT_GT(letter.y1 - letter.y0, 30);  // A capital of a 48-pixel font.
  // The title's ink starts at x 224 and stands on the baseline 214.
  Box title = inkBox(p, 210, 160, 1100, 230, kWhite);
  ASSERT_FALSE(title.empty());
  EXPECT_GE(title.x0, 224);
  EXPECT_LE(title.x0, 230);
  EXPECT_NEAR(title.y1, 213, 1);
}

TEST(Raster, SameDocumentSameBytes) {
  Render r;
  r.Kind = "file";
  r.Title = "main.go";
  r.Description = "package main\n\nfunc main() {}\n";
  r.Facts = {"acme/rocket", "Go"};
  r.Avatar = avatarPNG();
  std::string svg = SVG(r);
  auto a = Raster(svg);
  auto b = Raster(svg);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(a->starts_with("\x89PNG\r\n\x1a\n"));
}

}  // namespace
}  // namespace wendrix::card
