// Picture normalising: every raster format comes back as PNG fitted into the box; broken,
// oversized and hostile uploads are refused with the localised errors.

#include <gif_lib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include "logo/logo.h"

namespace wendrix::logo {
namespace {

// --- Pictures made in the test, one encoder per format.

Image Solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
  Image img{w, h, {}};
  img.pix.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = r;
    img.pix[i + 1] = g;
    img.pix[i + 2] = b;
    img.pix[i + 3] = a;
  }
  return img;
}

Image Gradient(int w, int h) {
  Image img = Solid(w, h, 0, 0, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &img.pix[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, w - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, h - 1));
      p[2] = 128;
    }
  }
  return img;
}

std::string PNG(const Image& img) {
  auto out = EncodePNG(img);
  if (!out) throw std::runtime_error("png encode");
  return *out;
}

std::string JPEG(const Image& img, bool gray = false, bool progressive = false,
                 bool full_colour = false) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(img.width);
  c.image_height = static_cast<JDIMENSION>(img.height);
  c.input_components = gray ? 1 : 3;
  c.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  if (full_colour) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(img.width) * 3);
  while (c.next_scanline < c.image_height) {
    const std::uint8_t* src = &img.pix[static_cast<std::size_t>(c.next_scanline) * img.width * 4];
    for (int x = 0; x < img.width; ++x) {
      if (gray) {
        row[x] = src[x * 4];
      } else {
        std::memcpy(&row[x * 3], &src[x * 4], 3);
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

int gifWrite(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), n);
  return n;
}

std::string GIF(int w, int h, const std::vector<std::uint8_t>& indices,
                const std::vector<std::uint32_t>& palette_rgb, int transparent_index = -1,
                bool interlaced = false) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gifWrite, &err);
  if (!gif) throw std::runtime_error("gif open");
  int colors = 2;
  while (colors < static_cast<int>(palette_rgb.size())) colors *= 2;
  std::vector<GifColorType> cols(colors);
  for (std::size_t i = 0; i < palette_rgb.size(); ++i) {
    cols[i] = {static_cast<GifByteType>(palette_rgb[i] >> 16),
               static_cast<GifByteType>(palette_rgb[i] >> 8),
               static_cast<GifByteType>(palette_rgb[i])};
  }
  ColorMapObject* map = GifMakeMapObject(colors, cols.data());
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, w, h, 8, 0, map);
  if (transparent_index >= 0) {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = transparent_index;
    GifByteType ext[4];
    std::size_t len = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext);
  }
  EGifPutImageDesc(gif, 0, 0, w, h, interlaced, nullptr);
  std::vector<GifPixelType> line(w);
  auto put = [&](int y) {
    for (int x = 0; x < w; ++x) line[x] = indices[static_cast<std::size_t>(y) * w + x];
    EGifPutLine(gif, line.data(), w);
  };
  if (interlaced) {
    const int offs[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
    for (int p = 0; p < 4; ++p)
      for (int y = offs[p]; y < h; y += steps[p]) put(y);
  } else {
    for (int y = 0; y < h; ++y) put(y);
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

// Normalize and Decode with a context that never ends.
Result<Normalized> Normalize(std::string_view data) {
  return logo::Normalize(base::Context::Background(), data);
}
Result<Image> Decode(std::string_view data) {
  return logo::Decode(base::Context::Background(), data);
}

std::string keyOf(const Result<Normalized>& r) {
  if (r) return "ok:" + r->mime;
  const auto* loc = r.error().AsLocalised();
  return loc ? loc->key : "plain:" + r.error().Text();
}

Image decodeOK(const std::string& png) {
  auto img = Decode(png);
  EXPECT_TRUE(img.has_value()) << (img ? "" : img.error().Text());
  return img ? std::move(*img) : Image{};
}

const std::uint8_t* px(const Image& img, int x, int y) {
  return &img.pix[(static_cast<std::size_t>(y) * img.width + x) * 4];
}

bool isPNG(const std::string& s) { return s.rfind("\x89PNG\r\n\x1a\n", 0) == 0; }

TEST(Normalize, EveryRasterFormatBecomesPNG) {
  // A 64 x 64 JPEG keeps its size; its colours survive the round trip closely.
  auto jpeg = Normalize(JPEG(Solid(64, 64, 200, 40, 90)));
  ASSERT_TRUE(jpeg) << jpeg.error().Text();
  EXPECT_EQ(jpeg->mime, "image/png");
  ASSERT_TRUE(isPNG(jpeg->bytes));
  Image j = decodeOK(jpeg->bytes);
  EXPECT_EQ(j.width, 64);
  EXPECT_EQ(j.height, 64);
  EXPECT_NEAR(px(j, 10, 10)[0], 200, 3);
  EXPECT_NEAR(px(j, 10, 10)[1], 40, 3);
  EXPECT_NEAR(px(j, 10, 10)[2], 90, 3);
  EXPECT_EQ(px(j, 10, 10)[3], 255);

  // A grey JPEG decodes to grey RGB.
  auto gray = Normalize(JPEG(Solid(20, 10, 100, 100, 100), /*gray=*/true));
  ASSERT_TRUE(gray) << gray.error().Text();
  Image g = decodeOK(gray->bytes);
  EXPECT_EQ(g.width, 20);
  EXPECT_NEAR(px(g, 3, 3)[0], 100, 2);
  EXPECT_NEAR(px(g, 3, 3)[2], 100, 2);

  // A 1024 x 512 PNG comes back as 512 x 256.
  auto png = Normalize(PNG(Gradient(1024, 512)));
  ASSERT_TRUE(png) << png.error().Text();
  Image p = decodeOK(png->bytes);
  EXPECT_EQ(p.width, 512);
  EXPECT_EQ(p.height, 256);

  // A GIF keeps its palette colours, its transparent index becomes alpha 0; interlaced rows
  // land in their places.
  std::vector<std::uint8_t> idx(8 * 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 8; ++x) idx[y * 8 + x] = y % 3;
  for (bool interlaced : {false, true}) {
    auto gif = Normalize(GIF(8, 16, idx, {0xff0000, 0x00ff00, 0x0000ff}, 2, interlaced));
    ASSERT_TRUE(gif) << gif.error().Text();
    EXPECT_EQ(gif->mime, "image/png");
    Image gi = decodeOK(gif->bytes);
    ASSERT_EQ(gi.width, 8);
    ASSERT_EQ(gi.height, 16);
    for (int y = 0; y < 16; ++y) {
      const std::uint8_t* q = px(gi, 5, y);
      switch (y % 3) {
        case 0:
          EXPECT_EQ(std::vector<int>({q[0], q[1], q[2], q[3]}), std::vector<int>({255, 0, 0, 255}));
          break;
        case 1:
          EXPECT_EQ(std::vector<int>({q[0], q[1], q[2], q[3]}), std::vector<int>({0, 255, 0, 255}));
          break;
        default:
          EXPECT_EQ(q[3], 0) << "row " << y;
      }
    }
  }
}

TEST(Normalize, SizeLimits) {
  // Exactly 2 MiB is examined (and is no picture); one byte more is too large.
  std::string junk(kMaxBytes, 'x');
  EXPECT_EQ(keyOf(Normalize(junk)), "err.logoType");
  junk.push_back('x');
  EXPECT_EQ(keyOf(Normalize(junk)), "err.logoBig");
  EXPECT_EQ(keyOf(Normalize("")), "err.logoBig");

  // An SVG over 256 KiB is too large although it is under 2 MiB.
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><!--";
  svg += std::string(kMaxSVGBytes + 1 - svg.size() - 9, 'a') + "--></svg>";
  ASSERT_EQ(svg.size(), kMaxSVGBytes + 1);
  EXPECT_EQ(keyOf(Normalize(svg)), "err.logoBig");
  svg.erase(svg.size() - 10, 1);
  EXPECT_EQ(keyOf(Normalize(svg)), "ok:image/svg+xml");
}

TEST(Normalize, TruncatedFilesAreRefused) {
  std::string png = PNG(Gradient(40, 40));
  std::string jpeg = JPEG(Gradient(40, 40));
  std::vector<std::uint8_t> idx(40 * 40, 1);
  std::string gif = GIF(40, 40, idx, {0, 0xffffff});
  for (const auto& [name, whole] : {std::pair{"png", png}, {"jpeg", jpeg}, {"gif", gif}}) {
    EXPECT_EQ(keyOf(Normalize(whole)), "ok:image/png") << name;
    EXPECT_EQ(keyOf(Normalize(whole.substr(0, whole.size() / 2))), "err.logoType") << name;
    EXPECT_EQ(keyOf(Normalize(whole.substr(0, 12))), "err.logoType") << name;
  }
}

std::string setPNGSize(std::string png, std::uint32_t w, std::uint32_t h) {
  // IHDR data starts at byte 16 (signature 8, length 4, type 4); its CRC covers type and data.
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>(w >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(h >> (24 - 8 * i));
  }
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return png;
}

std::string setJPEGSize(std::string jpeg, std::uint16_t w, std::uint16_t h) {
  std::size_t sof = jpeg.find("\xff\xc0");
  if (sof == std::string::npos) sof = jpeg.find("\xff\xc2");  // Progressive.
  if (sof == std::string::npos) throw std::runtime_error("no SOF0");
  jpeg[sof + 5] = static_cast<char>(h >> 8);
  jpeg[sof + 6] = static_cast<char>(h);
  jpeg[sof + 7] = static_cast<char>(w >> 8);
  jpeg[sof + 8] = static_cast<char>(w);
  return jpeg;
}

TEST(Normalize, HugeDimensionsAreRefusedBeforeDecoding) {
  std::vector<std::uint8_t> idx(4, 0);
  std::string gif = GIF(2, 2, idx, {0, 0xffffff});
  gif[6] = gif[7] = gif[8] = gif[9] = '\xff';  // Logical screen 65535 x 65535.
  struct Case {
    const char* name;
    std::string data;
  };
  const Case kCases[] = {
      {"png 100000x100000", setPNGSize(PNG(Solid(2, 2, 0, 0, 0)), 100000, 100000)},
      {"png 20000x1", setPNGSize(PNG(Solid(2, 2, 0, 0, 0)), 20000, 1)},
      {"jpeg 65000x65000", setJPEGSize(JPEG(Solid(16, 16, 9, 9, 9)), 65000, 65000)},
      {"gif screen 65535x65535", gif},
      // Under the pixel cap, but its coefficients and pixels together exceed what the decode
      // gate ever lets one picture hold.
      {"progressive jpeg 4800x4800 in full colour",
       setJPEGSize(JPEG(Solid(16, 16, 9, 9, 9), false, true, true), 4800, 4800)},
  };
  // The pixel data behind these headers is far too short: a decoder that ran before the size
  // check would fail on it (or on its allocation) and answer another error.
  for (const auto& c : kCases) EXPECT_EQ(keyOf(Normalize(c.data)), "err.logoBig") << c.name;
  // Zero sizes are no pictures.
  EXPECT_EQ(keyOf(Normalize(setJPEGSize(JPEG(Solid(16, 16, 9, 9, 9)), 0, 16))), "err.logoType");
}

TEST(Normalize, PolyglotsAreRefusedOrNeutralised) {
  // A GIF header that goes on as a script: its "size" (12605 x 24891) is refused before
  // anything is decoded; with a small size, what follows is no GIF.
  EXPECT_EQ(keyOf(Normalize("GIF89a=1;alert(document.domain)//")), "err.logoBig");
  EXPECT_EQ(keyOf(Normalize(std::string("GIF89a\x02\0\x02\0\0\0\0*/=alert(1)//", 26))),
            "err.logoType");
  // A PNG signature in front of markup is no PNG.
  EXPECT_EQ(keyOf(Normalize(std::string("\x89PNG\r\n\x1a\n<html><script>alert(1)</script>"))),
            "err.logoType");
  // An SVG that is also an XHTML page with a script in the XHTML namespace.
  EXPECT_EQ(keyOf(Normalize(R"(<svg xmlns="http://www.w3.org/2000/svg"
      xmlns:h="http://www.w3.org/1999/xhtml"><h:script>alert(1)</h:script></svg>)")),
            "err.logoSVG");
  // A real PNG carrying a page after its end: accepted, but the stored bytes are a fresh
  // encoding that no longer holds the page.
  std::string tail = "<html><script>alert(1)</script></html>";
  auto r = Normalize(PNG(Solid(4, 4, 1, 2, 3)) + tail);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->bytes.find("<script"), std::string::npos);
  // WebP and BMP are not decoded.
  EXPECT_EQ(keyOf(Normalize(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16))), "err.logoType");
  EXPECT_EQ(keyOf(Normalize("BM\x3a\0\0\0\0\0\0\0")), "err.logoType");
}

TEST(Decode, TakesItsTurnAtTheGateForTheDecodedSizeFirst) {
  constexpr std::int64_t kBudget = 64 << 20;
  Gate gate(8, kBudget, std::chrono::milliseconds(0));
  UseGate use(gate);
  // What a decode holds besides its pixels, from a picture of one pixel. The slot is given
  // back once the picture is decoded; its bytes stay counted while it lives.
  std::int64_t base = 0;
  {
    Image one = decodeOK(PNG(Solid(1, 1, 0, 0, 0)));
    base = gate.Held() - 4;
    EXPECT_GT(base, 0);
    EXPECT_EQ(gate.Running(), 0u);
  }
  EXPECT_EQ(gate.Held(), 0);

  // Every format holds four bytes a pixel while the picture lives; a JPEG with several scans
  // also the coefficients libjpeg keeps for the whole picture (here 1.5 planes of two bytes a
  // pixel: full luma and quarter chroma).
  std::vector<std::uint8_t> idx(100 * 50, 1);
  struct Case {
    const char* name;
    std::string data;
    std::int64_t held;
  };
  const Case kCases[] = {
      {"png", PNG(Solid(1000, 1000, 0, 0, 0)), 1000 * 1000 * 4},
      {"jpeg", JPEG(Gradient(256, 256)), 256 * 256 * 4},
      {"progressive jpeg", JPEG(Gradient(256, 256), false, true), 256 * 256 * (4 + 3)},
      {"gif", GIF(100, 50, idx, {0, 0xffffff}), 100 * 50 * 4},
  };
  for (const auto& c : kCases) {
    auto img = Decode(c.data);
    ASSERT_TRUE(img) << c.name << ": " << img.error().Text();
    EXPECT_EQ(gate.Held() - base, c.held) << c.name;
  }
  EXPECT_EQ(gate.Held(), 0);

  // With less of the budget left than the decoded size, the picture is not decoded at all:
  // the gate says busy and nothing more is held. So with every slot taken.
  const std::string big = kCases[0].data;
  auto others = gate.Enter(base::Context::Background(), kBudget - base - 1000 * 1000 * 4 + 1);
  ASSERT_TRUE(others);
  for (auto got : {Decode(big).error(), Normalize(big).error()}) {
    EXPECT_TRUE(got.Is(ErrBusy)) << got.Text();
  }
  EXPECT_EQ(gate.Held(), others->units());
  *others = Gate::Pass();
  std::vector<Gate::Pass> running;
  for (int i = 0; i < 8; ++i) running.push_back(*gate.Enter(base::Context::Background(), 0));
  EXPECT_TRUE(Decode(big).error().Is(ErrBusy));
  running.pop_back();
  EXPECT_EQ(keyOf(Normalize(big)), "ok:image/png");
}

// "ok", the refusal "refused: <what was refused>", or the error's key.
std::string svgOutcome(const Result<Normalized>& r) {
  if (r) return r->mime == "image/svg+xml" ? "ok" : "mime " + r->mime;
  const auto* loc = r.error().AsLocalised();
  if (!loc) return "plain:" + r.error().Text();
  if (loc->key != "err.logoSVG") return loc->key;
  if (loc->args.size() != 1) return "err.logoSVG without its reason";
  return "refused: " + loc->args[0].Text();
}

// A drawing as a common vector editor saves it by default: its own bookkeeping in its own
// namespaces, the page settings of its namedview among them without a prefix.
constexpr std::string_view kEditorSave =
    R"svg(<?xml version="1.0" encoding="UTF-8" standalone="no"?>
<!-- Created with a drawing program -->

<svg
   width="210mm"
   height="297mm"
   viewBox="0 0 210 297"
   version="1.1"
   id="svg5"
   inkscape:version="1.2.2 (b0a8486541, 2022-12-01)"
   sodipodi:docname="drawing.svg"
   xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape"
   xmlns:sodipodi="http://sodipodi.sourceforge.net/DTD/sodipodi-0.dtd"
   xmlns="http://www.w3.org/2000/svg"
   xmlns:svg="http://www.w3.org/2000/svg">
  <sodipodi:namedview
     id="namedview7"
     pagecolor="#ffffff"
     bordercolor="#000000"
     borderopacity="0.25"
     inkscape:showpageshadow="2"
     inkscape:pageopacity="0.0"
     inkscape:pagecheckerboard="0"
     inkscape:deskcolor="#d1d1d1"
     inkscape:document-units="mm"
     showgrid="false"
     inkscape:zoom="0.7"
     inkscape:cx="396.42857"
     inkscape:cy="561.42857"
     inkscape:window-width="1920"
     inkscape:window-height="1011"
     inkscape:window-x="0"
     inkscape:window-y="32"
     inkscape:window-maximized="1"
     inkscape:current-layer="layer1" />
  <defs
     id="defs2" />
  <g
     inkscape:label="Layer 1"
     inkscape:groupmode="layer"
     id="layer1">
    <circle
       style="fill:#ff0000;stroke-width:0.264583"
       id="path111"
       cx="105"
       cy="148"
       r="50" />
  </g>
</svg>
)svg";

// An export with the SVG 1.1 document type, as another editor writes it.
constexpr std::string_view kExport11 = R"svg(<?xml version="1.0" encoding="utf-8"?>
<!-- Generator: a drawing program, SVG Export Plug-In . SVG Version: 6.00 Build 0)  -->
<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd">
<svg version="1.1" id="Layer_1" xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" x="0px" y="0px"
	 viewBox="0 0 100 100" style="enable-background:new 0 0 100 100;" xml:space="preserve">
<style type="text/css">
	.st0{fill:#1D71B8;}
</style>
<rect x="10" y="10" class="st0" width="80" height="80"/>
</svg>
)svg";

TEST(SVG, Vetting) {
  const std::string ns =
      R"( xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink")";
  const std::string editor =
      ns + R"( xmlns:sodipodi="http://sodipodi.sourceforge.net/DTD/sodipodi-0.dtd")";
  struct Case {
    const char* name;
    std::string svg;
    std::string want;
  };
  const Case kCases[] = {
      {"plain drawing",
       "<svg" + ns +
           R"~( viewBox="0 0 10 10"><defs><linearGradient id="g"><stop offset="0" stop-color="#f00"/></linearGradient></defs><rect width="10" height="10" fill="url(#g)" style="stroke: url('#g')"/><use xlink:href="#g"/></svg>)~",
       "ok"},
      {"leading blanks, upper-case tag", "  \n<SVG" + ns + "><rect/></SVG>", "ok"},
      {"xml declaration and doctype", R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE svg>
<svg)" + ns + "><circle r=\"3\"/></svg>",
       "ok"},
      {"an editor's default save", std::string(kEditorSave), "ok"},
      {"an export with the SVG 1.1 doctype", std::string(kExport11), "ok"},
      {"the SVG 1.0 doctype",
       R"(<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.0//EN" "http://www.w3.org/TR/2001/REC-SVG-20010904/DTD/svg10.dtd"><svg)" +
           ns + "><circle r=\"3\"/></svg>",
       "ok"},
      {"another editor's layer names in its own namespace",
       "<svg" + ns +
           R"( xmlns:serif="http://www.serif.com/"><g id="Layer1" serif:id="Layer 1"><rect/></g></svg>)",
       "ok"},
      {"drawing program bookkeeping",
       "<svg" + ns +
           R"( xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape" inkscape:version="1.2"><metadata><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"/></metadata><g inkscape:label="Layer 1"/></svg>)",
       "ok"},
      {"inline raster image",
       "<svg" + ns + R"(><image href="data:image/png;base64,iVBORw0KGgo="/></svg>)", "ok"},
      {"internal style sheet",
       "<svg" + ns + "><style>.a{fill:url(#g)}</style><rect class=\"a\"/></svg>", "ok"},
      // Every refusal the check made before stays, and says what it refused.
      {"doctype naming another DTD",
       "<!DOCTYPE svg SYSTEM \"http://127.0.0.1/x.dtd\"><svg" + ns + "/>",
       "refused: <!DOCTYPE svg \"http://127.0.0.1/x.dtd\">"},
      {"empty internal subset", "<!DOCTYPE svg []><svg" + ns + "/>", "refused: <!DOCTYPE svg ["},
      {"internal entity",
       "<!DOCTYPE svg [<!ENTITY ns \"http://www.w3.org/2000/svg\">]><svg" + ns +
           "><text>&ns;</text></svg>",
       "refused: <!DOCTYPE svg ["},
      {"unused parameter entity", "<!DOCTYPE svg [<!ENTITY % p \"x\">]><svg" + ns + "/>",
       "refused: <!DOCTYPE svg ["},
      {"external entity",
       "<!DOCTYPE svg [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><svg" + ns +
           "><text>&x;</text></svg>",
       "refused: <!DOCTYPE svg ["},
      {"an entity the SVG DTD would have to declare",
       R"(<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd"><svg)" +
           ns + "><text>&x;</text></svg>",
       "refused: &x;"},
      {"script element", "<svg" + ns + "><script>alert(1)</script></svg>", "refused: <script"},
      {"upper-case ONLOAD", "<svg" + ns + " ONLOAD=\"x()\"/>", "refused: onload"},
      {"javascript: in a title", "<svg" + ns + "><title>see javascript: urls</title></svg>",
       "refused: javascript:"},
      {"other event handler", "<svg" + ns + "><rect onclick=\"x()\"/></svg>",
       "refused: <rect onclick>"},
      {"entity-encoded script link",
       "<svg" + ns + "><a href=\"&#106;avascript:x()\"><rect/></a></svg>", "refused: <a>"},
      {"external use", "<svg" + ns + "><use xlink:href=\"https://example.org/x.svg#a\"/></svg>",
       "refused: <use xlink:href>"},
      {"external image", "<svg" + ns + "><image href=\"http://127.0.0.1/track.png\"/></svg>",
       "refused: <image href>"},
      {"svg data image",
       "<svg" + ns + "><image href=\"data:image/svg+xml;base64,PHN2Zz4=\"/></svg>",
       "refused: <image href>"},
      {"external paint", "<svg" + ns + "><rect fill=\"url(https://example.org/p.svg#p)\"/></svg>",
       "refused: <rect fill>"},
      {"style import", "<svg" + ns + "><style>@import url(#x);</style></svg>", "refused: <style>"},
      {"style external url", "<svg" + ns + "><style>rect{fill:url( 'http://e/x' )}</style></svg>",
       "refused: <style>"},
      {"css escape", "<svg" + ns + "><rect style=\"fill:\\75rl(http://e/)\"/></svg>",
       "refused: <rect style>"},
      {"style sheet instruction", "<?xml-stylesheet href=\"http://e/s.css\"?><svg" + ns + "/>",
       "refused: <?xml-stylesheet?>"},
      {"animated link", "<svg" + ns + "><animate attributeName=\"href\" to=\"#b\"/></svg>",
       "refused: <animate attributeName>"},
      {"xml:base", "<svg" + ns + " xml:base=\"http://e/\"/>", "refused: <svg xml:base>"},
      // A foreign element is inert, but what would act through it anywhere is still refused.
      {"event handler on a foreign element",
       "<svg" + editor + "><sodipodi:namedview onclick=\"x()\"/></svg>",
       "refused: <sodipodi:namedview onclick>"},
      {"outside paint on a foreign element",
       "<svg" + editor + "><sodipodi:namedview style=\"fill:url(http://e/p)\"/></svg>",
       "refused: <sodipodi:namedview style>"},
      {"outside link on a foreign element",
       "<svg" + editor + "><sodipodi:namedview xlink:href=\"http://e/x\"/></svg>",
       "refused: <sodipodi:namedview xlink:href>"},
      {"a page's script in its namespace",
       "<svg" + ns +
           R"( xmlns:h="http://www.w3.org/1999/xhtml"><h:script>alert(1)</h:script></svg>)",
       "refused: <h:script>"},
      {"a page's link in its namespace",
       "<svg" + ns +
           R"( xmlns:h="http://www.w3.org/1999/xhtml"><h:a href="http://e/">x</h:a></svg>)",
       "refused: <h:a>"},
      {"a formula",
       "<svg" + ns + R"( xmlns:m="http://www.w3.org/1998/Math/MathML"><m:math/></svg>)",
       "refused: <m:math>"},
      {"an inclusion of another file",
       "<svg" + ns +
           R"( xmlns:xi="http://www.w3.org/2001/XInclude"><xi:include href="http://e/x.svg"/></svg>)",
       "refused: <xi:include>"},
      {"not well-formed", "<?xml version=\"1.0\"?><svg" + ns + "><g></svg>",
       "refused: line 1: mismatched tag"},
      {"xml whose root is not svg", "<?xml version=\"1.0\"?><note>hello</note>", "err.logoType"},
      {"svg only in a comment", "<?xml version=\"1.0\"?><note><!-- <svg --></note>",
       "err.logoType"},
  };
  for (const auto& c : kCases) EXPECT_EQ(svgOutcome(Normalize(c.svg)), c.want) << c.name;
  // A file that passes is stored byte for byte, an editor's save included.
  std::string ok = "  <svg" + ns + "><rect/></svg>\n";
  EXPECT_EQ(Normalize(ok)->bytes, ok);
  EXPECT_EQ(Normalize(kEditorSave)->bytes, kEditorSave);
}

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The start of an icon's image: a PNG's signature and header chunk, or a bitmap's header (40
// bytes, or the old one of 12 bytes with 16-bit sides); the pixels are never looked at.
std::string pngHead(std::uint32_t w, std::uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) +
         std::string("\x08\x06\0\0\0", 5) + be32(0);
}
std::string bitmapHead(std::uint32_t w, std::uint32_t h) {
  return le32(40) + le32(w) + le32(h) + std::string(28, '\0');
}
std::string coreHead(std::uint16_t w, std::uint16_t h) {
  return le32(12) + le32(static_cast<std::uint32_t>(h) << 16 | w) + std::string(4, '\0');
}

// An icon file holding the images one after the other behind its directory.
std::string ico(const std::vector<std::string>& images) {
  std::string d("\0\0\1\0", 4);
  d += static_cast<char>(images.size() & 0xff);
  d += static_cast<char>(images.size() >> 8);
  std::size_t offset = 6 + 16 * images.size();
  std::string data;
  for (const std::string& img : images) {
    d += std::string(8, '\0') + le32(static_cast<std::uint32_t>(img.size())) +
         le32(static_cast<std::uint32_t>(offset + data.size()));
    data += img;
  }
  return d + data;
}

// The file with entry i's size and offset replaced.
std::string withEntry(std::string file, int i, std::uint32_t size, std::uint32_t offset) {
  file.replace(6 + 16 * i + 8, 8, le32(size) + le32(offset));
  return file;
}

TEST(ICO, DirectoryAndImageChecks) {
  const std::string one = ico({pngHead(16, 16)});
  std::string many(6 + 16 * 65 + 10, '\0');
  many.replace(0, 6, std::string("\0\0\1\0\x41\0", 6));
  struct Case {
    const char* name;
    std::string data;
    const char* want;
  };
  const Case kCases[] = {
      {"a PNG", one, "ok:image/x-icon"},
      {"a bitmap and a PNG of the largest size", ico({bitmapHead(32, 64), pngHead(256, 256)}),
       "ok:image/x-icon"},
      {"an old bitmap header", ico({coreHead(16, 32)}), "ok:image/x-icon"},
      {"count 0", std::string("\0\0\1\0\0\0", 6) + pngHead(16, 16), "err.logoType"},
      {"count 65", many, "err.logoType"},
      {"directory cut short", ico({pngHead(16, 16), pngHead(16, 16)}).substr(0, 30),
       "err.logoType"},
      {"size 0", withEntry(one, 0, 0, 22), "err.logoType"},
      {"points into the directory", withEntry(one, 0, 33, 10), "err.logoType"},
      {"runs past the end", withEntry(one, 0, static_cast<std::uint32_t>(one.size() - 22 + 1), 22),
       "err.logoType"},
      // The image's own header decides what a reader of the icon allocates.
      {"a PNG claiming a million pixels a side", ico({pngHead(1000000, 1000000)}), "err.logoType"},
      {"a PNG one pixel too wide", ico({pngHead(257, 16)}), "err.logoType"},
      {"a bitmap claiming a million pixels a side", ico({bitmapHead(1000000, 2000000)}),
       "err.logoType"},
      {"a bitmap of negative height", ico({bitmapHead(16, 0xffffffe0)}), "err.logoType"},
      {"a bitmap of no width", ico({bitmapHead(0, 32)}), "err.logoType"},
      {"a PNG header cut short", ico({pngHead(16, 16).substr(0, 20)}), "err.logoType"},
      {"neither PNG nor bitmap", ico({std::string(40, 'p')}), "err.logoType"},
  };
  for (const auto& c : kCases) EXPECT_EQ(keyOf(Normalize(c.data)), c.want) << c.name;
  EXPECT_EQ(Normalize(one)->bytes, one);
}

TEST(Fit, Examples) {
  EXPECT_EQ(fit(1000, 300), std::make_pair(512, 154));
  EXPECT_EQ(fit(300, 1000), std::make_pair(154, 512));
  EXPECT_EQ(fit(5000, 1), std::make_pair(512, 1));
  EXPECT_EQ(fit(600, 600), std::make_pair(512, 512));
  EXPECT_EQ(fit(512, 40), std::make_pair(512, 40));
}

TEST(Scale, HalvingAveragesBlocksAndKeepsStraightAlpha) {
  // Halving an opaque picture averages each 2 x 2 block, rounded.
  Image src = Solid(4, 2, 0, 0, 0);
  auto set = [&](int x, int y, std::uint8_t r) { src.pix[(y * 4 + x) * 4] = r; };
  set(0, 0, 10);
  set(1, 0, 20);
  set(0, 1, 50);
  set(1, 1, 61);
  Image half = scale(src, 2, 1);
  EXPECT_EQ(half.pix[0], 35);  // (10 + 20 + 50 + 61) / 4 = 35.25.
  EXPECT_EQ(half.pix[3], 255);

  // A half-transparent white picture stays white with half alpha.
  Image white = scale(Solid(6, 6, 255, 255, 255, 128), 3, 3);
  for (std::size_t i = 0; i < white.pix.size(); i += 4) {
    EXPECT_EQ(white.pix[i], 255);
    EXPECT_EQ(white.pix[i + 3], 128);
  }
}

}  // namespace
}  // namespace wendrix::logo
