/*
 * Checks how an image type is found from a file's first bytes. One function also wants a matching
 * extension and gives an empty type when the two disagree; the other goes by the bytes alone.
 */
#include "server/core/image_sniff.h"

#include <gtest/gtest.h>

namespace wendrix::server {
namespace {

TEST(RasterImageType, NameAndBytesMustAgree) {
  struct Case {
    const char* name;
    std::string_view head;
    const char* want;
  };
  using namespace std::string_view_literals;
  // Heads with zero bytes that matter carry the sv suffix, as a plain literal would end at the
  // first zero. The avif heads are split in two because the f of ftyp would otherwise be read as
  // part of the escape \x1c.
  const Case kCases[] = {
      {"docs/shot.PNG", "\x89PNG\r\n\x1a\n...", "image/png"},
      {"photo.JPG", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"a.b/photo.jpeg", "\xff\xd8\xff", "image/jpeg"},
      {"anim.gif", "GIF87a", "image/gif"},
      {"x.webp", "RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
      {"short.webp", "RIFF\x10\0\0\0WEB"sv, ""},
      {"favicon.ico", "\0\0\1\0\1\0"sv, "image/x-icon"},
      {"old.bmp", "BM\x36\0", "image/bmp"},
      {"new.avif",
       "\0\0\0\x1c"
       "ftypavif"sv,
       "image/avif"},
      {"seq.avif",
       "\0\0\0\x1c"
       "ftypavis"sv,
       "image/avif"},
      {"jpeg-bytes.png", "\xff\xd8\xff\xe0", ""},
      {"notes.txt", "\x89PNG\r\n\x1a\n", ""},
      {"png", "\x89PNG\r\n\x1a\n", ""},
      {"dir.png/readme", "\x89PNG\r\n\x1a\n", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(rasterImageType(c.name, c.head), c.want) << c.name;
}

TEST(PictureType, BySignatureAlone) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view name, head, want;
  };
  // A cursor differs from an icon in its third byte, 2 instead of 1, and gets the icon type too.
  const Case kCases[] = {
      {"png", "\x89PNG\r\n\x1a\n"sv, "image/png"},
      {"cursor", "\0\0\2\0\1\0"sv, "image/x-icon"},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
      {"markup", "<svg onload=x()>"sv, ""},
      {"nothing", ""sv, ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(pictureType(c.head), c.want) << c.name;
}

}  // namespace
}  // namespace wendrix::server
