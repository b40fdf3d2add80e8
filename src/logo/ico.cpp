// The icon file check: the directory must be sound; the images themselves are not decoded.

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
  }
  return {};
}

}  // namespace wendrix::logo
