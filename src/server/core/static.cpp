// The static files route.
#include "server/core/static.h"

#include <string>
#include <string_view>

#include "embedded/embedded.h"
#include "http/content.h"
#include "http/request.h"
#include "http/response.h"

namespace wendrix::server {
namespace {

struct TypeOf {
  std::string_view ext, type;
};
constexpr TypeOf kTypes[] = {
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
};

// Compares endings with case, so "logo.svg" gives "image/svg+xml" while "logo.SVG", like any
// ending outside the table, gives "".
std::string_view contentType(std::string_view name) {
  for (const TypeOf& t : kTypes) {
    if (name.ends_with(t.ext)) return t.type;
  }
  return "";
}

}  // namespace

void asset(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.PathValue("file");
  // The name is appended to "static/" as plain text, so it has to be a single path element; ".."
  // is refused anywhere in it, so "a..css" is 404 as well.
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    http::NotFound(w, r);
    return;
  }
  const auto content = embedded::Open("static/" + name);
  if (!content) {
    http::NotFound(w, r);
    return;
  }
  // Set before ServeContent, which writes the answer; fonts, images and text files get no
  // Cache-Control here.
  if (name.ends_with(".css") || name.ends_with(".js")) w.Header().Set("Cache-Control", "no-cache");
  // Built-in files have no modification time, so no Last-Modified is sent.
  http::ServeContent(w, r, contentType(name), *content, base::Time{});
}

}  // namespace wendrix::server
