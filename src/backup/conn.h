// Backup connections: the backup servers bound to this installation, each by a
// Backupserver-Key that is shown once and kept only as its hash and the signing secret derived
// from it. They live in "backup.json" in the state directory, not in the database, so that a
// restored backup never rolls them back; "instance_id" beside it names this installation. The
// Manager is the only reader and writer of both files. Uses base and http (headers).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/instant.h"
#include "backup/protocol.h"
#include "base/error.h"

namespace wendrix::backup {

// The errors callers tell apart (compare with err.Is).
extern const Error ErrTooMany;  // "te veel backup servers"
extern const Error ErrUnknown;  // "onbekende backup server"

inline constexpr std::size_t kMaxConns = 16;
inline constexpr std::string_view kKeyPrefix = "wxbk_";

// One connection, one object of "backup.json" (keys in the order of the fields).
struct Conn {
  std::string ID;          // 12 lower-case hexadecimal characters; never changes.
  std::string Name;        // CleanName'd, never empty.
  std::string KeyHash;     // HashKey of the current key.
  std::string SignSecret;  // SigningSecret of the current key.
  std::string KeyHint;     // The key's first 11 characters.
  Instant CreatedAt;       // When the current key was made.
  std::string CreatedBy;   // Who made it.
  std::string ServerURL;   // The backup server's base URL, no trailing "/"; "" while waiting.
  std::string ServerID;    // The backup server's own identifier as it reported it at connect.
  Instant ConnectedAt;     // The last successful connect.
  Instant LastSeen;        // The last key-guarded request, to within a minute.
  int PeerProtocol = 0;    // 0: the backup server never reported.
  int PeerMinProtocol = 0;
  std::string PeerVersion;

  bool HasKey() const { return !KeyHash.empty(); }
  bool Connected() const { return !KeyHash.empty() && !ServerURL.empty(); }
  // The verdict on the backup server's protocol against this build's (protocol.h): "" while
  // waiting or before the backup server reported.
  std::string_view Compat() const;
  bool Incompatible() const;
  // Compat against another build's versions.
  std::string_view CompatWith(int protocol, int min_protocol) const;
};

// What a backup server sends to connect.
struct ConnectRequest {
  std::string ServerURL;  // Written out again after the check.
  std::string ServerID;   // Trimmed.
};
// The connect call's body: one JSON object whose "server_url" must be an absolute http or
// https URL with a host and without a user name or password, and whose "server_id" is any
// text; other keys are ignored. Fails with "ongeldige JSON" or "server_url moet een
// http(s)-adres zijn", the texts the endpoint answers 400 with.
Result<ConnectRequest> ParseConnect(std::string_view body);

// The SHA-256 of the key, in hexadecimal.
std::string HashKey(std::string_view key);
// The secret both sides derive from the key to sign requests to the backup server.
std::string SigningSecret(std::string_view key);
// White space runs become one blank, none around; at most 60 characters.
std::string CleanName(std::string_view name);

// The keeper of "backup.json" and "instance_id" in Dir. Every operation reads the file afresh;
// one lock serialises each read-modify-write of this process.
class Manager {
 public:
  explicit Manager(std::string dir) : Dir(std::move(dir)) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string Dir;
  // The clock of every time stored; tests set their own.
  std::function<Instant()> Now = NowInstant;

  Result<std::vector<Conn>> List();
  // Not found also when the list cannot be read.
  std::optional<Conn> Get(std::string_view id);

  // The new key (returned here once and kept nowhere) and the connection.
  struct NewKey {
    std::string Key;
    backup::Conn Connection;
  };
  Result<NewKey> Add(std::string_view name, std::string_view by);
  // A new key for the connection, which waits again until its backup server connects with it.
  Result<NewKey> RotateKey(std::string_view id, std::string_view by);
  Result<Conn> Rename(std::string_view id, std::string_view name);
  Status Remove(std::string_view id);
  // The connection the presented key belongs to (blanks around the key ignored).
  std::optional<Conn> Check(std::string_view key);
  // Records the backup server's address (trimmed, trailing "/" removed) and identifier.
  Result<Conn> Connect(std::string_view id, std::string_view server_url,
                       std::string_view server_id);
  // Records a key-guarded request: writes LastSeen when the stored one is a minute old or
  // more. Failures are ignored.
  void Seen(std::string_view id);
  // Stores what the backup server reported when it differs from what is stored. Failures are
  // ignored.
  void SetPeer(std::string_view id, const Peer& peer);
  // This installation's identifier, made on first use.
  Result<std::string> InstanceID();

  // The key check of the backup endpoints in one step: the connection of the presented key,
  // with the contact recorded (Seen) and the protocol headers of the request stored (SetPeer,
  // also when absent), read again afterwards. None for a key that matches no connection: the
  // caller counts it as a failed attempt.
  std::optional<Conn> Admit(std::string_view key, const http::Headers& headers);

 private:
  Result<std::vector<Conn>> load();
  Status save(const std::vector<Conn>& conns);
  Result<Conn> update(std::string_view id, const std::function<Status(Conn&)>& change);

  std::mutex mu_;
};

}  // namespace wendrix::backup
