/*
 * Calls a linked backup server over signed HTTP and turns its JSON answers into records.
 * Client::Call signs and sends; do_ turns a status of 300 or higher into an error; the public
 * calls pick the path and pass a body to the matching parser. ToJSON writes archives, status and
 * configuration out under the keys the parsers read. Notifier runs beside this on one background
 * thread: Changed sets a flag, loop gathers signals during a pause, and notice tells each
 * connected server, with retries.
 */
#include "backup/client.h"

#include <nlohmann/json.hpp>

#include "backup/protocol.h"
#include "http/client.h"
#include "http/headers.h"
#include "http/response.h"

namespace wendrix::backup {

namespace {

// Reading a record: a key that is absent or null keeps the field's zero; a value of another
// type fails the whole record, as a decoder of typed records does.
class FieldReader {
 public:
  // Keeps a reference, so the JSON value must outlive the reader.
  explicit FieldReader(const nlohmann::json& obj) : obj_(obj) {}
  // The type of out chooses the check. A type not listed here is read as an integer, so 1.5 or "3"
  // is an error for it.
  template <class T>
  void get(const char* key, T& out) {
    if (!obj_.is_object()) return fail(key);
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return;
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return fail(key);
      out = it->get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) return fail(key);
      out = it->get<bool>();
    } else if constexpr (std::is_same_v<T, Instant>) {
      if (!it->is_string()) return fail(key);
      auto t = ParseInstant(it->get<std::string>());
      if (!t) return fail(key);
      out = *t;
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (!it->is_array()) return fail(key);
      // Items are appended as they are read, so after a failure out may hold the first few;
      // callers drop the record when status() fails.
      for (const auto& v : *it) {
        if (!v.is_string()) return fail(key);
        out.push_back(v.get<std::string>());
      }
    } else {
      if (!it->is_number_integer()) return fail(key);
      out = it->get<T>();
    }
  }
  // Absent and null look alike to a caller that tests is_null(). The static null keeps the
  // returned reference valid after the call.
  const nlohmann::json& sub(const char* key) {
    static const nlohmann::json kNull;
    if (!obj_.is_object()) return kNull;
    auto it = obj_.find(key);
    return it == obj_.end() ? kNull : *it;
  }
  Status status() const { return err_; }

 private:
  // Only the first failure is kept, and later reads go on. That is why callers can read all fields
  // and test status() once at the end.
  void fail(const char* key) {
    if (err_) err_ = Fail(Error(std::string("backup server: onleesbaar veld ") + key));
  }
  const nlohmann::json& obj_;
  Status err_;
};

// Parses without exceptions: broken JSON comes back as a discarded value and is turned into an
// error here.
Result<nlohmann::json> parseAnswer(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail(Error("backup server: onleesbaar antwoord"));
  return doc;
}

Status readArchive(const nlohmann::json& j, Archive& a) {
  if (!j.is_object()) return Fail(Error("backup server: onleesbaar archief"));
  FieldReader r(j);
  r.get("name", a.Name);
  r.get("created_at", a.CreatedAt);
  r.get("size", a.Size);
  return r.status();
}

std::string instantText(Instant t) { return FormatInstant(t); }

}  // namespace

// ordered_json keeps the order of insertion, so the assignments here fix the order of the keys in
// the output.
nlohmann::ordered_json ToJSON(const Archive& a) {
  nlohmann::ordered_json j;
  j["name"] = a.Name;
  j["created_at"] = instantText(a.CreatedAt);
  j["size"] = a.Size;
  return j;
}

nlohmann::ordered_json ToJSON(const RemoteStatus& s) {
  nlohmann::ordered_json j;
  j["version"] = s.Version;
  j["server_id"] = s.ServerID;
  j["last_sync"] = instantText(s.LastSync);
  // Left out when empty, as are the other error texts and the rollback archive. ParseStatus reads
  // an absent key as an empty string, so nothing is lost.
  if (!s.SyncError.empty()) j["sync_error"] = s.SyncError;
  j["syncs"] = s.Syncs;
  j["notifies"] = s.Notifies;
  j["mirror_bytes"] = s.MirrorBytes;
  j["last_stats"] = nlohmann::ordered_json{{"files", s.LastStats.Files},
                                           {"downloaded", s.LastStats.Downloaded},
                                           {"deleted", s.LastStats.Deleted},
                                           {"bytes", s.LastStats.Bytes}};
  j["archives"] = s.Archives;
  j["last_archive"] = instantText(s.LastArchive);
  if (!s.ArchiveError.empty()) j["archive_error"] = s.ArchiveError;
  nlohmann::ordered_json rb;
  rb["state"] = s.Rollback.State;
  if (!s.Rollback.Archive.empty()) rb["archive"] = s.Rollback.Archive;
  if (!s.Rollback.Error.empty()) rb["error"] = s.Rollback.Error;
  rb["at"] = instantText(s.Rollback.At);
  j["rollback"] = std::move(rb);
  j["archive_interval"] = s.Interval;
  j["retention_days"] = s.RetentionDays;
  j["rate_limit_kib"] = s.RateLimitKiB;
  return j;
}

nlohmann::ordered_json ToJSON(const RemoteConfig& c) {
  // Starts as an array so that a configuration without fields is written as [] and not as null.
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const RemoteField& f : c.Fields) {
    fields.push_back(nlohmann::ordered_json{{"key", f.Key},
                                            {"label", f.Label},
                                            {"help", f.Help},
                                            {"kind", f.Kind},
                                            {"restart", f.Restart},
                                            {"value", f.Value}});
  }
  return nlohmann::ordered_json{{"fields", std::move(fields)},
                                {"data_dir", c.DataDir},
                                {"restart_pending", c.RestartPending}};
}

// Reads the flat fields through r and each nested object through its own reader. Absent parts keep
// their defaults; one value of the wrong type fails the whole status.
Result<RemoteStatus> ParseStatus(std::string_view body) {
  nlohmann::json doc = TRY(parseAnswer(body));
  if (!doc.is_object()) return Fail(Error("backup server: onleesbaar antwoord"));
  RemoteStatus s;
  FieldReader r(doc);
  r.get("version", s.Version);
  r.get("server_id", s.ServerID);
  r.get("last_sync", s.LastSync);
  r.get("sync_error", s.SyncError);
  r.get("syncs", s.Syncs);
  r.get("notifies", s.Notifies);
  r.get("mirror_bytes", s.MirrorBytes);
  FieldReader stats(r.sub("last_stats"));
  // A missing or null object is skipped, since get reports an error on anything that is not an
  // object.
  if (!r.sub("last_stats").is_null()) {
    stats.get("files", s.LastStats.Files);
    stats.get("downloaded", s.LastStats.Downloaded);
    stats.get("deleted", s.LastStats.Deleted);
    stats.get("bytes", s.LastStats.Bytes);
    // A nested reader has its own status, which r.status() does not include, so it must be tested
    // here.
    TRY(stats.status());
  }
  r.get("archives", s.Archives);
  r.get("last_archive", s.LastArchive);
  r.get("archive_error", s.ArchiveError);
  if (!r.sub("rollback").is_null()) {
    FieldReader rb(r.sub("rollback"));
    rb.get("state", s.Rollback.State);
    rb.get("archive", s.Rollback.Archive);
    rb.get("error", s.Rollback.Error);
    rb.get("at", s.Rollback.At);
    TRY(rb.status());
  }
  r.get("archive_interval", s.Interval);
  r.get("retention_days", s.RetentionDays);
  r.get("rate_limit_kib", s.RateLimitKiB);
  TRY(r.status());
  return s;
}

Result<std::vector<Archive>> ParseArchives(std::string_view body) {
  nlohmann::json doc = TRY(parseAnswer(body));
  if (!doc.is_object()) return Fail(Error("backup server: onleesbaar antwoord"));
  std::vector<Archive> out;
  // The conditional yields a temporary, and the const reference keeps it alive to the end of the
  // function.
  const nlohmann::json& list = doc.contains("archives") ? doc["archives"] : nlohmann::json();
  if (list.is_null()) return out;
  if (!list.is_array()) return Fail(Error("backup server: onleesbaar veld archives"));
  for (const nlohmann::json& j : list) {
    Archive a;
    // One unreadable archive fails the whole list, so a caller does not get a partial one.
    TRY(readArchive(j, a));
    out.push_back(std::move(a));
  }
  return out;
}

Result<RemoteConfig> ParseConfig(std::string_view body) {
  nlohmann::json doc = TRY(parseAnswer(body));
  if (!doc.is_object()) return Fail(Error("backup server: onleesbaar antwoord"));
  RemoteConfig c;
  FieldReader r(doc);
  r.get("data_dir", c.DataDir);
  r.get("restart_pending", c.RestartPending);
  // Tested before the list, because a missing list returns at once and would skip a later test.
  TRY(r.status());
  const nlohmann::json& fields = r.sub("fields");
  if (fields.is_null()) return c;
  if (!fields.is_array()) return Fail(Error("backup server: onleesbaar veld fields"));
  for (const nlohmann::json& j : fields) {
    // A null entry is refused here, unlike a null list, which reads as empty.
    if (!j.is_object()) return Fail(Error("backup server: onleesbaar veld fields"));
    RemoteField f;
    FieldReader fr(j);
    fr.get("key", f.Key);
    fr.get("label", f.Label);
    fr.get("help", f.Help);
    fr.get("kind", f.Kind);
    fr.get("restart", f.Restart);
    fr.get("value", f.Value);
    TRY(fr.status());
    c.Fields.push_back(std::move(f));
  }
  return c;
}

Result<std::vector<RemoteAction>> ParseActions(std::string_view body) {
  nlohmann::json doc = TRY(parseAnswer(body));
  if (!doc.is_object()) return Fail(Error("backup server: onleesbaar antwoord"));
  std::vector<RemoteAction> out;
  const nlohmann::json& list = doc.contains("actions") ? doc["actions"] : nlohmann::json();
  if (list.is_null()) return out;
  if (!list.is_array()) return Fail(Error("backup server: onleesbaar veld actions"));
  for (const nlohmann::json& j : list) {
    if (!j.is_object()) return Fail(Error("backup server: onleesbaar veld actions"));
    RemoteAction a;
    FieldReader r(j);
    r.get("name", a.Name);
    r.get("method", a.Method);
    r.get("path", a.Path);
    r.get("title", a.Title);
    // The key in the JSON differs from the name of the field it fills.
    r.get("wendrix", a.Signed);
    r.get("params", a.Params);
    r.get("fields", a.Fields);
    TRY(r.status());
    out.push_back(std::move(a));
  }
  return out;
}

// Prefers the server's own "error" text and falls back to the status text. For a 401, a body of
// {"error":"x"} gives "backup server: x"; a body that is not JSON gives "backup server:
// Unauthorized".
Error RemoteError(int status, std::string_view body) {
  std::string msg;
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_object()) {
    auto it = doc.find("error");
    if (it != doc.end() && it->is_string()) msg = it->get<std::string>();
  }
  if (msg.empty()) msg = http::StatusText(status);
  return opError(status, Error("backup server: " + msg));
}

std::shared_ptr<const http::Client> NewHTTPClient(std::chrono::milliseconds timeout) {
  http::ClientOptions opts;
  opts.timeout = timeout;
  // The registered address is the only host a call may reach.
  opts.redirects = http::RedirectPolicy::kNone;
  opts.max_body = kMaxAnswer;
  opts.cut_body = true;
  opts.keep_partial = true;
  return std::make_shared<const http::Client>(std::move(opts));
}

// Returns an answer for any HTTP status; only a missing link or state manager, an instance id that
// cannot be had, or a failed request is an error. Turning statuses into errors is left to do_.
Result<Client::Answer> Client::Call(const base::Context& ctx, const Conn& c,
                                    std::string_view method, std::string_view path,
                                    const nlohmann::json* body) const {
  if (!c.Connected()) return Fail(Errorf("backup server %s is niet gekoppeld", c.Name));
  if (!Mgr) return Fail(Error("geen state-map"));
  std::string instance = TRY(Mgr->InstanceID());
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = c.ServerURL + std::string(path);
  if (body) {
    // Compact output in which invalid UTF-8 is replaced; the default handler would throw on it.
    req.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.headers.Set("Content-Type", "application/json");
  }
  // Signs req.body itself, so the body must be complete by now and must not change afterwards.
  // Now, when set, replaces the clock.
  Sign(req, c.SignSecret, instance, req.body, Now ? Now() : base::Now());
  SetOwnHeaders(req.headers);
  // Without a shared client each call builds its own.
  std::shared_ptr<const http::Client> client = HTTP ? HTTP : NewHTTPClient();
  auto res = TRY(client->Do(ctx, std::move(req)));
  bool reported = false;
  Peer peer = PeerFromHeader(res.headers, &reported);
  // Recorded before do_ looks at the status, so an answer that carries an error updates the peer
  // too.
  if (reported) Mgr->SetPeer(c.ID, peer);
  if (res.body.size() > static_cast<std::size_t>(kMaxAnswer)) res.body.resize(kMaxAnswer);
  return Answer{res.status, std::move(res.body)};
}

Result<std::string> Client::do_(const base::Context& ctx, const Conn& c, std::string_view method,
                                std::string_view path, const nlohmann::json* body) const {
  Answer a = TRY(Call(ctx, c, method, path, body));
  // Redirects are not followed, so a 3xx counts as a failure as well.
  if (a.Status >= 300) return Fail(RemoteError(a.Status, a.Body));
  return std::move(a.Body);
}

Result<RemoteStatus> Client::Status(const base::Context& ctx, const Conn& c) const {
  // TRY returns the call's error at once, so the parser sees only bodies of successful answers.
  return ParseStatus(TRY(do_(ctx, c, "GET", "/api/v1/status", nullptr)));
}
Result<std::vector<Archive>> Client::Archives(const base::Context& ctx, const Conn& c) const {
  return ParseArchives(TRY(do_(ctx, c, "GET", "/api/v1/archives", nullptr)));
}
Result<RemoteConfig> Client::Config(const base::Context& ctx, const Conn& c) const {
  return ParseConfig(TRY(do_(ctx, c, "GET", "/api/v1/admin/config", nullptr)));
}
Result<std::vector<RemoteAction>> Client::Actions(const base::Context& ctx, const Conn& c) const {
  return ParseActions(TRY(do_(ctx, c, "GET", "/api/v1/admin/actions", nullptr)));
}
// The return type is qualified because the member function Status hides the type of that name
// inside Client.
wendrix::Status Client::Rollback(const base::Context& ctx, const Conn& c,
                                 std::string_view archive) const {
  nlohmann::json body{{"archive", archive}};
  TRY(do_(ctx, c, "POST", "/api/v1/rollback", &body));
  return {};
}
wendrix::Status Client::Notify(const base::Context& ctx, const Conn& c) const {
  nlohmann::json body{{"at", FormatInstant(NowInstant())}};
  TRY(do_(ctx, c, "POST", "/api/v1/notify", &body));
  return {};
}

// The thread exists only after a first Changed. The stop request ends the waits and cancels
// running notices; the join must finish before the members go, because loop and its tasks use
// them.
Notifier::~Notifier() {
  if (loop_.joinable()) {
    loop_.request_stop();
    cv_.notify_all();
    loop_.join();
  }
}

// Returns without waiting for any server. The first call starts the thread, and call_once keeps
// simultaneous first calls from starting two.
void Notifier::Changed() {
  std::call_once(started_,
                 [this] { loop_ = std::jthread([this](std::stop_token s) { loop(s); }); });
  {
    // The flag is set under mu_ so that the signal cannot fall between loop's test of kick_ and
    // its going to sleep.
    std::lock_guard lock(mu_);
    kick_ = true;  // A second signal in the slot is the same signal.
  }
  cv_.notify_all();
}

void Notifier::loop(std::stop_token stop) {
  // A Delay of zero or less means two seconds.
  const auto pause = Delay > std::chrono::milliseconds(0) ? Delay : std::chrono::seconds(2);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // Returns false only when a stop is asked for and no signal is waiting. A stop together with
      // a signal passes here and is caught after the pause.
      if (!cv_.wait(lock, stop, [this] { return kick_; })) return;
      kick_ = false;
      // Whatever changes in the pause joins this batch.
      (void)cv_.wait_for(lock, stop, pause, [] { return false; });
      if (stop.stop_requested()) return;
      // Clears signals that came during the pause. With a two-second pause, signals at 0, 0.5 and
      // 1.9 seconds give one batch; one that arrives during sending sets kick_ again and starts
      // the next.
      kick_ = false;
    }
    if (!client_.Mgr) continue;
    // The lock is released by now, so Changed does not block while notices are being sent.
    auto conns = client_.Mgr->List();
    if (!conns) continue;
    std::vector<std::jthread> tasks;
    for (const Conn& c : *conns) {
      if (!c.Connected()) continue;
      // One thread per server, so a slow one does not delay the notice to the others. The token
      // captured is the one of loop: clearing tasks asks each jthread's own token to stop, which
      // must not cut a notice short.
      tasks.emplace_back([this, stop, c] { notice(stop, c); });
    }
    // Joined here: batches never overlap.
    tasks.clear();
  }
}

// Makes up to four attempts of at most ten seconds each, with pauses between them. After the last
// failure the notice is dropped without a report.
void Notifier::notice(const std::stop_token& stop, const Conn& c) const {
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (stop.stop_requested()) return;
    {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
      // Cancels the running request as soon as a stop is asked for, so the destructor need not
      // wait out the ten seconds. If the stop came first, the callback runs at once.
      std::stop_callback onStop(stop, cancel);
      if (client_.Notify(ctx, c)) return;
    }
    // The last failure ends the notice at once: a pause after it would only hold up the
    // batch, and with it every later notice.
    if (attempt + 1 == kAttempts) return;
    // The pause doubles: 2000 << 0, 1 and 2 give 2, 4 and 8 seconds, 14 in all.
    const std::chrono::milliseconds pause(2000 << attempt);
    if (Sleep) {
      Sleep(stop, pause);
    } else {
      // Nothing signals this local variable; the wait ends when the pause is over or a stop is
      // asked for, which a plain sleep would not notice.
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      (void)cv.wait_for(lock, stop, pause, [] { return false; });
    }
  }
}

}  // namespace wendrix::backup
