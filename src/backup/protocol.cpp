/*
 * Exchanges protocol versions with a backup server through headers, judges whether the two sides
 * fit, and signs outgoing requests. A peer's headers become a Peer, whose numbers CompatVerdict
 * weighs against a build's own; CompatErrorText words the result. Sign builds the timestamp and
 * path, and Signature hashes them with the method and body.
 */
#include "backup/protocol.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/crypto.h"
#include "base/strings.h"
#include "http/client.h"
#include "http/headers.h"

namespace wendrix::backup {

// Written by the build (cmake/Revision.cmake): the commit the sources were built from, or "".
extern const char kSourceRevision[];

std::string VersionOf(std::string_view revision) {
  if (revision.size() < 12) return "dev";
  return std::string(revision.substr(0, 12));
}

std::string Version() { return VersionOf(kSourceRevision); }

Peer PeerFromHeader(const http::Headers& headers, bool* reported) {
  Peer p;
  if (reported) *reported = false;
  std::string protocol = headers.Get("X-Backup-Protocol");
  if (protocol.empty()) return p;
  // An unreadable number still counts as reported and reads as 1.
  p.Protocol = atoiMin1(protocol);
  std::string min = headers.Get("X-Backup-Min-Protocol");
  p.MinProtocol = min.empty() ? 1 : atoiMin1(min);
  p.Version = CleanVersion(headers.Get("X-Backup-Version"));
  if (reported) *reported = true;
  return p;
}

std::string CleanVersion(std::string_view text) {
  std::string out;
  for (char c : base::TrimView(text)) {
    if (out.size() == 40) break;
    // Spaces inside the text and bytes outside ASCII go too, whether char is signed or not: "1.2
    // beta" becomes "1.2beta". The limit of 40 counts kept characters only.
    if (c < '!' || c > '~' || c == '"' || c == '<' || c == '>') continue;
    out.push_back(c);
  }
  return out;
}

void SetOwnHeaders(http::Headers& headers) {
  headers.Set("X-Wendrix-Protocol", std::to_string(Protocol));
  headers.Set("X-Wendrix-Min-Protocol", std::to_string(MinProtocol));
  headers.Set("X-Wendrix-Version", Version());
}

std::string_view CompatVerdict(int peer_protocol, int peer_min, int protocol, int min_protocol) {
  if (peer_protocol == 0) return kCompatNone;
  // Tested first, so when each side finds the other too old the backup server is the one to
  // update. A peer at protocol 3 with minimum 2 passes this test against a build at 1 with minimum
  // 1, then gives kWendrixTooOld.
  if (peer_protocol < min_protocol) return kBackupTooOld;
  if (protocol < (peer_min == 0 ? 1 : peer_min)) return kWendrixTooOld;
  return kCompatOK;
}

std::string_view CompatErrorText(std::string_view verdict) {
  if (verdict == kWendrixTooOld) return "Wendrix te oud voor deze backup server; update Wendrix";
  if (verdict == kBackupTooOld)
    return "backup server te oud voor deze Wendrix; update de backup server";
  return "";
}

std::string Signature(std::string_view secret, std::string_view method, std::string_view path,
                      std::string_view timestamp, std::string_view body) {
  std::string message = base::ToUpper(method);
  message += '\n';
  message += path;
  message += '\n';
  message += timestamp;
  message += '\n';
  // The hash ends the message without a line feed; adding one would change every signature.
  message += base::Sha256Hex(body);
  return base::HexEncode(base::HmacSha256(secret, message));
}

namespace {

// The decoded path of an absolute or relative URL; "" when it does not parse.
std::string decodedPath(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return "";
  return parsed->path();
}

}  // namespace

void Sign(http::ClientRequest& req, std::string_view secret, std::string_view instance,
          std::string_view body, base::Time at) {
  // The same text goes into the header and the signature, so both sides hash identical bytes.
  std::string timestamp = std::to_string(base::Unix(at));
  req.headers.Set("X-Wendrix-Instance", std::string(instance));
  req.headers.Set("X-Wendrix-Timestamp", timestamp);
  // Method and URL must be final before this call, and body must be the bytes sent. A path
  // "/a%20b" is signed as "/a b"; a URL that does not parse is signed with an empty path.
  req.headers.Set("X-Wendrix-Signature",
                  Signature(secret, req.method, decodedPath(req.url), timestamp, body));
}

}  // namespace wendrix::backup
