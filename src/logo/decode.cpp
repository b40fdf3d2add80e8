// Decoding PNG, JPEG and GIF into straight RGBA, and encoding PNG. Every decoder reads the
// picture's dimensions first, refuses a picture too large, and takes its turn at the decode
// gate for the bytes the decode will hold before it allocates pixels.

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE declared first.
#include <cstring>
#include <memory>

// clang-format off
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>

#include "logo/logo.h"

namespace wendrix::logo {

namespace {

Error logoType() { return Error::Localised("err.logoType"); }
Error logoBig() { return Error::Localised("err.logoBig"); }

// Zero sizes are not pictures; large ones are refused before anything is allocated.
Status checkSize(std::int64_t w, std::int64_t h) {
  if (w <= 0 || h <= 0) return Fail(logoType());
  if (w > kMaxSide || h > kMaxSide || w * h > kMaxPixels) return Fail(logoBig());
  return {};
}

// Besides its pixels a decode holds a little more while it lives: the decoder's rows and
// tables, and in Normalize the picture fitted into the box (at most 512 x 512) and the PNG
// encoder's buffer for it.
constexpr std::int64_t kWorkBytes = 4 << 20;

// The bytes a decode of a w x h picture holds, with extra bytes of the decoder's own.
std::int64_t decodedBytes(std::int64_t w, std::int64_t h, std::int64_t extra = 0) {
  return w * h * 4 + extra + kWorkBytes;
}

bool hasPrefix(std::string_view data, std::string_view prefix) {
  return data.substr(0, prefix.size()) == prefix;
}

// --- PNG, through libpng's simplified interface (it keeps its own error recovery).

Result<Image> decodePNG(const base::Context& ctx, std::string_view data) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) {
    png_image_free(&png);
    return Fail(logoType());
  }
  if (auto s = checkSize(png.width, png.height); !s) {
    png_image_free(&png);
    return Fail(s.error());
  }
  png.format = PNG_FORMAT_RGBA;
  auto pass = SharedGate().Enter(ctx, decodedBytes(png.width, png.height));
  if (!pass) {
    png_image_free(&png);
    return Fail(pass.error());
  }
  Image img;
  img.hold = std::move(*pass);
  img.width = static_cast<int>(png.width);
  img.height = static_cast<int>(png.height);
  img.pix.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, img.pix.data(), 0, nullptr)) {
    png_image_free(&png);
    return Fail(logoType());
  }
  png_image_free(&png);
  return img;
}

// --- JPEG. libjpeg reports fatal errors through error_exit, which by default ends the
// process; ours jumps back to the decoder instead. Warnings (a file cut short, corrupt
// data) count as failures too, so a truncated upload is refused rather than padded with grey.

struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jpegErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErr*>(cinfo->err)->jump, 1);
}

void jpegEmit(j_common_ptr cinfo, int level) {
  if (level < 0) std::longjmp(reinterpret_cast<JpegErr*>(cinfo->err)->jump, 1);
}

void jpegSilent(j_common_ptr) {}

enum class JpegStep { kFailed, kTooLarge, kEmpty, kRefused, kDone };

// The turn at the gate of one JPEG decode, taken once the header is read. It lives in the
// caller's frame, so the jump back from the library's error handler skips no clean-up of it.
struct JpegTurn {
  const base::Context* ctx;
  Gate::Pass pass;
  Error refusal{""};

  bool take(std::int64_t bytes) {
    auto got = SharedGate().Enter(*ctx, bytes);
    if (!got) {
      refusal = got.error();
      return false;
    }
    pass = std::move(*got);
    return true;
  }
};

// The coefficients libjpeg keeps for the whole picture when it has several scans (every
// progressive file): 64 two-byte values per 8 x 8 block of each component, the blocks rounded
// up to whole units of the component's sampling.
std::int64_t jpegCoefficientBytes(const jpeg_decompress_struct& cinfo) {
  if (!jpeg_has_multiple_scans(const_cast<jpeg_decompress_struct*>(&cinfo))) return 0;
  std::int64_t bytes = 0;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    const std::int64_t hs = std::max(1, comp.h_samp_factor), vs = std::max(1, comp.v_samp_factor);
    const std::int64_t wide = (comp.width_in_blocks + hs - 1) / hs * hs;
    const std::int64_t high = (comp.height_in_blocks + vs - 1) / vs * vs;
    bytes += wide * high * 64 * static_cast<std::int64_t>(sizeof(JCOEF));
  }
  return bytes;
}

// Reads the header and, when the size is acceptable and the gate gives a turn, the pixels into
// out (RGBA, or CMYK for CMYK files). Nothing with a destructor lives in this frame or in the
// library frames between it and the error handler, so the jump back skips no clean-up; the
// buffer and the turn belong to the caller.
JpegStep jpegRun(const std::string_view* data, JpegTurn* turn, std::vector<std::uint8_t>* out,
                 bool* cmyk, int* width, int* height) {
  jpeg_decompress_struct cinfo;
  JpegErr err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegEmit;
  err.mgr.output_message = jpegSilent;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return JpegStep::kFailed;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data->data()),
               static_cast<unsigned long>(data->size()));
  jpeg_read_header(&cinfo, TRUE);
  std::int64_t w = cinfo.image_width, h = cinfo.image_height;
  if (w <= 0 || h <= 0) {
    jpeg_destroy_decompress(&cinfo);
    return JpegStep::kEmpty;
  }
  if (!checkSize(w, h)) {
    jpeg_destroy_decompress(&cinfo);
    return JpegStep::kTooLarge;
  }
  const std::int64_t coefficients = jpegCoefficientBytes(cinfo);
  if (!turn->take(decodedBytes(w, h, coefficients))) {
    jpeg_destroy_decompress(&cinfo);
    return JpegStep::kRefused;
  }
  // The library's whole-picture buffers stay within what the turn counted for them; a file
  // that would need more fails instead of growing past it.
  cinfo.mem->max_memory_to_use = static_cast<long>(coefficients + kWorkBytes);
  *cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = *cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  *width = static_cast<int>(cinfo.output_width);
  *height = static_cast<int>(cinfo.output_height);
  out->resize(static_cast<std::size_t>(w * h * 4));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->data() + static_cast<std::size_t>(cinfo.output_scanline) * w * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return JpegStep::kDone;
}

Result<Image> decodeJPEG(const base::Context& ctx, std::string_view data) {
  Image img;
  JpegTurn turn{&ctx, {}};
  bool cmyk = false;
  int w = 0, h = 0;
  switch (jpegRun(&data, &turn, &img.pix, &cmyk, &w, &h)) {
    case JpegStep::kFailed:
    case JpegStep::kEmpty:
      return Fail(logoType());
    case JpegStep::kTooLarge:
      return Fail(logoBig());
    case JpegStep::kRefused:
      return Fail(turn.refusal);
    case JpegStep::kDone:
      break;
  }
  img.width = w;
  img.height = h;
  img.hold = std::move(turn.pass);
  if (cmyk) {
    // Adobe writes CMYK JPEGs inverted: each stored channel is 255 minus the ink. Four bytes
    // become four bytes, in place.
    for (std::size_t i = 0; i < img.pix.size(); i += 4) {
      std::uint8_t* p = &img.pix[i];
      unsigned k = p[3];
      p[0] = static_cast<std::uint8_t>((p[0] * k + 127) / 255);
      p[1] = static_cast<std::uint8_t>((p[1] * k + 127) / 255);
      p[2] = static_cast<std::uint8_t>((p[2] * k + 127) / 255);
      p[3] = 255;
    }
  }
  return img;
}

// --- GIF: only the first frame is read, line by line, after its size was checked.

struct GifSource {
  std::string_view data;
  std::size_t pos = 0;
};

int gifRead(GifFileType* gif, GifByteType* buf, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  std::size_t left = src->data.size() - src->pos;
  std::size_t take = std::min<std::size_t>(left, static_cast<std::size_t>(n));
  std::memcpy(buf, src->data.data() + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

Result<Image> decodeGIF(const base::Context& ctx, std::string_view data) {
  GifSource src{data};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&src, gifRead, &err));
  if (!gif) return Fail(logoType());
  TRY(checkSize(gif->SWidth, gif->SHeight));
  // The frame lies inside the logical screen (checked below), so the screen bounds it.
  Gate::Pass pass = TRY(SharedGate().Enter(ctx, decodedBytes(gif->SWidth, gif->SHeight)));
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return Fail(logoType());
    if (type == TERMINATE_RECORD_TYPE) return Fail(logoType());
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return Fail(logoType());
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) {
          transparent = gcb.TransparentColor;
        }
      }
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return Fail(logoType());
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return Fail(logoType());
    const GifImageDesc& d = gif->Image;
    TRY(checkSize(d.Width, d.Height));
    // The frame must lie inside the logical screen.
    if (d.Left < 0 || d.Top < 0 || d.Left + d.Width > gif->SWidth ||
        d.Top + d.Height > gif->SHeight) {
      return Fail(logoType());
    }
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (map == nullptr) return Fail(logoType());
    Image img;
    img.width = d.Width;
    img.height = d.Height;
    img.pix.resize(static_cast<std::size_t>(d.Width) * d.Height * 4);
    img.hold = std::move(pass);
    // Each line is read into one line of palette indices and turned into colours at its place.
    std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
    auto readLine = [&](int y) -> Status {
      if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) return Fail(logoType());
      std::uint8_t* p = &img.pix[static_cast<std::size_t>(y) * d.Width * 4];
      for (int x = 0; x < d.Width; ++x, p += 4) {
        int c = line[static_cast<std::size_t>(x)];
        if (c >= map->ColorCount) return Fail(logoType());
        if (c == transparent) {
          p[0] = p[1] = p[2] = p[3] = 0;
        } else {
          p[0] = map->Colors[c].Red;
          p[1] = map->Colors[c].Green;
          p[2] = map->Colors[c].Blue;
          p[3] = 255;
        }
      }
      return {};
    };
    if (d.Interlace) {
      static constexpr int kOffset[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int round = 0; round < 4; ++round) {
        for (int y = kOffset[round]; y < d.Height; y += kStep[round]) TRY(readLine(y));
      }
    } else {
      for (int y = 0; y < d.Height; ++y) TRY(readLine(y));
    }
    return img;
  }
}

}  // namespace

Result<Image> Decode(const base::Context& ctx, std::string_view data) {
  Result<Image> img = Fail(logoType());
  if (hasPrefix(data, "\x89PNG\r\n\x1a\n")) {
    img = decodePNG(ctx, data);
  } else if (hasPrefix(data, "\xff\xd8\xff")) {
    img = decodeJPEG(ctx, data);
  } else if (hasPrefix(data, "GIF87a") || hasPrefix(data, "GIF89a")) {
    img = decodeGIF(ctx, data);
  }
  // The picture keeps its bytes counted; the slot goes to the next decode.
  if (img) img->hold.LeavePlace();
  return img;
}

Result<std::string> EncodePNG(const Image& img) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(img.width);
  png.height = static_cast<png_uint_32>(img.height);
  png.format = PNG_FORMAT_RGBA;
  // Written once into a buffer of the largest size the encoder can need; asking it for the
  // exact size first would compress the whole picture twice.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, img.pix.data(), 0, nullptr)) {
    png_image_free(&png);
    return Fail(Error::Localised("err.logoStore"));
  }
  out.resize(size);
  png_image_free(&png);
  return out;
}

}  // namespace wendrix::logo
