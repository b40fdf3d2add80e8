// Writes an RGBA PNG of the given width and height, every pixel zero, to standard output: a file
// of about a thousandth of the width x height x 4 bytes it decodes to (90 KB for 4800 x 4800).
// bench/picture_burst.sh uploads it.
//   zero_png <width> <height>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string chunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
  return be32(static_cast<std::uint32_t>(data.size())) + body +
         be32(static_cast<std::uint32_t>(crc));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zero_png <width> <height>\n");
    return 2;
  }
  const auto w = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const auto h = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  if (w == 0 || h == 0 || w > 65535 || h > 65535) {
    std::fprintf(stderr, "zero_png: sides from 1 to 65535\n");
    return 2;
  }
  // A filter byte and four bytes a pixel per row.
  const std::string raw((static_cast<std::size_t>(w) * 4 + 1) * h, '\0');
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9) != Z_OK) {
    std::fprintf(stderr, "zero_png: compress failed\n");
    return 1;
  }
  packed.resize(size);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) +
                          chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x06\0\0\0", 5)) +
                          chunk("IDAT", packed) + chunk("IEND", "");
  return std::fwrite(png.data(), 1, png.size(), stdout) == png.size() ? 0 : 1;
}
