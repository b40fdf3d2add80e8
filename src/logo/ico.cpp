// The icon file check: the directory must be sound and every image a PNG or a bitmap whose
// header gives a size an icon can have; the images themselves are not decoded.

#include "logo/logo.h"

namespace wendrix::logo {

namespace {

std::uint32_t le16(std::string_view d, std::size_t at) {
  return static_cast<std::uint8_t>(d[at]) | static_cast<std::uint8_t>(d[at + 1]) << 8;
}

std::uint64_t le32(std::string_view d, std::size_t at) {
  return static_cast<std::uint64_t>(le16(d, at)) | static_cast<std::uint64_t>(le16(d, at + 2))
                                                       << 16;
}

std::uint64_t be32(std::string_view d, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(d[at + i]);
  return v;
}

// An icon is at most 256 pixels a side (the directory cannot name more); a bitmap's header
// counts its height twice (the picture and its mask). Any other kind of image is refused, and
// so is a header the entry's bytes do not hold.
bool imageSound(std::string_view image) {
  constexpr std::uint64_t kSide = 256;
  constexpr std::string_view kPNG("\x89PNG\r\n\x1a\n", 8);
  if (image.starts_with(kPNG)) {
    // The first chunk is IHDR: width and height after its length and type.
    if (image.size() < 24 || image.substr(12, 4) != "IHDR") return false;
    const std::uint64_t w = be32(image, 16), h = be32(image, 20);
    return w >= 1 && w <= kSide && h >= 1 && h <= kSide;
  }
  if (image.size() < 12) return false;
  const std::uint64_t header = le32(image, 0);
  std::uint64_t w = 0, h = 0;
  if (header == 12) {  // The old core header: 16-bit sides.
    w = le16(image, 4);
    h = le16(image, 6);
  } else if (header >= 40) {
    // Signed 32-bit sides; a negative one reads as beyond the limit.
    w = le32(image, 4);
    h = le32(image, 8);
  } else {
    return false;
  }
  return w >= 1 && w <= kSide && h >= 1 && h <= 2 * kSide;
}

}  // namespace

Status vetICO(std::string_view data) {
  const Error bad = Error::Localised("err.logoType");
  if (data.size() < 6 || data.substr(0, 4) != std::string_view("\0\0\1\0", 4)) return Fail(bad);
  std::uint64_t count = le16(data, 4);
  if (count < 1 || count > 64) return Fail(bad);
  std::uint64_t dir_end = 6 + 16 * count;
  if (data.size() < dir_end) return Fail(bad);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::size_t entry = 6 + 16 * i;
    std::uint64_t size = le32(data, entry + 8);
    std::uint64_t offset = le32(data, entry + 12);
    if (size == 0 || offset < dir_end || offset > data.size() || offset + size > data.size()) {
      return Fail(bad);
    }
    if (!imageSound(data.substr(offset, size))) return Fail(bad);
  }
  return {};
}

}  // namespace wendrix::logo
