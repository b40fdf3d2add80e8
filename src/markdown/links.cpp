// Link targets: schemes, repository-relative paths and the escapes of URL parts.
#include <string>

#include "markdown/entities.h"
#include "markdown/internal.h"

namespace wendrix::markdown {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}


// Takes an unsigned char so that bytes above 0x7F shift to an index of 0 to 15. A space (0x20)
// gives "%20".
void percent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// "/" is not in the kept set and would come out as "%2F", so cleanRepoPathFrag splits a path first
// and passes one element at a time.
std::string segmentEscape(std::string_view s) {
  static constexpr std::string_view kKeep = "-._~$&+:=@";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c) || kKeep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      percent(out, c);
    }
  }
  return out;
}

// Percent-decoding of a path ("+" stays); nothing when an escape is malformed.
std::optional<std::string> pathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, while "%4" has
    // size 2 and is malformed.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Lexical cleaning of a rooted path: no empty, "." or ".." elements, never above the root,
// no trailing "/". The result begins with "/".
std::string cleanRooted(std::string_view p) {
  // A stack of views into p: ".." pops the last element and does nothing on an empty stack, which
  // keeps the path at or below the root. "/a/../../b" becomes "/b".
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // "<=" lets the element after the last slash be handled; with no slash left, i becomes size + 1
  // and the loop ends.
  while (i <= p.size()) {
    std::size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view el = p.substr(i, slash - i);
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!el.empty() && el != ".") {
      parts.push_back(el);
    }
    i = slash + 1;
  }
  std::string out;
  for (std::string_view el : parts) {
    out += '/';
    out += el;
  }
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

// A colon counts when no "/", "?" or "#" comes before it: "docs:x" has a scheme, "a/b:c" has none.
bool hasScheme(std::string_view lower) {
  std::size_t colon = lower.find(':');
  if (colon == std::string_view::npos) return false;
  return lower.substr(0, colon).find_first_of("/?#") == std::string_view::npos;
}

// Both parts are views into base. "/o/r/-/blob/docs/" splits into the prefix "/o/r/-/blob/" and
// the folder "docs/".
BlobBase splitBlobBase(std::string_view base) {
  static constexpr std::string_view kBlob = "/-/blob/";
  std::size_t at = base.find(kBlob);
  if (at == std::string_view::npos) return {};
  return {base.substr(0, at + kBlob.size()), base.substr(at + kBlob.size()), true};
}

RepoPath cleanRepoPathFrag(std::string_view folder, std::string_view ref) {
  RepoPath out;
  // The fragment is cut before the query, since a "?" after "#" belongs to the fragment. It keeps
  // its "#" and is not decoded.
  std::size_t hash = ref.find('#');
  if (hash != std::string_view::npos) {
    out.fragment = std::string(ref.substr(hash));
    ref = ref.substr(0, hash);
  }
  ref = ref.substr(0, ref.find('?'));
  // Decoding comes before cleaning, so "%2e%2e" acts as ".." and "%2F" as a separator. With a
  // malformed escape the raw text is used, and its "%" is later written as "%25".
  std::optional<std::string> decoded = pathUnescape(ref);
  std::string path = decoded ? std::move(*decoded) : std::string(ref);
  std::string cleaned;
  if (startsWith(path, "/")) {
    cleaned = cleanRooted(path);
  } else {
    // The folder may already end in "/"; cleanRooted drops the empty element this makes.
    std::string joined = "/";
    joined += folder;
    joined += '/';
    joined += path;
    cleaned = cleanRooted(joined);
  }
  std::string_view rel = std::string_view(cleaned).substr(1);
  std::size_t i = 0;
  // Re-escapes element by element so that the separators stay "/". A path cleaned down to the root
  // leaves out.path empty.
  while (i <= rel.size() && !rel.empty()) {
    std::size_t slash = rel.find('/', i);
    if (slash == std::string_view::npos) slash = rel.size();
    if (i > 0) out.path += '/';
    out.path += segmentEscape(rel.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

std::string cleanRepoPath(std::string_view folder, std::string_view ref) {
  return cleanRepoPathFrag(folder, ref).path;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string encodeOrdered(const std::vector<std::pair<std::string_view, std::string>>& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    // After the first pair out holds at least "=", so testing for emptiness places "&" correctly
    // even when key and value are both empty.
    if (!out.empty()) out += '&';
    out += queryEscape(key);
    out += '=';
    out += queryEscape(value);
  }
  return out;
}

std::string resolveLink(std::string_view url, std::string_view base, std::string_view revision) {
  url = trimSpace(url);
  std::string lower = lowerASCII(url);
  if (startsWith(lower, "https://") || startsWith(lower, "http://")) return std::string(url);
  if (startsWith(lower, "mailto:") || startsWith(url, "#") || startsWith(url, "//"))
    return std::string(url);
  // Schemes other than those passed through above, such as "ftp:", give the inert link "#".
  if (hasScheme(lower)) return "#";
  std::string href;
  if (BlobBase blob = splitBlobBase(base); blob.found) {
    RepoPath rp = cleanRepoPathFrag(blob.folder, url);
    href = std::string(blob.prefix) + rp.path;
    // The query must precede the fragment. With base "/o/r/-/blob/docs/", revision "main" and url
    // "../a.md#top" the result is "/o/r/-/blob/a.md?rev=main#top".
    if (!revision.empty()) href += "?rev=" + queryEscape(revision);
    href += rp.fragment;
    return href;
  }
  if (startsWith(url, "./")) url.remove_prefix(2);
  href = std::string(base);
  href += url;
  if (!revision.empty()) href += "?rev=" + queryEscape(revision);
  // "./javascript:x" must not become a scheme once its "./" is gone (with an empty link
  // base the href is the rest itself).
  if (hasScheme(lowerASCII(href))) return "#";
  return href;
}

}  // namespace wendrix::markdown
