// Link previews for the outside: "GET /-/card.png" draws the card of a page as PNG (through
// the card cache), "GET /api/v1/oembed" answers the oEmbed question about a page URL. Neither
// needs a sign-in; both answer their errors as plain text. Uses card and the card selection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/fwd.h"

namespace wendrix::server {

class Server;

// Query: locked=1 for the locked card, else path (a page path beginning with "/", without ".."
// or backslash; 404 otherwise) with the page's L and rev.
void cardPNG(Server& s, http::ResponseWriter& w, http::Request& r);
// Query: locked=1 for the locked card, else url (the page URL, absolute or relative; only its
// path, query and fragment count; 404 when it does not parse or has no path).
void oembed(Server& s, http::ResponseWriter& w, http::Request& r);

// A page URL as oEmbed reads it: the decoded path, the raw query and the decoded fragment;
// none when it does not parse as a URL (a control character, a bad escape, a scheme-less
// first segment with a colon).
struct PageURL {
  std::string path, raw_query, fragment;
};
std::optional<PageURL> parsePageURL(std::string_view url);

}  // namespace wendrix::server
