/*
 * Plays both ends of a backup protocol over loopback connections. BackupServerDouble is the
 * calling end: its plain requests go through call, which adds the key and protocol headers, while
 * BeginRestore writes HTTP by hand on a raw socket so that a test can pause in the middle of a
 * body. BackupPeerServer is the answering end: serve checks the signature, records the call and
 * picks an answer from a table that tests can rewrite, with one mutex between the server's threads
 * and the test. The archive builders produce the restore bodies in memory.
 */
#include "support/backup_double.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/context.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "http/client.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "support/testutil.h"

namespace wendrix::testing {

namespace {

// The write callback for libarchive; data is the output string given to archive_write_open.
// Returning len reports that the whole block was taken, while a smaller number would count as a
// partial write.
la_ssize_t appendTo(archive*, void* data, const void* buf, size_t len) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buf), len);
  return static_cast<la_ssize_t>(len);
}

// "http://127.0.0.1:PORT[/path]": the port and the path; refuses every other host.
Result<std::pair<int, std::string>> loopback(const std::string& url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return Fail(Error("backup double: alleen 127.0.0.1: " + url));
  std::string rest = url.substr(kPrefix.size());
  std::size_t slash = rest.find('/');
  std::string port = rest.substr(0, slash);
  // stoi alone would accept "80x" as 80, so anything but digits is refused first.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
    return Fail(Error("backup double: geen poort in " + url));
  return std::make_pair(std::stoi(port), slash == std::string::npos ? "" : rest.substr(slash));
}

Status sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would end the test process. send may take just part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::SysError("send", "", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads a whole HTTP/1.1 answer from a connection the server closes after it.
Result<BackupServerDouble::Reply> readReply(int fd) {
  std::string raw;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 60 seconds apply to each wait for more data, not to the answer as a whole.
    int ready = ::poll(&p, 1, 60'000);
    if (ready == 0) return Fail(Error("backup double: geen antwoord binnen 60 s"));
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A server that answers without reading the whole upload may reset the connection when it
      // closes. What arrived before the reset is then taken as the answer.
      if (errno == ECONNRESET && !raw.empty()) break;
      return Fail(base::SysError("recv", "", errno));
    }
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || !raw.starts_with("HTTP/1.")) {
    return Fail(Error("backup double: onleesbaar antwoord: " + raw.substr(0, 200)));
  }
  BackupServerDouble::Reply reply;
  std::vector<std::string> lines = base::Split(raw.substr(0, end), "\r\n");
  // "HTTP/1.1 " is 9 characters, so for "HTTP/1.1 200 OK" the three characters from position 9 are
  // "200".
  reply.status = std::atoi(lines[0].substr(9, 3).c_str());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    reply.headers.Add(lines[i].substr(0, colon), base::Trim(lines[i].substr(colon + 1)));
  }
  std::string body = raw.substr(end + 4);
  if (base::EqualFold(reply.headers.Get("Transfer-Encoding"), "chunked")) {
    std::string plain;
    std::size_t pos = 0;
    // Chunk sizes are hexadecimal. For "5\r\nhello\r\n0\r\n\r\n" the first line ends at 1, the
    // text starts at 3, and pos moves to 1 + 2 + 5 + 2 = 10, where size 0 ends the loop. A body
    // cut off before the next size line also ends it, keeping what was collected.
    for (;;) {
      std::size_t eol = body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      std::size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
      if (size == 0) break;
      plain += body.substr(eol + 2, size);
      pos = eol + 2 + size + 2;
    }
    body = std::move(plain);
  }
  reply.body = std::move(body);
  return reply;
}

}  // namespace

std::string MakeTarGz(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  // Without this libarchive may pad the last block with zero bytes; 1 makes the output end where
  // the gzip stream ends.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, appendTo, nullptr);
  for (const ArchiveEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    archive_entry_set_mtime(entry, e.mtime, 0);
    switch (e.kind) {
      case ArchiveEntry::Kind::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        // A tar header carries the size and is written ahead of the data, so the size has to be
        // known here.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Kind::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Kind::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        // A hard link has a target name and no bytes of its own, so its size is 0 and the data
        // step below skips it.
        archive_entry_set_size(entry, 0);
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == ArchiveEntry::Kind::kFile && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end-of-archive blocks and flushes the gzip filter into out, so out is
  // complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

Result<std::string> TarGzOfFolder(const std::string& dir) {
  std::vector<ArchiveEntry> entries;
  std::error_code ec;
  // The error_code forms report failures through ec instead of throwing. An error ends the loop
  // and is turned into a failure after it, so a half-read folder does not pass for a whole one.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file follows links, so the second test is what keeps out a symlink to a file.
    // Directories get no entry of their own.
    if (!it->is_regular_file() || it->is_symlink()) continue;
    struct stat st;
    // A file that vanished since it was listed is skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    ArchiveEntry e;
    e.name = std::filesystem::relative(it->path(), dir).string();
    e.content = TRY(base::ReadFile(it->path().string()));
    // Keeps the permission bits and drops the file type and the setuid, setgid and sticky bits.
    e.mode = static_cast<int>(st.st_mode & 0777);
    e.mtime = st.st_mtim.tv_sec;
    entries.push_back(std::move(e));
  }
  if (ec) return Fail(Error("backup double: " + dir + ": " + ec.message()));
  // Directory iteration has no fixed order; sorting by name gives the same entry order for the
  // same folder.
  std::sort(entries.begin(), entries.end(),
            [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.name < b.name; });
  return MakeTarGz(entries);
}

nlohmann::json BackupServerDouble::Reply::JSON() const {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  return doc.is_discarded() ? nlohmann::json() : doc;
}

BackupServerDouble::BackupServerDouble(std::string base_url, std::string key)
    : base_url_(std::move(base_url)), key_(std::move(key)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

BackupServerDouble::~BackupServerDouble() = default;

void BackupServerDouble::SetPeer(int protocol, int min_protocol, std::string version) {
  protocol_ = protocol;
  min_protocol_ = min_protocol;
  version_ = std::move(version);
}

http::Headers BackupServerDouble::ownHeaders() const {
  http::Headers h;
  // An empty key leaves the header out altogether, so a test can also call without credentials.
  if (!key_.empty()) h.Set("Authorization", "Bearer " + key_);
  if (protocol_ > 0) {
    h.Set("X-Backup-Protocol", std::to_string(protocol_));
    h.Set("X-Backup-Min-Protocol", std::to_string(min_protocol_));
    h.Set("X-Backup-Version", version_);
  }
  return h;
}

Result<BackupServerDouble::Reply> BackupServerDouble::call(const std::string& method,
                                                           const std::string& path_and_query,
                                                           const std::string& body) const {
  // The constructor cannot return an error, so a foreign address is refused here, before anything
  // is sent.
  TRY(loopback(base_url_));
  http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(60);
  // Redirects are not followed, so a test sees the 3xx answer itself.
  opts.redirects = http::RedirectPolicy::kNone;
  opts.max_body = -1;
  http::Client client(opts);
  http::ClientRequest req;
  req.method = method;
  req.url = base_url_ + path_and_query;
  req.headers = ownHeaders();
  req.body = body;
  auto res = TRY(client.Do(base::Context::Background(), std::move(req)));
  // Any HTTP status comes back as a Reply; callers must check status themselves, as CopyAll does.
  return Reply{res.status, std::move(res.body), std::move(res.headers)};
}

Result<BackupServerDouble::Reply> BackupServerDouble::Info() const {
  return call("GET", "/api/v1/backup/info", "");
}

Result<BackupServerDouble::Reply> BackupServerDouble::Connect(const std::string& server_url,
                                                              const std::string& server_id) const {
  nlohmann::json body{{"server_url", server_url}, {"server_id", server_id}};
  return ConnectRaw(body.dump());
}

Result<BackupServerDouble::Reply> BackupServerDouble::ConnectRaw(const std::string& body) const {
  return call("POST", "/api/v1/backup/connect", body);
}

Result<BackupServerDouble::Reply> BackupServerDouble::Manifest() const {
  return call("GET", "/api/v1/backup/manifest", "");
}

Result<BackupServerDouble::Reply> BackupServerDouble::File(const std::string& logical) const {
  // Escaping keeps a space, "&" or "#" in the name inside the one query value.
  return call("GET", "/api/v1/backup/file?path=" + http::QueryEscape(logical), "");
}

Result<BackupServerDouble::Reply> BackupServerDouble::Restore(const std::string& archive) const {
  return call("POST", "/api/v1/backup/restore", archive);
}

// Stops at the first failure. Files copied before it stay in dest, while the failing one is not
// written, because its checks come before the write.
Result<nlohmann::json> BackupServerDouble::CopyAll(const std::string& dest) const {
  Reply manifest = TRY(Manifest());
  if (manifest.status != 200)
    return Fail(Errorf("manifest: status %d: %s", manifest.status, manifest.body));
  nlohmann::json doc = manifest.JSON();
  // is_object goes first because indexing an array by name throws. In an object without "files"
  // the lookup adds a null, which then fails is_array.
  if (!doc.is_object() || !doc["files"].is_array())
    return Fail(Error("manifest: geen lijst files: " + manifest.body));
  for (const auto& f : doc["files"]) {
    const std::string path = f["path"].get<std::string>();
    Reply file = TRY(File(path));
    if (file.status != 200) return Fail(Errorf("%s: status %d: %s", path, file.status, file.body));
    if (static_cast<std::int64_t>(file.body.size()) != f["size"].get<std::int64_t>())
      return Fail(Errorf("%s: %d bytes, de manifest zegt %d", path,
                         static_cast<long long>(file.body.size()), f["size"].get<std::int64_t>()));
    // The digest is compared just for entries that carry one; the size check above covers every
    // entry.
    if (f.contains("sha256") && base::Sha256Hex(file.body) != f["sha256"].get<std::string>())
      return Fail(Errorf("%s: andere sha256 dan de manifest", path));
    std::string target = base::JoinPath(dest, path);
    TRY(base::MakeDirs(base::DirName(target), 0755));
    TRY(base::WriteFileAtomic(target, file.body, static_cast<mode_t>(f["mode"].get<int>())));
  }
  return doc;
}

BackupServerDouble::Upload::~Upload() {
  if (fd_ >= 0) ::close(fd_);
}

// Call it once: it closes the socket. If sending fails, fd_ is still set and the destructor closes
// it.
Result<BackupServerDouble::Reply> BackupServerDouble::Upload::Finish() {
  TRY(sendAll(fd_, rest_));
  ::shutdown(fd_, SHUT_WR);
  // The result is kept without TRY so that the socket is closed even when reading fails.
  auto reply = readReply(fd_);
  ::close(fd_);
  fd_ = -1;
  return reply;
}

Result<std::unique_ptr<BackupServerDouble::Upload>> BackupServerDouble::BeginRestore(
    const std::string& archive, std::size_t first_bytes) const {
  auto [port, base_path] = TRY(loopback(base_url_));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(base::SysError("socket", "", errno));
  // Upload owns the socket from here on, so each early return below closes it. The min keeps
  // substr in range: with first_bytes beyond the archive's size, rest_ is empty and Finish has
  // nothing more to send.
  std::unique_ptr<Upload> up(new Upload(fd, archive.substr(std::min(first_bytes, archive.size()))));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Fail(base::SysError("connect", base_url_, errno));
  std::string head = "POST " + base_path + "/api/v1/backup/restore HTTP/1.1\r\n";
  head += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  head += "Content-Type: application/gzip\r\n";
  // Announces the full archive although a part follows now. With 1000 bytes and first_bytes 100,
  // the server is told 1000, gets 100 and waits until Finish sends the other 900.
  head += "Content-Length: " + std::to_string(archive.size()) + "\r\n";
  // readReply reads until the server closes the connection, so this header is what ends the
  // answer.
  head += "Connection: close\r\n";
  const http::Headers own = ownHeaders();
  for (const auto& [name, value] : own.Entries()) head += name + ": " + value + "\r\n";
  head += "\r\n";
  TRY(sendAll(fd, head));
  TRY(sendAll(fd, std::string_view(archive).substr(0, std::min(first_bytes, archive.size()))));
  return up;
}

}  // namespace wendrix::testing

namespace wendrix::testing {

namespace {

// The default answers of a backup server at rest.
std::map<std::string, BackupPeerServer::Answer> defaultAnswers() {
  // Keys are matched exactly against the method and the decoded path, so an archive named "a/b" is
  // deleted under ".../archives/a/b" even if its slash was sent escaped. Some values are awkward
  // ones for a reader: a label with angle brackets, an action marked false, an action path that is
  // a full URL.
  return {
      {"GET /api/v1/status",
       {200,
        R"({"version":"double-1","server_id":"srv-double","last_sync":"2026-12-01T10:00:00Z",)"
        R"("syncs":12,"notifies":34,"mirror_bytes":5242880,)"
        R"("last_stats":{"files":7,"downloaded":3,"deleted":1,"bytes":2048},"archives":2,)"
        R"("last_archive":"2026-12-01T09:00:00Z","rollback":{"state":"","at":"0001-01-01T00:00:00Z"},)"
        R"("archive_interval":"24h","retention_days":30,"rate_limit_kib":0})"}},
      {"GET /api/v1/archives",
       {200, R"({"archives":[{"name":"a/b","created_at":"2026-11-30T08:00:00Z","size":1048576},)"
             R"({"name":"nightly-1","created_at":"2026-12-01T09:00:00Z","size":3145728}]})"}},
      {"GET /api/v1/admin/config",
       {200,
        R"({"fields":[{"key":"archive_interval","label":"Archive <interval>","help":"How often",)"
        R"("kind":"text","restart":false,"value":"24h"}],"data_dir":"/srv/backup",)"
        R"("restart_pending":false})"}},
      {"GET /api/v1/admin/actions",
       {200,
        R"({"actions":[)"
        R"({"name":"sync","method":"POST","path":"/api/v1/sync","wendrix":true},)"
        R"({"name":"archive","method":"POST","path":"/api/v1/archive","wendrix":true},)"
        R"({"name":"prune","method":"POST","path":"/api/v1/prune","wendrix":true},)"
        R"({"name":"config.update","method":"POST","path":"/api/v1/admin/config","wendrix":true},)"
        R"({"name":"archive.delete","method":"DELETE","path":"/api/v1/archives/{name}","wendrix":true,"params":["name"]},)"
        R"({"name":"rollback","method":"POST","path":"/api/v1/rollback","wendrix":true},)"
        R"({"name":"wipe","method":"POST","path":"/api/v1/wipe","wendrix":false},)"
        R"({"name":"elsewhere","method":"POST","path":"http://127.0.0.1:1/x","wendrix":true}]})"}},
      {"POST /api/v1/notify", {200, "{}"}},
      {"POST /api/v1/admin/disconnect", {200, "{}"}},
      {"POST /api/v1/sync", {200, R"({"ok":true})"}},
      {"POST /api/v1/archive", {200, R"({"ok":true})"}},
      {"POST /api/v1/prune", {200, R"({"ok":true})"}},
      {"POST /api/v1/admin/config", {200, R"({"ok":true})"}},
      {"DELETE /api/v1/archives/a/b", {200, R"({"deleted":"a/b"})"}},
      {"POST /api/v1/rollback", {202, R"({"state":"started"})"}},
  };
}

std::string hexOf(std::string_view raw) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would give a negative index. The high half comes
  // first, so byte 0xAF becomes "af".
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

nlohmann::json BackupPeerServer::Call::JSON() const {
  // Text that is not JSON gives a discarded value here, not the null that Reply::JSON returns;
  // test it with is_discarded().
  return nlohmann::json::parse(body, nullptr, false);
}

BackupPeerServer::BackupPeerServer(std::string key, std::string base_path)
    : secret_(base::Sha256Hex("wendrix-backup-sign1" + key)),
      base_path_(std::move(base_path)),
      answers_(defaultAnswers()) {
  // The handler captures this, so listening starts in the constructor's body, when every member is
  // already initialised.
  auto listening = http::Server::Listen(
      "127.0.0.1:0", [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
  if (!listening) throw std::runtime_error("backup peer: " + listening.error().Text());
  server_ = std::move(*listening);
  server_->Start();
}

BackupPeerServer::~BackupPeerServer() {
  {
    // Set under the lock so that a held request cannot test the condition, miss the notify and
    // then sleep on.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Held requests were woken just before, so they can leave within this second. The shutdown is
  // explicit because mu_ and cv_ are declared after server_ and would be destroyed before it.
  server_->Shutdown(std::chrono::seconds(1));
}

std::string BackupPeerServer::URL() const {
  return "http://127.0.0.1:" + std::to_string(server_->Port()) + base_path_;
}

void BackupPeerServer::Script(const std::string& method_and_path, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[method_and_path] = std::move(answer);
}

void BackupPeerServer::Hang(bool hang) {
  {
    std::lock_guard lock(mu_);
    hang_ = hang;
  }
  // Wakes the held requests; they test hang_ again and go on when it is now false.
  cv_.notify_all();
}

void BackupPeerServer::SetPeer(int protocol, int min_protocol, std::string version) {
  std::lock_guard lock(mu_);
  protocol_ = protocol;
  min_protocol_ = min_protocol;
  version_ = std::move(version);
}

std::vector<BackupPeerServer::Call> BackupPeerServer::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<BackupPeerServer::Call> BackupPeerServer::CallsTo(
    const std::string& method_and_path) const {
  std::vector<Call> out;
  // Calls() returns a copy, so moving elements out of it leaves the recorded list intact.
  for (Call& c : Calls()) {
    if (c.method + " " + c.path == method_and_path) out.push_back(std::move(c));
  }
  return out;
}

bool BackupPeerServer::WaitCalls(const std::string& method_and_path, std::size_t count,
                                 std::chrono::milliseconds limit) const {
  // Counts every matching call since construction or the last Clear, not just those made after the
  // wait began.
  return WaitFor([&] { return CallsTo(method_and_path).size() >= count; }, limit);
}

void BackupPeerServer::Clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void BackupPeerServer::serve(http::ResponseWriter& w, http::Request& r) {
  Call call;
  call.method = r.Method();
  call.at = std::chrono::steady_clock::now();
  call.instance = r.Header().Get("X-Wendrix-Instance");
  call.content_type = r.Header().Get("Content-Type");
  auto body = r.Body().ReadAll();
  call.body = body ? *body : "";
  // The signature covers the decoded path as the caller sent it, base path included.
  const std::string full = r.Path();
  // With base path "/backup", "/backup/api/v1/sync" is recorded and looked up as "/api/v1/sync". A
  // path outside the base is kept whole.
  call.path = full.starts_with(base_path_) ? full.substr(base_path_.size()) : full;
  const std::string raw = r.RawPath();
  call.raw_path = raw.starts_with(base_path_) ? raw.substr(base_path_.size()) : raw;
  const std::string ts = r.Header().Get("X-Wendrix-Timestamp");
  // Text that is no number becomes 0, which lies far outside the time window below.
  long long sent = std::atoll(ts.c_str());
  long long now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The timestamp goes in as the text received, not as the parsed number, so the bytes match what
  // the caller signed.
  const std::string message =
      call.method + "\n" + full + "\n" + ts + "\n" + base::Sha256Hex(call.body);
  const std::string want = hexOf(base::HmacSha256(secret_, message));
  // The window reaches both ways: with now at 1300, a timestamp of 1000 or 1600 passes and 999
  // fails.
  call.signed_ok = !call.instance.empty() && !ts.empty() && std::llabs(now - sent) <= 300 &&
                   r.Header().Get("X-Wendrix-Signature") == want;
  Answer answer{404, R"({"error":"no such call"})"};
  bool hang = false;
  int protocol = 0, min_protocol = 0;
  std::string version;
  {
    std::lock_guard lock(mu_);
    // Recorded before any holding, so WaitCalls also sees a request that is still waiting for its
    // answer.
    calls_.push_back(call);
    hang = hang_;
    protocol = protocol_;
    min_protocol = min_protocol_;
    version = version_;
    // The answer is copied now, so a Script call made while this request is held affects later
    // requests only.
    auto it = answers_.find(call.method + " " + call.path);
    if (it != answers_.end()) answer = it->second;
  }
  cv_.notify_all();
  if (hang) {
    // Held until the server goes, or answered once hanging is switched off.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopping_ || !hang_; });
    // The server is going away, so the handler leaves without writing an answer.
    if (stopping_) return;
  }
  // Replaces even a scripted answer, so a test cannot get its 200 for a request whose signature
  // failed.
  if (!call.signed_ok) answer = Answer{401, R"({"error":"bad signature"})"};
  // Bodies are JSON and say so, as a backup server that refuses other types demands; a
  // request without a body names no type.
  std::string media =
      base::ToLower(base::Trim(call.content_type.substr(0, call.content_type.find(';'))));
  // Parameters and case are ignored: "Application/JSON; charset=utf-8" is reduced to
  // "application/json". This check runs last, so a request that is both badly signed and wrongly
  // typed gets 415, while its record still says signed_ok false.
  if (call.body.empty() ? !call.content_type.empty() : media != "application/json")
    answer = Answer{415, R"({"error":"unsupported content type"})"};
  // These headers also go on the 401, 404 and 415 answers.
  if (protocol > 0) {
    w.Header().Set("X-Backup-Protocol", std::to_string(protocol));
    w.Header().Set("X-Backup-Min-Protocol", std::to_string(min_protocol));
    w.Header().Set("X-Backup-Version", version);
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(answer.status);
  if (!answer.body.empty()) (void)w.Write(answer.body);
}

}  // namespace wendrix::testing
