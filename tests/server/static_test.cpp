// The built-in static files under /assets/.
#include "server/core/static.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embedded/embedded.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "site.h"

namespace wendrix::server {
namespace {

using ::testing::HasSubstr;

// Requests built-in files in three ways: through a small router that holds just this route, by
// calling the handler directly with a path value set by hand, and through a whole site. get()
// builds that router on its first call and keeps it until the process ends, while each call gets a
// fresh request and recorder. Expected bodies are read from the embedded files, so editing an
// asset needs no change here, but renaming one listed in a table does.
std::unique_ptr<http::Recorder> get(std::string_view path, http::Headers headers = {}) {
  static const auto* router = [] {
    auto* r = new http::Router();
    EXPECT_TRUE(r->Handle("GET /assets/{file}", asset));
    return r;
  }();
  auto req = http::Request::Make("GET", path, std::move(headers));
  auto w = std::make_unique<http::Recorder>();
  router->ServeHTTP(*w, req);
  return w;
}

TEST(Asset, ContentTypesAndCacheHeaders) {
  struct Case {
    std::string file, type, cache;
  };
  // An empty cache entry expects no Cache-Control value: the scripts and the style sheet are sent
  // with no-cache, so a browser may keep them but must ask again, while the image, the font and
  // its licence text carry no such rule.
  const Case kCases[] = {
      {"style.css", "text/css; charset=utf-8", "no-cache"},
      {"float.js", "text/javascript; charset=utf-8", "no-cache"},
      {"confirm.js", "text/javascript; charset=utf-8", "no-cache"},
      {"tip.js", "text/javascript; charset=utf-8", "no-cache"},
      {"langpick.js", "text/javascript; charset=utf-8", "no-cache"},
      {"logo.svg", "image/svg+xml", ""},
      // The page scripts of the repository, creation and settings pages, each under its own
      // name.
      {"new.js", "text/javascript; charset=utf-8", "no-cache"},
      {"slug.js", "text/javascript; charset=utf-8", "no-cache"},
      {"repo.js", "text/javascript; charset=utf-8", "no-cache"},
      {"tags.js", "text/javascript; charset=utf-8", "no-cache"},
      {"commits.js", "text/javascript; charset=utf-8", "no-cache"},
      {"commit.js", "text/javascript; charset=utf-8", "no-cache"},
      {"commit-mode.js", "text/javascript; charset=utf-8", "no-cache"},
      {"branch.js", "text/javascript; charset=utf-8", "no-cache"},
      {"editor.js", "text/javascript; charset=utf-8", "no-cache"},
      {"transfer.js", "text/javascript; charset=utf-8", "no-cache"},
      {"pipeline.js", "text/javascript; charset=utf-8", "no-cache"},
      {"mr.js", "text/javascript; charset=utf-8", "no-cache"},
      {"suggest.js", "text/javascript; charset=utf-8", "no-cache"},
      {"secrets.js", "text/javascript; charset=utf-8", "no-cache"},
      {"webhook.js", "text/javascript; charset=utf-8", "no-cache"},
      {"hookcopy.js", "text/javascript; charset=utf-8", "no-cache"},
      {"NotoSansCuneiform-Regular.ttf", "font/ttf", ""},
      {"OFL-cuneiform.txt", "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : kCases) {
    auto w = get("/assets/" + c.file);
    EXPECT_EQ(w->Code(), 200) << c.file;
    EXPECT_EQ(w->SentHeaders().Get("Content-Type"), c.type) << c.file;
    EXPECT_EQ(w->SentHeaders().Get("Cache-Control"), c.cache) << c.file;
    EXPECT_FALSE(w->SentHeaders().Has("Last-Modified")) << c.file;
    EXPECT_EQ(w->Body(), *embedded::Open("static/" + c.file)) << c.file;
  }
}

// Every script and style sheet a page template loads is a built-in file.
TEST(Asset, EveryFileATemplateLoadsIsServed) {
  // Counts the references found, so that the check at the end fails if the search stops matching
  // anything and the loops would otherwise pass without a single request.
  int seen = 0;
  for (const std::string& path : embedded::List("templates/")) {
    const std::string_view page = *embedded::Open(path);
    for (std::string_view attr : {"src=\"/assets/", "href=\"/assets/"}) {
      for (std::size_t at = page.find(attr); at != std::string_view::npos;
           at = page.find(attr, at + 1)) {
        // For src="/assets/float.js" the searched text is 13 characters long, so the name starts
        // 13 past the match and runs up to the next double quote. References in single quotes are
        // not found.
        const std::size_t from = at + attr.size();
        const std::string file(page.substr(from, page.find('"', from) - from));
        ++seen;
        EXPECT_EQ(get("/assets/" + file)->Code(), 200) << path << " loads " << file;
      }
    }
  }
  EXPECT_GT(seen, 20);
}

TEST(Asset, MissingAndUnsafeNamesAreNotFound) {
  // The names fail for different reasons: two dots in a row, a file that does not exist, a
  // template that is no static file, a different letter case, and encoded dots and slashes that
  // would lead to another folder once decoded.
  for (const char* path :
       {"/assets/a..b", "/assets/..style.css", "/assets/nothere.css", "/assets/layout.html",
        "/assets/Style.css", "/assets/%2e%2e%2fstatic%2fstyle.css",
        "/assets/..%2Ftemplates%2Flayout.html"}) {
    auto w = get(path);
    EXPECT_EQ(w->Code(), 404) << path;
    EXPECT_EQ(w->Body(), "404 page not found\n") << path;
    EXPECT_FALSE(w->SentHeaders().Has("Cache-Control")) << path;
  }
  // A name with a slash in it never reaches the files.
  auto r = http::Request::Make("GET", "/assets/x");
  // Setting the value by hand skips the router's own matching, so the handler itself has to refuse
  // a slash, and below that an empty name.
  r.SetPathValue("file", "../templates/layout.html");
  http::Recorder w;
  asset(w, r);
  EXPECT_EQ(w.Code(), 404);
  r.SetPathValue("file", "");
  http::Recorder empty;
  asset(empty, r);
  EXPECT_EQ(empty.Code(), 404);
}

TEST(Asset, ByteRangesAndConditions) {
  const std::string_view css = *embedded::Open("static/style.css");
  // Both ends of a byte range are included, so 0-9 means ten bytes; the number after the slash in
  // Content-Range is the size of the whole file.
  auto w = get("/assets/style.css", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(w->Code(), 206);
  EXPECT_EQ(w->Body(), css.substr(0, 10));
  EXPECT_EQ(w->SentHeaders().Get("Content-Range"), "bytes 0-9/" + std::to_string(css.size()));
  EXPECT_EQ(w->SentHeaders().Get("Cache-Control"), "no-cache");

  // Relies on the logo being smaller than a million bytes, so that the range starts beyond its
  // end.
  auto past = get("/assets/logo.svg", {{"Range", "bytes=999999-"}});
  EXPECT_EQ(past->Code(), 416);
}

// Through the whole site: the route is registered, answers before a storage path is chosen,
// and carries the security headers.
TEST(Asset, ThroughTheSite) {
  testing::Site site({.storage = ""});
  auto w = site.Do("GET", "/assets/style.css");
  EXPECT_EQ(w->Code(), 200);
  EXPECT_EQ(w->SentHeaders().Get("Cache-Control"), "no-cache");
  EXPECT_THAT(w->SentHeaders().Get("Content-Security-Policy"), HasSubstr("style-src 'self'"));
  EXPECT_EQ(site.Do("GET", "/assets/a..b")->Code(), 404);
  // The path is known but only for reading, so the answer is 405 and not 404.
  EXPECT_EQ(site.Do("POST", "/assets/style.css")->Code(), 405);
}

}  // namespace
}  // namespace wendrix::server
