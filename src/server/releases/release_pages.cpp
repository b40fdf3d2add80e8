// The releases page, its slash alias and the download of release files.
#include "server/releases/release_pages.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "http/content.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/image_sniff.h"
#include "server/core/server.h"
#include "server/core/stored_files.h"
#include "server/core/view.h"
#include "server/releases/release_access.h"
#include "server/repo/repo_guard.h"
#include "store/releases.h"
#include "store/store.h"
#include "tmpl/value.h"

namespace wendrix::server {

namespace {

// The releases page of a repository as stored (never the request's own spelling).
std::string releasesURL(const store::Repo& repo) {
  // For owner "acme" and repository "tools" this gives "/acme/tools/-/releases". It has no slash
  // at the end, since releaseValue adds its own before the tag.
  return "/" + repo.OwnerPath + "/" + repo.Name + "/-/releases";
}

// One release as the page shows it. A release-only viewer gets no commit id at all, not even
// in the model.
tmpl::Value releaseValue(const store::Release& rel, const std::string& base, bool release_only) {
  // Tag and file name are each escaped before being joined, so the slashes between the parts stay
  // separators.
  const std::string at = base + "/" + http::PathEscape(rel.Tag);
  tmpl::List assets;
  for (const store::ReleaseAsset& a : rel.Assets) {
    const std::string url = at + "/assets/" + http::PathEscape(a.Name);
    assets.push_back(tmpl::Value(tmpl::Map{
        {"Name", a.Name},
        {"Size", a.Size},
        {"URL", url},
        {"DeleteURL", url + "/delete"},
    }));
  }
  return tmpl::Value(tmpl::Map{
      {"Tag", rel.Tag},
      {"Name", rel.Name.empty() ? rel.Tag : rel.Name},
      {"Commit", release_only ? std::string() : rel.CommitSHA},
      {"Body", rel.Body},
      {"DeleteURL", at + "/delete"},
      {"Assets", tmpl::Value(std::move(assets))},
  });
}

// Extensions are written in lower case with their dot, because typeByName lowers the name and
// compares exactly; an entry such as "ZIP" would not match. The views point at string literals, so
// they stay valid.
struct typeByExt {
  std::string_view ext;
  std::string_view type;
};

// Release files are mostly archives and packages; pictures come from rasterTypes.
constexpr std::array<typeByExt, 26> kAssetTypes = {{
    {".7z", "application/x-7z-compressed"},
    {".bz2", "application/x-bzip2"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".deb", "application/vnd.debian.binary-package"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".iso", "application/x-iso9660-image"},
    {".jar", "application/java-archive"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".rpm", "application/x-rpm"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tgz", "application/gzip"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".xml", "text/xml; charset=utf-8"},
    {".xz", "application/x-xz"},
    {".yaml", "application/yaml"},
    {".zip", "application/zip"},
    {".zst", "application/zstd"},
}};

// Bytes that never occur in text.
bool binaryByte(unsigned char c) {
  // Leaves out tab, line feed, form feed, carriage return and escape (0x1B), which text may hold.
  // Bytes from 0x80 up pass as well, so UTF-8 counts as text. The parameter must be unsigned for
  // these comparisons to hold.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Known signatures come before the byte scan, since the head of a PDF can be wholly printable and
// would otherwise pass for text. Empty content has no binary byte and so ends as text/plain.
std::string sniffType(std::string_view head) {
  if (std::string picture = pictureType(head); !picture.empty()) return picture;
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("\x1F\x8B\x08")) return "application/gzip";
  if (head.starts_with("PK\x03\x04")) return "application/zip";
  if (std::any_of(head.begin(), head.end(), [](char c) { return binaryByte(c); })) {
    return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// The first bytes of the content, which decide its type when the name does not.
std::string headOf(const http::ContentSource& content) {
  std::string head(512, '\0');
  auto n = content.ReadAt(0, head.data(), head.size());
  // Cut to what was really read, or the padding zeros of a short file would make it look binary. A
  // failed read gives an empty head, which sniffType takes for text.
  head.resize(n ? *n : 0);
  return head;
}

// The type the name's extension gives, or "".
std::string typeByName(std::string_view name) {
  const std::string lower = base::ToLower(name);
  // Only the part from the last dot counts: "App.TAR.GZ" is lowered, gives ".gz" and is served as
  // application/gzip. A name without a dot gives no type here and is left to its content.
  const std::size_t dot = lower.rfind('.');
  if (dot == std::string::npos) return "";
  // This view points into the lowered copy and must not outlive it, which is why the results are
  // returned as strings.
  const std::string_view ext = std::string_view(lower).substr(dot);
  for (const typeByExt& t : kAssetTypes) {
    if (t.ext == ext) return std::string(t.type);
  }
  const auto& pictures = rasterTypes();
  if (auto it = pictures.find(ext); it != pictures.end()) return it->second;
  return "";
}

}  // namespace

// Takes a head that was already read. sendReleaseAsset makes the same choice in two steps of its
// own, so a change to the order belongs in both places.
std::string assetType(std::string_view name, std::string_view head) {
  std::string type = typeByName(name);
  return type.empty() ? sniffType(head) : type;
}

void releases(Server& srv, http::ResponseWriter& w, http::Request& r) {
  releaseGuard g = guardReleases(srv, w, r);
  // Nothing is written here after a refusal; the answer is left to guardReleases.
  if (!g.OK) return;
  View v = repoView(srv, w, r, g.Repo, g.Role, "title.releases");
  v.Page = "releases";
  v.Set("Wide", true);
  // Worked out once for the page and handed to releaseValue, which then leaves the commit empty in
  // each row.
  const bool only = releaseOnly(g.Role, g.Repo);
  // The page never fails on the list: a failed read shows no releases.
  auto list = store::ListReleases(*srv.Store, r.Context(), g.Repo.ID);
  if (!list && srv.Log)
    srv.Log->Error("request", {base::ErrAttr(list.error()), {"path", r.Path()}});
  tmpl::List rows;
  const std::string base = releasesURL(g.Repo);
  for (const store::Release& rel : list.value_or(std::vector<store::Release>{})) {
    rows.push_back(releaseValue(rel, base, only));
  }
  v.Set("Releases", tmpl::Value(std::move(rows)));
  srv.render(w, "releases", std::move(v));
}

void releasesSlash(Server& srv, http::ResponseWriter& w, http::Request& r) {
  releaseGuard g = guardReleases(srv, w, r);
  if (!g.OK) return;
  // The redirect comes after the guard, so a refused viewer does not learn the stored spelling of
  // the path.
  http::Redirect(w, r, releasesURL(g.Repo), 303);
}

void releaseAsset(Server& srv, http::ResponseWriter& w, http::Request& r) {
  releaseGuard g = guardReleases(srv, w, r);
  if (!g.OK) return;
  auto rel = store::ReleaseByTag(*srv.Store, r.Context(), g.Repo.ID, r.PathValue("tag"));
  // A failed lookup is answered like an unknown tag, with a plain 404.
  if (!rel) return http::NotFound(w, r);
  const std::string name = r.PathValue("name");
  // The requested name is only compared with the names in the release's rows. The path that gets
  // opened comes from the matching row, so no part of the address becomes a file path.
  auto asset = std::find_if(rel->Assets.begin(), rel->Assets.end(),
                            [&](const store::ReleaseAsset& a) { return a.Name == name; });
  if (asset == rel->Assets.end()) return http::NotFound(w, r);
  sendReleaseAsset(srv, w, r, *rel, *asset);
}

// Builds the header in one pass over the bytes. The name a"b.txt gives filename="ab.txt"; a name
// with an accented letter keeps its bytes there and gets the percent-encoded form added.
std::string assetDisposition(std::string_view name) {
  std::string plain;
  bool ascii = true;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) ascii = false;
    // A double quote would end the quoted value early, and a line break would end the header
    // itself.
    if (c == '"' || u < 0x20 || u == 0x7f) continue;
    plain.push_back(c);
  }
  std::string out = "attachment; filename=\"" + plain + "\"";
  // Clients that read the extended form see the name itself rather than its bytes as Latin-1.
  if (!ascii) out += "; filename*=UTF-8''" + http::PathEscape(plain);
  return out;
}

void sendReleaseAsset(Server& srv, http::ResponseWriter& w, http::Request& r,
                      const store::Release& rel, const store::ReleaseAsset& asset) {
  auto file = openStoredFile(srv, releasesFolder(srv), asset.StoragePath,
                             {"asset", base::Arg(std::to_string(rel.ID) + "/" + asset.Name)});
  if (!file) return http::NotFound(w, r);
  base::Time modified{};
  // Takes over the open file and fills in its modification time, which ServeContent needs for
  // conditional requests.
  auto content = http::FileContentOf(std::move(*file), &modified);
  if (!content) return http::NotFound(w, r);
  // Set only after the last 404 exit, so an error page is not itself sent as an attachment.
  w.Header().Set("Content-Disposition", assetDisposition(asset.Name));
  // Uploaded files are served from the site's own origin: the browser takes the given type.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  std::string type = typeByName(asset.Name);
  // The content is read for its type only when the name gave none, which spares the extra read for
  // files with a known extension.
  if (type.empty()) type = sniffType(headOf(**content));
  http::ServeContent(w, r, type, **content, modified);
}

}  // namespace wendrix::server
