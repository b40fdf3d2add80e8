/*
 * Recognises a picture by comparing its leading bytes with a table of signatures, each a media
 * type and a test function. One lookup tries the whole table on the bytes alone; the other lets
 * the file name's extension choose the type and then runs only that type's test. Both give an
 * empty string when nothing fits.
 */
#include "server/core/image_sniff.h"

#include <string>

namespace wendrix::server {

namespace {

// The length test comes first because substr throws when pos lies past the end; so a short head
// simply does not match. "WEBPVP" at 8 needs 14 bytes.
bool at(std::string_view d, std::size_t pos, std::string_view what) {
  return d.size() >= pos + what.size() && d.substr(pos, what.size()) == what;
}

struct Signature {
  std::string_view mime;
  bool (*match)(std::string_view);
};

const Signature kSignatures[] = {
    {"image/png", [](std::string_view d) { return at(d, 0, "\x89PNG\r\n\x1a\n"); }},
    {"image/jpeg", [](std::string_view d) { return at(d, 0, "\xff\xd8\xff"); }},
    {"image/gif", [](std::string_view d) { return at(d, 0, "GIF87a") || at(d, 0, "GIF89a"); }},
    {"image/webp", [](std::string_view d) { return at(d, 0, "RIFF") && at(d, 8, "WEBPVP"); }},
    // Icons and cursors.
    {"image/x-icon",
     [](std::string_view d) {
       // The explicit length keeps the zero bytes: built from the bare literal, the view would end
       // at the first one, be empty and match every input.
       return at(d, 0, std::string_view("\0\0\1\0", 4)) ||
              at(d, 0, std::string_view("\0\0\2\0", 4));
     }},
    {"image/bmp", [](std::string_view d) { return at(d, 0, "BM"); }},
    {"image/avif",
     [](std::string_view d) { return at(d, 4, "ftyp") && (at(d, 8, "avif") || at(d, 8, "avis")); }},
};

struct Extension {
  std::string_view ext;
  std::string_view mime;
};

// Each mime here must also stand in kSignatures, or files with that extension are never
// recognised.
const Extension kExtensions[] = {
    {".png", "image/png"}, {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
    {".gif", "image/gif"}, {".webp", "image/webp"}, {".ico", "image/x-icon"},
    {".bmp", "image/bmp"}, {".avif", "image/avif"},
};

}  // namespace

std::string pictureType(std::string_view head) {
  for (const Signature& s : kSignatures) {
    if (s.match(head)) return std::string(s.mime);
  }
  return "";
}

std::string rasterImageType(std::string_view name, std::string_view head) {
  std::size_t slash = name.rfind('/');
  // Cutting the directories off first keeps a dot in one of them from counting: "v1.png/readme"
  // has no extension.
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Extension& e : kExtensions) {
    if (e.ext != ext) continue;
    for (const Signature& s : kSignatures) {
      // No other signature is tried, so GIF bytes under the name "a.png" give "".
      if (s.mime == e.mime) return s.match(head) ? std::string(s.mime) : "";
    }
  }
  return "";
}

}  // namespace wendrix::server
