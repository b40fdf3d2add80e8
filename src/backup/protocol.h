// The backup protocol's versions and headers: the version this build speaks and the oldest
// backup server it accepts (both build-time texts a build may override), this build's version
// text, what a backup server reports about itself, and the HMAC signature on the requests this
// system sends to a backup server. Uses base and http (headers, outgoing requests).
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace wendrix::http {
class Headers;
struct ClientRequest;
}  // namespace wendrix::http

// The build-time texts; a build overrides them with a compile definition.
#ifndef WENDRIX_BACKUP_PROTOCOL
#define WENDRIX_BACKUP_PROTOCOL "1"
#endif
#ifndef WENDRIX_BACKUP_MIN_PROTOCOL
#define WENDRIX_BACKUP_MIN_PROTOCOL "1"
#endif

namespace wendrix::backup {

// The text read as a decimal number (blanks around it and one sign allowed); 1 for anything
// else and for numbers below 1.
constexpr int atoiMin1(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r')))
    text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 1;
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 1;
    n = n * 10 + (c - '0');
    if (n > 1'000'000'000) return 1;  // Out of range, like any unreadable number.
  }
  if (negative || n < 1) return 1;
  return static_cast<int>(n);
}

// The protocol version this build speaks, and the oldest backup server protocol it accepts
// (never above its own).
inline constexpr int Protocol = atoiMin1(WENDRIX_BACKUP_PROTOCOL);
inline constexpr int MinProtocol = atoiMin1(WENDRIX_BACKUP_MIN_PROTOCOL) < Protocol
                                       ? atoiMin1(WENDRIX_BACKUP_MIN_PROTOCOL)
                                       : Protocol;

// The first 12 characters of the source revision the build recorded, or "dev" without one.
std::string Version();
// The version text of a build that recorded this revision ("" when none was recorded).
std::string VersionOf(std::string_view revision);

// What a backup server says about itself in its X-Backup- headers.
struct Peer {
  int Protocol = 1;
  int MinProtocol = 1;
  std::string Version;
  bool operator==(const Peer&) const = default;
};

// The peer of a request or answer, and whether it reported at all (X-Backup-Protocol present
// and not empty); a peer that did not report reads as protocol 1, minimum 1, no version.
Peer PeerFromHeader(const http::Headers& headers, bool* reported = nullptr);

// A version text as a peer may report it: trimmed, only the printable ASCII characters other
// than '"', '<' and '>', at most 40 of them.
std::string CleanVersion(std::string_view text);

// Sets X-Wendrix-Protocol, X-Wendrix-Min-Protocol and X-Wendrix-Version, replacing earlier
// values.
void SetOwnHeaders(http::Headers& headers);

// The verdicts of Compat: no verdict yet, and the three outcomes.
inline constexpr std::string_view kCompatNone = "";
inline constexpr std::string_view kCompatOK = "ok";
inline constexpr std::string_view kBackupTooOld = "backup_too_old";
inline constexpr std::string_view kWendrixTooOld = "wendrix_too_old";

// The verdict for a peer reporting peer_protocol and peer_min (0 read as 1) against a build
// speaking protocol and accepting from min_protocol on; peer_protocol 0 means "never
// reported" and gives no verdict. Conn::Compat applies it with this build's versions.
std::string_view CompatVerdict(int peer_protocol, int peer_min, int protocol, int min_protocol);

// The text of the 426 answer for an incompatible verdict; "" for the others.
std::string_view CompatErrorText(std::string_view verdict);

// HMAC-SHA256, keyed with the secret's own bytes (its 64 hexadecimal characters), over four
// lines: the method in upper case, the path, the timestamp text and the SHA-256 of the body in
// hexadecimal; 64 lower-case hexadecimal characters.
std::string Signature(std::string_view secret, std::string_view method, std::string_view path,
                      std::string_view timestamp, std::string_view body);

// Sets X-Wendrix-Instance, X-Wendrix-Timestamp (the signing time in Unix seconds) and
// X-Wendrix-Signature on the request, signing its method and the decoded path of its URL (the
// backup server's own base path included, query left out).
void Sign(http::ClientRequest& req, std::string_view secret, std::string_view instance,
          std::string_view body, base::Time at);

}  // namespace wendrix::backup
