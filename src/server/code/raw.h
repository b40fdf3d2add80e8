// The raw view, GET "/{owner}/{repo}/-/raw/{path...}": one file of a revision byte for byte,
// streamed from git, with headers that keep a browser from running it, a download form
// ("download=1"), SVG as a picture only when asked ("as=img"), and a size limit checked before
// anything is read. Uses the repository guard, gitrepo and the picture sniffing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/fwd.h"

namespace wendrix::server {

class Server;

// The largest file the raw view serves: 50 MiB.
inline constexpr std::int64_t kRawLimit = 52428800;

void raw(Server& s, http::ResponseWriter& w, http::Request& r);

// A revision of the raw view: the name (read by revKey) and the rest of the expression that git
// reads after the name's object id ("~1", "^{}", "^{/text}"); the whole text as the name when
// it holds none of "~", "^" and "@{" after its first character.
struct RawRev {
  std::string name;
  std::string rest;
};
RawRev splitRawRev(std::string_view rev);

// A Content-Disposition value: the kind ("attachment", "inline") with the file name as a bare
// token, a quoted string, or in RFC 2231's extended form with UTF-8 when it holds bytes
// outside ASCII.
std::string contentDisposition(std::string_view kind, std::string_view filename);

}  // namespace wendrix::server
