// The raw view.
#include "server/code/raw.h"

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "gitrepo/blobstream.h"
#include "gitrepo/read.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/errors.h"
#include "server/core/image_sniff.h"
#include "server/core/server.h"
#include "server/repo/gitcache.h"
#include "server/repo/repo_guard.h"

namespace wendrix::server {

namespace {

// How much of the file decides its type: git's own binary-detection window. A zero byte after
// it does not make a file binary here, since the headers leave before the rest is read.
constexpr std::size_t kSniffBytes = 8000;

constexpr std::string_view kRawCSP =
    "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; sandbox";

// RFC 2045's token characters.
bool tokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// RFC 2231's attribute characters, written as they are in the extended form.
bool attrChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string lowerExt(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : base::ToLower(name.substr(dot));
}

}  // namespace

std::string contentDisposition(std::string_view kind, std::string_view filename) {
  std::string out(kind);
  bool ascii = true, token = !filename.empty();
  for (unsigned char c : filename) {
    if (c >= 0x80) ascii = false;
    if (!tokenChar(c)) token = false;
  }
  if (!ascii) {
    out += "; filename*=utf-8''";
    for (unsigned char c : filename) {
      if (attrChar(c)) {
        out += static_cast<char>(c);
      } else {
        out += base::Sprintf("%%%02X", static_cast<unsigned>(c));
      }
    }
    return out;
  }
  if (token) return out + "; filename=" + std::string(filename);
  out += "; filename=\"";
  for (char c : filename) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

RawRev splitRawRev(std::string_view rev) {
  // No ref name holds "~", "^" or "@{", so the name ends where the first of them begins.
  std::size_t at = rev.find_first_of("~^");
  at = std::min(at, rev.find("@{"));
  if (at == std::string_view::npos || at == 0) return {std::string(rev), ""};
  return {std::string(rev.substr(0, at)), std::string(rev.substr(at))};
}

void raw(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  auto path = cleanRel(r.PathValue("path"));
  if (!path || path->empty()) return http::NotFound(w, r);
  std::string rev = base::Trim(r.Query().Get("rev"));
  if (rev.empty()) rev = g.repo.DefaultBranch;
  if (rev.starts_with('-')) return http::NotFound(w, r);

  const base::Context& ctx = r.Context();
  const std::string dir = g.dir;
  // A name read as every page reads one (its commit, its branch before its tag, nothing else),
  // then whatever git makes of the rest of the expression after it: parent steps ("main~1",
  // "HEAD^2"), peeling ("v1^{}", "v1^{commit}"), a search ("main^{/fix}"). The rest follows the
  // name's object id, so it never reaches git as an option nor lets another ref stand in.
  const RawRev asked = splitRawRev(rev);
  const RevKey named = revKey(s, ctx, g.repo, asked.name);
  if (named.rev == gitrepo::kNoRef) return http::NotFound(w, r);
  rev = named.rev + asked.rest;
  auto size = gitrepo::BlobSize(ctx, s.Git, dir, rev, *path);
  if (!size) return http::NotFound(w, r);
  if (*size > kRawLimit) return http::WriteError(w, tr(r, "raw.tooBig"), 413);

  const std::string name = path->substr(path->rfind('/') + 1);
  const std::string ext = lowerExt(name);
  const bool download = r.Query().Get("download") == "1";
  const bool asImage = r.Query().Get("as") == "img";
  auto begin = [&](std::string_view head) -> Status {
    const bool binary = head.find('\0') != std::string_view::npos;
    http::Headers& h = w.Header();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Content-Security-Policy", std::string(kRawCSP));
    h.Set("Cache-Control", "private, no-cache");
    if (binary) h.Set("X-Wendrix-Binary", "1");
    std::string picture = rasterImageType(name, head);
    if (download) {
      h.Set("Content-Type", "application/octet-stream");
      h.Set("Content-Disposition", contentDisposition("attachment", name));
    } else if (ext == ".svg" && asImage) {
      h.Set("Content-Type", "image/svg+xml");
    } else if (!picture.empty()) {
      h.Set("Content-Type", picture);
    } else if (!binary) {
      h.Set("Content-Type", "text/plain; charset=utf-8");
    } else {
      h.Set("Content-Type", "application/octet-stream");
      h.Set("Content-Disposition", contentDisposition("inline", name));
    }
    h.Set("Content-Length", std::to_string(*size));
    w.WriteHeader(200);
    return {};
  };
  auto sink = [&](std::string_view chunk) -> Status {
    if (r.Method() == "HEAD") return {};
    return w.Write(chunk);
  };
  auto served = gitrepo::StreamBlob(ctx, s.Git, dir, rev, *path, kSniffBytes, begin, sink);
  if (served) return;
  // Before the headers left nothing was written: git could not read what it had just sized.
  if (!w.HeadersSent()) return http::NotFound(w, r);
  // After them the answer is cut off, so it never looks whole.
  if (!ctx.Done() && s.Log) s.Log->Warn("raw", {base::ErrAttr(served.error()), {"path", r.Path()}});
  w.Abort();
}

}  // namespace wendrix::server
