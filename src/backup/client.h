// The calling side of the backup protocol: signed requests to a connected backup server, the
// records of its answers (status, archives, settings, actions), and the Notifier that tells
// every connected backup server soon after data changed that it should copy again. Calls go to
// the address the backup server registered at connect and follow no redirect. Uses base, http
// (the outgoing client) and the connections (conn.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backup/conn.h"
#include "backup/instant.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace wendrix::http {
class Client;
}

namespace wendrix::backup {

// One archive the backup server keeps.
struct Archive {
  std::string Name;
  Instant CreatedAt;
  std::int64_t Size = 0;
};

struct RemoteStatus {
  std::string Version;
  std::string ServerID;
  Instant LastSync;
  std::string SyncError;
  std::int64_t Syncs = 0;
  std::int64_t Notifies = 0;
  std::int64_t MirrorBytes = 0;
  struct Stats {
    std::int64_t Files = 0, Downloaded = 0, Deleted = 0, Bytes = 0;
  } LastStats;
  std::int64_t Archives = 0;
  Instant LastArchive;
  std::string ArchiveError;
  struct RollbackState {
    std::string State, Archive, Error;
    Instant At;
  } Rollback;
  std::string Interval;
  std::int64_t RetentionDays = 0;
  std::int64_t RateLimitKiB = 0;
};

// One setting of the backup server; its labels and help texts are its own.
struct RemoteField {
  std::string Key, Label, Help, Kind;
  bool Restart = false;
  std::string Value;
};

struct RemoteConfig {
  std::vector<RemoteField> Fields;
  std::string DataDir;
  bool RestartPending = false;
};

// One action the backup server offers; only those flagged Signed ("wendrix") are forwarded.
struct RemoteAction {
  std::string Name, Method, Path, Title;
  bool Signed = false;
  std::vector<std::string> Params;
  std::vector<std::string> Fields;
};

// The records as JSON, with the backup server's own keys (what the administration API passes
// on), and read back from it. Instants are RFC 3339.
nlohmann::ordered_json ToJSON(const Archive& a);
nlohmann::ordered_json ToJSON(const RemoteStatus& s);
nlohmann::ordered_json ToJSON(const RemoteConfig& c);
Result<RemoteStatus> ParseStatus(std::string_view body);
Result<std::vector<Archive>> ParseArchives(std::string_view body);
Result<RemoteConfig> ParseConfig(std::string_view body);
Result<std::vector<RemoteAction>> ParseActions(std::string_view body);

// The answer of a backup server whose status is 300 or more: "backup server: " and its "error"
// text (or the status's reason phrase), carrying the status (Error::Status).
Error RemoteError(int status, std::string_view body);

// The most of an answer's body that is read.
inline constexpr std::int64_t kMaxAnswer = 4 << 20;

// The client every caller of backup servers shares: 15 s for a whole call, no redirect
// followed, answers cut at kMaxAnswer.
std::shared_ptr<const http::Client> NewHTTPClient(
    std::chrono::milliseconds timeout = std::chrono::seconds(15));

class Client {
 public:
  Manager* Mgr = nullptr;                    // The instance id, and the peer's versions.
  std::shared_ptr<const http::Client> HTTP;  // Absent: one of NewHTTPClient per call.
  std::function<base::Time()> Now;           // Absent: the system clock.

  struct Answer {
    int Status = 0;
    std::string Body;
  };
  // One signed call: the method, the path (beginning with "/") after the connection's server
  // URL, and an optional JSON body. Any status is an answer; only failures to send are errors.
  // The peer's version headers are recorded whatever the status.
  Result<Answer> Call(const base::Context& ctx, const Conn& c, std::string_view method,
                      std::string_view path, const nlohmann::json* body = nullptr) const;

  Result<RemoteStatus> Status(const base::Context& ctx, const Conn& c) const;
  Result<std::vector<Archive>> Archives(const base::Context& ctx, const Conn& c) const;
  Result<RemoteConfig> Config(const base::Context& ctx, const Conn& c) const;
  Result<std::vector<RemoteAction>> Actions(const base::Context& ctx, const Conn& c) const;
  wendrix::Status Rollback(const base::Context& ctx, const Conn& c, std::string_view archive) const;
  wendrix::Status Notify(const base::Context& ctx, const Conn& c) const;

 private:
  // Call, then the answer: below 300 its body, else RemoteError.
  Result<std::string> do_(const base::Context& ctx, const Conn& c, std::string_view method,
                          std::string_view path, const nlohmann::json* body) const;
};

// Tells every connected backup server that data changed: changes within Delay make one
// batch, batches never overlap, and one more batch is queued at most while one runs. Each
// notice is tried up to four times, 2, 4, 8 and 16 s apart. Nothing is logged. The loop starts
// with the first Changed and ends with the notifier.
class Notifier {
 public:
  explicit Notifier(Client client) : client_(std::move(client)) {}
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  std::chrono::milliseconds Delay{0};  // 0 or less: 2 s.
  // Waits the pause between two attempts of a notice (2, 4 and 8 s after the first three
  // failures; none after the fourth and last), ending early once stop is asked for; absent: a
  // real wait. Tests record the pauses instead of waiting them.
  std::function<void(std::stop_token stop, std::chrono::milliseconds pause)> Sleep;

  // Never blocks; safe from any task.
  void Changed();

 private:
  void loop(std::stop_token stop);
  void notice(const std::stop_token& stop, const Conn& c) const;

  Client client_;
  std::once_flag started_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool kick_ = false;  // The one-slot signal; guarded by mu_.
  std::jthread loop_;
};

}  // namespace wendrix::backup
