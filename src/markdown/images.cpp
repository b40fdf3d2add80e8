// Images: their sources (https, raster data URLs, repository files through the raw view),
// the img element, and bare https image URLs in text.
#include <algorithm>
#include <array>
#include <string>

#include "markdown/entities.h"
#include "markdown/internal.h"

namespace wendrix::markdown {
namespace {

// Decides what an image may point at and writes its markup. A written source goes through
// imageSrc, which keeps https and raster data URLs, turns repository paths into raw-view URLs and
// returns an empty string for what it refuses; imageTag then shows only the escaped alt text. Bare
// URLs in text take another path: bareImage finds where the URL ends, checks extension, bytes and
// authority, and hands the result to imageTag. Its answers are cached in SpanScan, so many
// candidates sharing one end do not rescan the same text.
constexpr std::array<std::string_view, 9> kImageExtensions = {
    ".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg", ".avif", ".bmp", ".ico"};


// True for an empty string too, so callers that need at least one digit check for that themselves.
bool isDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The extension of a path: from its last "." after its last "/", or empty.
std::string_view extensionOf(std::string_view path) {
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::size_t slash = path.rfind('/');
  // A dot in a folder name is not an extension: "v1.2/logo" gives an empty result.
  if (slash != std::string_view::npos && slash > dot) return {};
  return path.substr(dot);
}

bool isImageExtension(std::string_view ext) {
  for (std::string_view e : kImageExtensions)
    if (ext.size() == e.size() && startsWithFold(ext, e)) return true;
  return false;
}

// Bytes from 0x80 up pass, so host names written in UTF-8 are accepted.
bool isHostByte(unsigned char c) {
  static constexpr std::string_view kHostPunct = "-._~!$&'()*+,;=%";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
         kHostPunct.find(static_cast<char>(c)) != std::string_view::npos;
}

bool badURLByte(std::string_view url, std::size_t i) {
  auto c = static_cast<unsigned char>(url[i]);
  if (c < 0x20 || c == 0x7F) return true;
  // A "%" needs two hex digits before the end of url, so "%4" as the last bytes is bad.
  return c == '%' && !(i + 2 < url.size() && isHex(url[i + 1]) && isHex(url[i + 2]));
}

// The part of the URL after "scheme://" up to its path, query or fragment.
std::string_view authorityOf(std::string_view url) {
  std::size_t start = url.find("://") + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  return url.substr(start, end - start);
}

// Host and port of an authority: a non-empty host of host bytes or a bracketed address, and a
// port of digits only.
bool validAuthority(std::string_view auth) {
  // Dropping everything through the last "@" keeps a colon in the user part from being taken for
  // the port's: "a:b@host:80" leaves "host:80".
  std::size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (startsWith(auth, "[")) {
    std::size_t close = auth.find(']');
    // A close at 1 is "[]", an address with nothing in it.
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : auth.substr(1, close - 1))
      if (!isHex(c) && c != ':' && c != '.') return false;
    std::string_view rest = auth.substr(close + 1);
    return rest.empty() || (rest[0] == ':' && isDigits(rest.substr(1)));
  }
  std::size_t colon = auth.rfind(':');
  std::string_view host = auth.substr(0, colon);
  // An empty port passes, as in "host:". With two colons, as in "a:b:80", the host becomes "a:b"
  // and fails below, since ":" is not a host byte.
  if (colon != std::string_view::npos && !isDigits(auth.substr(colon + 1))) return false;
  if (host.empty()) return false;
  for (char c : host)
    if (!isHostByte(static_cast<unsigned char>(c))) return false;
  return true;
}

// The last element of the percent-decoded path of a URL ("." for an empty path, "/" for one
// of slashes only).
std::string pathBase(std::string_view url) {
  std::size_t start = url.find("://") + 3;
  std::size_t path_at = url.find_first_of("/?#", start);
  std::string path;
  if (path_at != std::string_view::npos && url[path_at] == '/') {
    std::size_t end = url.find_first_of("?#", path_at);
    std::string_view raw =
        url.substr(path_at, end == std::string_view::npos ? url.npos : end - path_at);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Decoding comes before the split at "/", so an encoded slash separates too: "/x/a%2Fb.png"
      // gives "b.png". A "%" without two hex digits is copied as it is.
      if (raw[i] == '%' && i + 2 < raw.size() && isHex(raw[i + 1]) && isHex(raw[i + 2])) {
        path += static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
        i += 2;
      } else {
        path += raw[i];
      }
    }
  }
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return path;
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool parsesWithHost(std::string_view url) {
  if (!startsWithFold(url, "https://")) return false;
  for (std::size_t i = 0; i < url.size(); ++i)
    if (badURLByte(url, i)) return false;
  return validAuthority(authorityOf(url));
}

RawBase rawBase(std::string_view base, std::string_view repo) {
  if (BlobBase blob = splitBlobBase(base); blob.found) {
    // 8 is the length of "/-/blob/", which ends the prefix; "/o/r/-/blob/" becomes "/o/r/-/raw/".
    std::string prefix(blob.prefix.substr(0, blob.prefix.size() - 8));
    prefix += "/-/raw/";
    return {std::move(prefix), blob.folder, true};
  }
  if (!repo.empty()) {
    while (!repo.empty() && repo.front() == '/') repo.remove_prefix(1);
    while (!repo.empty() && repo.back() == '/') repo.remove_suffix(1);
    std::string prefix = "/";
    prefix += repo;
    prefix += "/-/raw/";
    return {std::move(prefix), {}, true};
  }
  return {};
}

// An empty result means the source is refused. The order of the tests matters: https and data URLs
// must return before the scheme test, and only what is left is treated as a path.
std::string imageSrc(std::string_view source, const LinkContext& lc) {
  std::string_view t = trimSpace(source);
  if (startsWith(t, "<")) t.remove_prefix(1);
  if (!t.empty() && t.back() == '>') t.remove_suffix(1);
  std::string src;
  src.reserve(t.size());
  for (char c : t) {
    if (c == ' ') {
      src += "%20";
    } else {
      src += c;
    }
  }
  // The length is passed because the set holds a NUL, at which a plain C string would end and lose
  // the bytes after it.
  if (src.empty() ||
      src.find_first_of(std::string_view("\"'<>\\`\0\n\r\t", 11)) != std::string::npos)
    return {};
  // The lowered copy serves only the comparisons; the source returned keeps its case, which
  // matters in paths and base64 data.
  std::string lower = lowerASCII(src);
  if (startsWith(lower, "https://")) return src;
  if (startsWith(lower, "data:image/") && !startsWith(lower, "data:image/svg")) return src;
  // "//host/x" has no scheme but would still lead to another host, and "#x" names a place in the
  // page, not a file.
  if (startsWith(src, "//") || hasScheme(lower) || startsWith(src, "#")) return {};
  if (RawBase raw = rawBase(lc.base, lc.repo); raw.found) {
    std::string path = cleanRepoPath(raw.folder, src);
    if (path.empty()) return {};
    std::vector<std::pair<std::string_view, std::string>> query;
    if (!lc.revision.empty()) query.emplace_back("rev", std::string(lc.revision));
    std::string_view ext = extensionOf(path);
    // The size test keeps longer extensions such as ".svgz" from matching by prefix.
    if (ext.size() == 4 && startsWithFold(ext, ".svg")) query.emplace_back("as", "img");
    std::string url = raw.prefix + path;
    if (!query.empty()) url += "?" + encodeOrdered(query);
    return url;
  }
  // Reached when no raw base was found: base "/help/" with "./a.png" gives "/help/a.png".
  if (!lc.base.empty()) {
    std::string_view rel = src;
    if (startsWith(rel, "./")) rel.remove_prefix(2);
    return std::string(lc.base) + std::string(rel);
  }
  return {};
}

// Gives one to four digits or an empty string: "120px" becomes "120", while "50%" and "12345" give
// nothing. imageTag relies on this to write the value unescaped.
std::string dimension(std::string_view value) {
  std::string_view v = trimSpace(value);
  if (v.size() >= 2 && v.substr(v.size() - 2) == "px") v.remove_suffix(2);
  if (v.empty() || v.size() > 4 || !isDigits(v)) return {};
  return std::string(v);
}

void imageTag(std::string& out, std::string_view source, std::string_view alt,
              std::string_view title, std::string_view width, std::string_view height,
              const LinkContext& lc) {
  std::string src = imageSrc(source, lc);
  if (src.empty()) {
    escapeTo(out, alt);
    return;
  }
  out += "<img class=\"mdimg\" src=\"";
  escapeTo(out, src);
  out += "\" alt=\"";
  escapeTo(out, alt);
  out += '"';
  if (!title.empty()) {
    out += " title=\"";
    escapeTo(out, title);
    out += '"';
  }
  if (std::string w = dimension(width); !w.empty()) out += " width=\"" + w + '"';
  if (std::string h = dimension(height); !h.empty()) out += " height=\"" + h + '"';
  out += " loading=\"lazy\" decoding=\"async\" referrerpolicy=\"no-referrer\">";
}

// Whether [from, end) holds a byte that keeps the URL ending at `end` from parsing. The end
// only moves forward during one rendering and `from` only grows for one end, so every byte is
// looked at once per end.
bool SpanScan::urlBytesBad(std::size_t from, std::size_t end) {
  std::string_view url = text_.substr(0, end);
  if (bad_end_ != end) {
    bad_end_ = end;
    bad_low_ = end;
    bad_at_ = SIZE_MAX;
  }
  // The scan runs backwards, so bad_at_ is the last bad byte before end; any range starting at or
  // before it is bad, and any starting after it is already known to be good.
  if (bad_at_ != SIZE_MAX) return bad_at_ >= from;
  while (bad_low_ > from) {
    --bad_low_;
    if (badURLByte(url, bad_low_)) {
      bad_at_ = bad_low_;
      return true;
    }
  }
  return false;
}

std::size_t SpanScan::nextOf(Cursor& c, std::string_view set, std::size_t p) {
  // The earlier search found nothing between c.from and c.at, so the answer holds for any p in
  // that range. This is true only while each cursor is used with a single set.
  if (c.from != SIZE_MAX && p >= c.from && p <= c.at) return c.at;
  std::size_t at = text_.find_first_of(set, p);
  c = {p, at == std::string_view::npos ? text_.size() : at};
  return c.at;
}

// Writes nothing to out until every check has passed, so on 0 the caller can go on with the "h" as
// plain text.
std::size_t SpanScan::bareImage(std::size_t p, std::size_t e, bool in_link, std::string& out) {
  std::string_view t = text_.substr(0, e);
  if (!startsWithFold(t.substr(p), "https://")) return 0;
  // The cursor searches the whole text and may answer past this span, so e caps it.
  std::size_t end = std::min(nextOf(term_, std::string_view(" \t<>\"'`"), p), e);
  // The stripped end depends on the end alone, since the "/" of "https://" stops it.
  if (strip_end_ != end) {
    strip_end_ = end;
    stripped_ = end;
    while (stripped_ > p &&
           std::string_view(".,;:!?)").find(t[stripped_ - 1]) != std::string_view::npos)
      --stripped_;
  }
  std::size_t stop = stripped_;
  std::size_t part_end = std::min(nextOf(query_, "?#", p), stop);
  if (ext_end_ != part_end) {
    ext_end_ = part_end;
    ext_ok_ = isImageExtension(extensionOf(t.substr(p, part_end - p)));
  }
  if (!ext_ok_) return 0;
  if (urlBytesBad(p, stop)) return 0;
  std::string_view url = t.substr(p, stop - p);
  if (!validAuthority(authorityOf(url))) return 0;
  // Links must not nest, so inside one only the image is written.
  if (in_link) {
    imageTag(out, url, pathBase(url), "", "", "", lc_);
    return stop - p;
  }
  out += "<a href=\"";
  escapeTo(out, url);
  out += "\" rel=\"noopener noreferrer\">";
  imageTag(out, url, pathBase(url), "", "", "", lc_);
  out += "</a>";
  return stop - p;
}

}  // namespace wendrix::markdown
