// A backup server for tests, in the role it plays towards a running wendrix: the client of the
// backup endpoints. It calls them with its Backupserver-Key as bearer token and its own
// X-Backup- protocol headers, connects with an address of its choosing, copies every file of a
// manifest, and pushes restore archives (also slowly, in two parts, to hold an upload open).
// It speaks only to 127.0.0.1. Also the restore archives themselves: gzip-compressed tar made
// from entries or from a copied folder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/fwd.h"
#include "http/headers.h"

namespace wendrix::http {
class Server;
}

namespace wendrix::testing {

// One entry of a test archive.
struct ArchiveEntry {
  enum class Kind { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  std::string content;  // A file's bytes; a link's target.
  Kind kind = Kind::kFile;
  int mode = 0644;
  std::int64_t mtime = 1'700'000'000;  // Unix seconds.
};

// A gzip-compressed tar (pax) archive of the entries, in their order; duplicates kept.
std::string MakeTarGz(const std::vector<ArchiveEntry>& entries);
// The archive of every regular file below dir, named by its path relative to dir ("state/…",
// "data/…" for a folder the double copied into), with its mode and time.
Result<std::string> TarGzOfFolder(const std::string& dir);

class BackupServerDouble {
 public:
  struct Reply {
    int status = 0;
    std::string body;
    http::Headers headers;
    // The body as JSON (null when it is none).
    nlohmann::json JSON() const;
  };

  // base_url: the wendrix installation, "http://127.0.0.1:PORT" (anything else is refused).
  BackupServerDouble(std::string base_url, std::string key);
  ~BackupServerDouble();

  void SetKey(std::string key) { key_ = std::move(key); }
  // What it reports of itself on every request; protocol 0 sends no X-Backup- headers.
  void SetPeer(int protocol, int min_protocol, std::string version);

  Result<Reply> Info() const;
  // POST connect with {"server_url": …, "server_id": …}.
  Result<Reply> Connect(const std::string& server_url, const std::string& server_id) const;
  // POST connect with any body.
  Result<Reply> ConnectRaw(const std::string& body) const;
  Result<Reply> Manifest() const;
  // GET file?path=… (the path escaped as a query value).
  Result<Reply> File(const std::string& logical) const;
  Result<Reply> Restore(const std::string& archive) const;

  // A manifest, then every file it lists into dest/<logical path>, each checked against the
  // manifest (size; the database's digest); the manifest's JSON, or the first mismatch.
  Result<nlohmann::json> CopyAll(const std::string& dest) const;

  // A restore upload held open: the request line, headers and the first bytes go out at once;
  // Finish sends the rest and reads the answer. Dropping it unfinished cuts the upload.
  class Upload {
   public:
    ~Upload();
    Result<Reply> Finish();

   private:
    friend class BackupServerDouble;
    Upload(int fd, std::string rest) : fd_(fd), rest_(std::move(rest)) {}
    int fd_;
    std::string rest_;
  };
  Result<std::unique_ptr<Upload>> BeginRestore(const std::string& archive,
                                               std::size_t first_bytes) const;

 private:
  Result<Reply> call(const std::string& method, const std::string& path_and_query,
                     const std::string& body) const;
  http::Headers ownHeaders() const;

  std::string base_url_;
  std::string key_;
  int protocol_ = 1;
  int min_protocol_ = 1;
  std::string version_ = "double-1";
};

// The same backup server in its other role: the HTTP server that wendrix calls with signed
// requests (status, archives, settings, actions, notices, disconnect). Every request's
// signature is checked against the key it was given (HMAC-SHA256 under the secret derived with
// "wendrix-backup-sign1", over the method, the decoded path with the base path, the timestamp
// within 5 minutes and the body's SHA-256); a request that fails the check is answered 401 and
// recorded as such. A body must come as "application/json", and a request without one must
// name no type; anything else is answered 415. Tests script the answers per "METHOD path" and read
// back every call. It listens on 127.0.0.1 only.
class BackupPeerServer {
 public:
  struct Call {
    std::string method;
    std::string raw_path;  // As sent, below the base path.
    std::string path;      // Decoded, below the base path.
    std::string body;
    std::string content_type;  // The Content-Type header as sent.
    bool signed_ok = false;
    std::string instance;
    std::chrono::steady_clock::time_point at;
    nlohmann::json JSON() const;
  };
  struct Answer {
    int status = 200;
    std::string body;
  };

  // base_path: the path of the base URL it registers ("" or "/backup", say).
  explicit BackupPeerServer(std::string key, std::string base_path = "");
  ~BackupPeerServer();

  // "http://127.0.0.1:PORT" and the base path.
  std::string URL() const;
  // Replaces the answer to "METHOD path" (path below the base path, decoded).
  void Script(const std::string& method_and_path, Answer answer);
  // Every request waits until the server goes or hanging is switched off again: a backup
  // server that never answers, or answers late.
  void Hang(bool hang);
  // The X-Backup- headers of every answer; protocol 0 sends none.
  void SetPeer(int protocol, int min_protocol, std::string version);

  std::vector<Call> Calls() const;
  std::vector<Call> CallsTo(const std::string& method_and_path) const;
  // Waits until count calls to "METHOD path" were made.
  bool WaitCalls(const std::string& method_and_path, std::size_t count,
                 std::chrono::milliseconds limit) const;
  void Clear();

 private:
  void serve(http::ResponseWriter& w, http::Request& r);

  std::string secret_;
  std::string base_path_;
  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Answer> answers_;
  std::vector<Call> calls_;
  bool hang_ = false;
  bool stopping_ = false;
  int protocol_ = 1, min_protocol_ = 1;
  std::string version_ = "double-1";
};

}  // namespace wendrix::testing
