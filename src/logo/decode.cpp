// Decoding PNG, JPEG and GIF into straight RGBA, and encoding PNG. Every decoder reads the
// picture's dimensions first and refuses a picture too large before it allocates pixels.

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

bool hasPrefix(std::string_view data, std::string_view prefix) {
  return data.substr(0, prefix.size()) == prefix;
}

// --- PNG, through libpng's simplified interface (it keeps its own error recovery).

Result<Image> decodePNG(std::string_view data) {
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
  Image img;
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

enum class JpegStep { kFailed, kTooLarge, kEmpty, kDone };

// Reads the header and, when the size is acceptable, the pixels into out (RGBA) or, for CMYK
// files, into cmyk. Nothing with a destructor lives in this frame or in the library frames
// between it and the error handler, so the jump back skips no clean-up; the buffers belong to
// the caller.
JpegStep jpegRun(const std::string_view* data, std::vector<std::uint8_t>* out,
                 std::vector<std::uint8_t>* cmyk, int* width, int* height) {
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
  bool is_cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = is_cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  *width = static_cast<int>(cinfo.output_width);
  *height = static_cast<int>(cinfo.output_height);
  std::vector<std::uint8_t>* dst = is_cmyk ? cmyk : out;
  dst->resize(static_cast<std::size_t>(w * h * 4));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = dst->data() + static_cast<std::size_t>(cinfo.output_scanline) * w * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return JpegStep::kDone;
}

Result<Image> decodeJPEG(std::string_view data) {
  Image img;
  std::vector<std::uint8_t> cmyk;
  int w = 0, h = 0;
  switch (jpegRun(&data, &img.pix, &cmyk, &w, &h)) {
    case JpegStep::kFailed:
    case JpegStep::kEmpty:
      return Fail(logoType());
    case JpegStep::kTooLarge:
      return Fail(logoBig());
    case JpegStep::kDone:
      break;
  }
  img.width = w;
  img.height = h;
  if (!cmyk.empty()) {
    // Adobe writes CMYK JPEGs inverted: each stored channel is 255 minus the ink.
    img.pix.resize(cmyk.size());
    for (std::size_t i = 0; i < cmyk.size(); i += 4) {
      unsigned k = cmyk[i + 3];
      img.pix[i] = static_cast<std::uint8_t>((cmyk[i] * k + 127) / 255);
      img.pix[i + 1] = static_cast<std::uint8_t>((cmyk[i + 1] * k + 127) / 255);
      img.pix[i + 2] = static_cast<std::uint8_t>((cmyk[i + 2] * k + 127) / 255);
      img.pix[i + 3] = 255;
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

Result<Image> decodeGIF(std::string_view data) {
  GifSource src{data};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&src, gifRead, &err));
  if (!gif) return Fail(logoType());
  TRY(checkSize(gif->SWidth, gif->SHeight));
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
    std::vector<GifPixelType> idx(static_cast<std::size_t>(d.Width) * d.Height);
    if (d.Interlace) {
      static constexpr int kOffset[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kOffset[pass]; y < d.Height; y += kStep[pass]) {
          if (DGifGetLine(gif.get(), idx.data() + static_cast<std::size_t>(y) * d.Width, d.Width) ==
              GIF_ERROR) {
            return Fail(logoType());
          }
        }
      }
    } else {
      for (int y = 0; y < d.Height; ++y) {
        if (DGifGetLine(gif.get(), idx.data() + static_cast<std::size_t>(y) * d.Width, d.Width) ==
            GIF_ERROR) {
          return Fail(logoType());
        }
      }
    }
    Image img;
    img.width = d.Width;
    img.height = d.Height;
    img.pix.resize(idx.size() * 4);
    for (std::size_t i = 0; i < idx.size(); ++i) {
      int c = idx[i];
      if (c >= map->ColorCount) return Fail(logoType());
      std::uint8_t* p = &img.pix[i * 4];
      if (c == transparent) {
        p[0] = p[1] = p[2] = p[3] = 0;
      } else {
        p[0] = map->Colors[c].Red;
        p[1] = map->Colors[c].Green;
        p[2] = map->Colors[c].Blue;
        p[3] = 255;
      }
    }
    return img;
  }
}

}  // namespace

Result<Image> Decode(std::string_view data) {
  if (hasPrefix(data, "\x89PNG\r\n\x1a\n")) return decodePNG(data);
  if (hasPrefix(data, "\xff\xd8\xff")) return decodeJPEG(data);
  if (hasPrefix(data, "GIF87a") || hasPrefix(data, "GIF89a")) return decodeGIF(data);
  return Fail(logoType());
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
