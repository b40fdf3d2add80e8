/*
 * Gives the MIME type of a raster image when the extension of its name and its leading bytes
 * agree, and an empty string otherwise. The extension selects one table row and only that row's
 * matcher looks at the bytes, so PNG data named "x.jpg" gets no type. The first twelve bytes are
 * enough for every matcher.
 */
#include "server/image_sniff.h"

#include <string>

namespace wendrix::server {

namespace {

bool at(std::string_view d, std::size_t pos, std::string_view what) {
  return d.size() >= pos + what.size() && d.substr(pos, what.size()) == what;
}

struct Kind {
  std::string_view ext;
  std::string_view mime;
  bool (*match)(std::string_view);
};

// The ".ico" signature needs its explicit length of 4, because it starts with a zero byte that
// would otherwise end the literal.
const Kind kKinds[] = {
    {".png", "image/png", [](std::string_view d) { return at(d, 0, "\x89PNG\r\n\x1a\n"); }},
    {".jpg", "image/jpeg", [](std::string_view d) { return at(d, 0, "\xff\xd8\xff"); }},
    {".jpeg", "image/jpeg", [](std::string_view d) { return at(d, 0, "\xff\xd8\xff"); }},
    {".gif", "image/gif",
     [](std::string_view d) { return at(d, 0, "GIF87a") || at(d, 0, "GIF89a"); }},
    {".webp", "image/webp",
     [](std::string_view d) { return d.size() >= 12 && at(d, 0, "RIFF") && at(d, 8, "WEBP"); }},
    {".ico", "image/x-icon",
     [](std::string_view d) { return at(d, 0, std::string_view("\0\0\1\0", 4)); }},
    {".bmp", "image/bmp", [](std::string_view d) { return at(d, 0, "BM"); }},
    {".avif", "image/avif",
     [](std::string_view d) {
       return d.size() >= 12 && at(d, 4, "ftyp") && (at(d, 8, "avif") || at(d, 8, "avis"));
     }},
};

}  // namespace

std::string rasterImageType(std::string_view name, std::string_view head) {
  std::size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // Searching behind the last slash keeps a dot in a directory from counting: "a.png/readme" has
  // no extension.
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Kind& k : kKinds) {
    if (k.ext == ext) return k.match(head) ? std::string(k.mime) : "";
  }
  return "";
}

}  // namespace wendrix::server
