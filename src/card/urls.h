// Link previews: the three URLs every card carries (its page, its picture and its oEmbed
// document), the two fixed cards with them, and the line range of a file link. Pure functions
// of the configured base URL and the page's address; the web server supplies both. Uses http
// (query values).
#pragma once

#include <string>
#include <string_view>

#include "card/card.h"

namespace wendrix::http {
class Values;
}

namespace wendrix::card {

// The one way a path becomes a public URL: the base URL without its trailing "/" characters,
// then the path with one "/" in front (an empty path is "/"). The request's host is never used.
std::string absURL(std::string_view base_url, std::string_view path);

// The card picture of a page: "/-/card.png" with the page's path and, when given, its line
// selector (the query's L, else a fragment that ParseLines accepts) and revision (rev).
std::string imageFor(std::string_view base_url, std::string_view path, std::string_view raw_query,
                     std::string_view fragment);
// The page's oEmbed document: "/api/v1/oembed?url=" and the page URL, escaped.
std::string oembedFor(std::string_view base_url, std::string_view page_url);

struct URLs {
  std::string Page, Image, OEmbed;
};
// The URLs of the card of a page whose normalised path is path: the page URL keeps the raw
// query as it came.
URLs urlsFor(std::string_view base_url, std::string_view path, std::string_view raw_query,
             std::string_view fragment);

// The site card of a page, and the locked card, whose URLs are the same for every page.
Render siteRender(std::string_view base_url, std::string_view path, std::string_view raw_query);
Render lockedRender(std::string_view base_url);

// The line range of a file link: the fragment's when ParseLines accepts it, else that of the
// query's first L value, else none.
LineRange lineBounds(const http::Values& values, std::string_view fragment);

}  // namespace wendrix::card
