// The CGI bridge to git's http-backend. The request body is pumped into the child from a second
// thread while this one reads the child's output and error streams with poll, so neither side
// can stall on a full pipe; pack data passes through in pieces and is never held whole. Few
// backends of each service run at once (the pool SSH uses too); a request that finds no room
// answers 503, and so does one whose backend a waiter took while its body still trickled in; a
// fetch whose client takes its answer slowest may lose its backend the same way, its answer cut.
// A push that has its whole input runs to its end whatever its client does, so that what it
// lands is always recorded and handed on.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/files.h"
#include "base/netip.h"
#include "base/slots.h"
#include "base/strings.h"
#include "gitrepo/backends.h"
#include "http/request.h"
#include "http/response.h"
#include "server/git/git_http.h"

namespace wendrix::server {

const Error ErrNoBackend("no room for another git backend");

namespace {

constexpr std::size_t kChunk = 64 * 1024;           // One read of the body or the child's output.
constexpr std::size_t kMaxHeaderBlock = 64 * 1024;  // git's header block is a few lines.
constexpr std::size_t kMaxStderr = 64 * 1024;       // Enough for any message of git's.
constexpr int kPipeSize = 1 << 20;                  // Fewer wake-ups while a pack streams.
// How long a request waits for a backend of its service to come free before it gets 503.
constexpr std::chrono::seconds kSlotWait{10};
// How long a push runs on once it has its whole input, with or without its client: as long as
// the maintenance of one repository may take.
constexpr std::chrono::minutes kPushLimit{30};
// How often the bridge looks whether a push has its whole input, to start its time limit.
constexpr int kPushLookMs = 1000;

// The client's network: the key of its share of the backends.
std::string clientKey(const http::Request& r, const base::ClientGrouping& groups) {
  auto split = base::SplitHostPort(r.RemoteAddr());
  return groups.Key(split ? split->host : r.RemoteAddr());
}

// git's exec path ("git --exec-path"), asked once per git program; empty when git cannot say.
// Starting git-http-backend from there saves the "git" wrapper process on every request.
std::string execPath(const std::string& git) {
  static std::mutex mu;
  static std::map<std::string, std::string> known;
  std::lock_guard lock(mu);
  auto it = known.find(git);
  if (it != known.end()) return it->second;
  base::Command cmd;
  cmd.argv = {git, "--exec-path"};
  cmd.timeout = std::chrono::seconds(10);
  auto out = base::Run(base::Context::Background(), cmd);
  std::string dir = out && out->ok() ? base::Trim(out->out) : "";
  if (!dir.empty() && !base::Exists(dir + "/git-http-backend")) dir.clear();
  known[git] = dir;
  return dir;
}

// "content-type" gives "Content-Type": each dash-separated word capitalised.
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// The decimal number a Status value begins with ("404 Not Found" gives 404); none without one.
std::optional<int> leadingStatus(std::string_view value) {
  int code = 0;
  std::size_t digits = 0;
  while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') {
    if (digits == 4) return std::nullopt;  // No status has five digits.
    code = code * 10 + (value[digits] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return code;
}

// Copies the request body into the child's standard input until the body ends, the body
// fails or the child stops reading, telling the backend's lease how its input comes; the caller
// closes the pipe afterwards. whole runs once the body is known to be complete: with a declared
// length as its last bytes come, before they reach the child, so the child cannot have acted on
// its whole input before; a chunked body at its end, right after.
void pumpBody(http::RequestBody& body, std::int64_t length, int fd, base::Slots::Lease& lease,
              const std::function<void()>& whole) {
  std::string buf(kChunk, '\0');
  bool told = false;
  for (;;) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n) return;
    if (*n == 0) {
      if (!told) whole();
      return;
    }
    lease.Progress(*n);
    if (!told && length >= 0 && body.BytesRead() == length) {
      told = true;
      whole();
    }
    std::size_t off = 0;
    while (off < *n) {
      ssize_t wrote = ::write(fd, buf.data() + off, *n - off);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return;  // The child is gone or closed its input.
      }
      off += static_cast<std::size_t>(wrote);
    }
  }
}

// Reads what is there on fd (poll said it is readable); 0 at its end, -1 on failure.
ssize_t readSome(int fd, char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// The CGI header block of the child, line by line: the status and the headers to send.
class HeaderBlock {
 public:
  // Takes more output; returns true once the empty line was seen, with what follows it in
  // rest. A block longer than kMaxHeaderBlock is an error.
  Result<bool> Feed(std::string_view data, std::string& rest) {
    buf_.append(data);
    for (;;) {
      std::size_t nl = buf_.find('\n', scanned_);
      if (nl == std::string::npos) break;
      std::string_view line(buf_.data() + scanned_, nl - scanned_);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      scanned_ = nl + 1;
      if (line.empty()) {
        rest = buf_.substr(scanned_);
        return true;
      }
      take(line);
    }
    if (buf_.size() > kMaxHeaderBlock) return Fail(Error("header block too long"));
    return false;
  }

  int status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  void take(std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // Not a header line; ignored.
    std::string_view name = base::TrimView(line.substr(0, colon));
    std::string_view value = base::TrimView(line.substr(colon + 1));
    if (base::EqualFold(name, "Status")) {
      if (auto code = leadingStatus(value)) status_ = *code;
      return;
    }
    headers_.emplace_back(canonicalHeader(name), std::string(value));
  }

  std::string buf_;
  std::size_t scanned_ = 0;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
};

base::Env cgiEnv(http::Request& r, const std::string& project_root, const std::string& path_info,
                 const base::Env& extra) {
  base::Env env = base::Env::FromProcess();
  env.Set("GIT_PROJECT_ROOT", project_root);
  env.Set("GIT_HTTP_EXPORT_ALL", "1");
  env.Set("PATH_INFO", path_info);
  env.Set("REQUEST_METHOD", r.Method());
  env.Set("QUERY_STRING", r.RawQuery());
  env.Set("CONTENT_TYPE", r.Header().Get("Content-Type"));
  env.Set("REMOTE_ADDR", r.RemoteAddr());
  // Only what this request says reaches git: nothing of the kind is inherited.
  env.Unset("CONTENT_LENGTH");
  env.Unset("HTTP_CONTENT_ENCODING");
  if (r.ContentLength() >= 0 && r.Header().Has("Content-Length"))
    env.Set("CONTENT_LENGTH", std::to_string(r.ContentLength()));
  if (std::string enc = gzipContentEncoding(r.Header().Get("Content-Encoding")); !enc.empty())
    env.Set("HTTP_CONTENT_ENCODING", enc);
  for (const std::string& entry : extra.Entries()) {
    std::size_t eq = entry.find('=');
    env.Set(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
  }
  return env;
}

// What may end a request's backend before it ends by itself: a waiter that takes the backend
// away (its process, and its answer once that began), and the end of the request (the client
// went away, the server gave up on it), unless the backend is a push that has its whole input.
class Ending {
 public:
  // A waiter took the backend: the pool gives a push up only before it has its whole input.
  void Cut() {
    std::lock_guard lock(mu_);
    cut_ = true;
    if (proc_) proc_->Kill();
    if (answer_) answer_->Abort();
  }
  bool WasCut() {
    std::lock_guard lock(mu_);
    return cut_;
  }
  void RequestEnded() {
    std::lock_guard lock(mu_);
    request_ended_ = true;
    if (!whole_ && proc_) proc_->Kill();
  }
  // The push has its whole input: from now on only its own time limit ends it. A request that
  // ended before has killed it already.
  void Whole() {
    std::lock_guard lock(mu_);
    if (!request_ended_) whole_ = true;
  }
  bool IsWhole() {
    std::lock_guard lock(mu_);
    return whole_;
  }
  // The answer began: a cut from now on cuts it off. False when the backend was cut already.
  bool Answering(http::ResponseWriter* w) {
    std::lock_guard lock(mu_);
    answer_ = w;
    return !cut_;
  }
  // Only while proc runs and is not yet reaped: a later kill could reach a reused process id.
  void Watch(base::Process* proc) {
    std::lock_guard lock(mu_);
    proc_ = proc;
    if (proc_ && (cut_ || (request_ended_ && !whole_))) proc_->Kill();
  }
  // The handler is about to return: nothing of the request may be reached any more.
  void Forget() {
    std::lock_guard lock(mu_);
    proc_ = nullptr;
    answer_ = nullptr;
  }

 private:
  std::mutex mu_;
  bool cut_ = false;
  bool request_ended_ = false;
  bool whole_ = false;
  base::Process* proc_ = nullptr;
  http::ResponseWriter* answer_ = nullptr;
};

class EndingScope {
 public:
  EndingScope(Ending& e, base::Process& proc) : e_(e) { e_.Watch(&proc); }
  ~EndingScope() { End(); }
  void End() { e_.Forget(); }

 private:
  Ending& e_;
};

Error backendError(std::string_view what, const std::string& stderr_text) {
  return Error("git http-backend: " + std::string(what) + " (" + base::Trim(stderr_text) + ")");
}

}  // namespace

std::string gzipContentEncoding(std::string_view value) {
  std::string_view first = base::TrimView(value);
  first = base::TrimView(first.substr(0, first.find(',')));
  std::string lower = base::ToLower(first);
  return lower == "gzip" || lower == "x-gzip" ? lower : "";
}

Status ServeSmartHTTP(http::ResponseWriter& w, http::Request& r, std::string_view git,
                      const std::string& project_root, const std::string& path_info,
                      const base::Env& extra, const base::ClientGrouping& groups,
                      std::string_view user, std::size_t user_limit) {
  const base::Context& ctx = r.Context();
  bool receive =
      path_info.ends_with("/git-receive-pack") || r.Query().Get("service") == "git-receive-pack";
  const char* service = receive ? "git http-backend: push" : "git http-backend: fetch";
  auto refuse = [&] {
    w.Header().Set("Retry-After", "10");
    http::WriteError(w, "Service Unavailable", 503);
    return Fail(Wrap(service, ErrNoBackend));
  };
  // The backend a waiter may take away while the body trickles in, or while its client holds
  // the answer up: its process is killed, and its answer cut off once it began.
  auto ending = std::make_shared<Ending>();
  const std::string key = clientKey(r, groups);
  auto slot = gitrepo::Backends(receive ? gitrepo::Backend::kReceive : gitrepo::Backend::kUpload)
                  .Acquire(ctx, kSlotWait, {key, user, user_limit, [ending] { ending->Cut(); }});
  if (!slot) return refuse();
  // What the backend does once its input is complete: it works for its client from then on,
  // and a push runs to its end.
  auto whole = [&slot, &ending, receive] {
    slot->Settled();
    if (receive) ending->Whole();
  };
  // A request without a body has all its input.
  if (r.ContentLength() == 0) whole();

  base::Command cmd;
  std::string program = git.empty() ? std::string("git") : std::string(git);
  cmd.env = cgiEnv(r, project_root, path_info, extra);
  if (std::string dir = execPath(program); !dir.empty()) {
    cmd.argv = {dir + "/git-http-backend"};
    // What the wrapper would do: git's own folders first on PATH, so the services it starts
    // are this git's.
    std::string path = dir;
    if (std::size_t slash = program.rfind('/'); slash != std::string::npos)
      path += ":" + program.substr(0, slash);
    if (auto inherited = cmd.env->Get("PATH"); inherited && !inherited->empty())
      path += ":" + *inherited;
    cmd.env->Set("PATH", path);
  } else {
    cmd.argv = {program, "http-backend"};
  }
  // If the server dies, git gets SIGTERM, with which it takes the receive-pack or
  // upload-pack it started along: a push whose client saw a failure never lands later.
  cmd.death_signal = SIGTERM;
  // Not bound to the request's context: its end is weighed below (Ending::RequestEnded).
  auto started = [&]() -> Result<base::Process> {
    TRY(ctx.Err());
    return base::Process::Start(base::Context::Background(), cmd, {});
  }();
  if (!started) {
    http::WriteError(w, "Internal Server Error", 500);
    return Fail(Wrap("git http-backend", started.error()));
  }
  base::Process& proc = *started;
  // Declared after proc, so that nothing reaches it once it is gone.
  EndingScope watched(*ending, proc);
  // The end of the request kills the backend, unless it is a push with its whole input.
  std::stop_callback request_ended(ctx.Token(), [ending] { ending->RequestEnded(); });
  ::fcntl(proc.stdout_fd(), F_SETPIPE_SZ, kPipeSize);  // A smaller pipe only costs speed.

  // Declared after proc, so it is joined before proc goes away.
  std::jthread pump;
  if (r.ContentLength() != 0) {
    ::fcntl(proc.stdin_fd(), F_SETPIPE_SZ, kPipeSize);
    const std::int64_t length = r.Header().Has("Content-Length") ? r.ContentLength() : -1;
    pump = std::jthread([&r, &proc, &slot, &whole, length] {
      pumpBody(r.Body(), length, proc.stdin_fd(), *slot, whole);
      proc.CloseStdin();
    });
  } else {
    proc.CloseStdin();
  }

  HeaderBlock head;
  bool in_body = false;
  bool relaying = true;          // The client still takes the answer.
  bool stopped = false;          // The bridge gave up on the child, which is to be killed.
  std::optional<Error> failure;  // The first thing that went wrong, for the caller's log.
  std::optional<base::Context::Clock::time_point> push_deadline;
  std::string err_text;
  std::string buf(kChunk, '\0');
  int out_fd = proc.stdout_fd();
  int err_fd = proc.stderr_fd();
  while (out_fd >= 0 || err_fd >= 0) {
    int wait_ms = -1;
    if (receive) {
      const auto now = base::Context::Clock::now();
      if (!push_deadline && ending->IsWhole()) push_deadline = now + kPushLimit;
      if (push_deadline && now >= *push_deadline) {
        failure = Error("git http-backend: the push ran past its time limit");
        stopped = true;
        break;
      }
      wait_ms =
          push_deadline
              ? static_cast<int>(std::min<std::int64_t>(
                    std::chrono::ceil<std::chrono::milliseconds>(*push_deadline - now).count(),
                    kPushLookMs))
              : kPushLookMs;
    }
    pollfd fds[2];
    nfds_t n = 0;
    int i_out = -1, i_err = -1;
    if (out_fd >= 0) i_out = static_cast<int>(n), fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) i_err = static_cast<int>(n), fds[n++] = {err_fd, POLLIN, 0};
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = Error("git http-backend: poll failed");
      stopped = true;
      break;
    }
    if (ready == 0) continue;
    if (i_err >= 0 && fds[i_err].revents != 0) {
      ssize_t got = readSome(err_fd, buf.data(), buf.size());
      if (got <= 0) {
        err_fd = -1;
      } else if (err_text.size() < kMaxStderr) {
        err_text.append(buf.data(),
                        std::min(static_cast<std::size_t>(got), kMaxStderr - err_text.size()));
      }
    }
    if (i_out < 0 || fds[i_out].revents == 0) continue;
    ssize_t got = readSome(out_fd, buf.data(), buf.size());
    if (got <= 0) {
      out_fd = -1;
      continue;
    }
    // A push whose client went away runs on: its output goes nowhere.
    if (!relaying) continue;
    std::string_view data(buf.data(), static_cast<std::size_t>(got));
    std::string rest;
    if (!in_body) {
      auto done = head.Feed(data, rest);
      if (!done) {
        failure = done.error();
        stopped = true;
        break;
      }
      if (!*done) continue;
      if (!ending->Answering(&w)) {
        stopped = true;  // A waiter took the backend before its answer began.
        break;
      }
      in_body = true;
      for (const auto& [name, value] : head.headers()) w.Header().Add(name, value);
      w.WriteHeader(head.status());
      data = rest;
    }
    // A push never tells how its client reads: once it has its input, it is never cut.
    if (!receive) slot->Writing();
    Status sent = data.empty() ? w.Flush() : w.Write(data);
    if (sent && !data.empty()) sent = w.Flush();
    if (!receive) slot->Wrote(sent ? data.size() : 0);
    if (!sent) {
      failure = Wrap("git http-backend: sending the answer", sent.error());
      if (receive && ending->IsWhole()) {
        // What the push lands is recorded and handed on whether or not its client sees it.
        relaying = false;
        continue;
      }
      stopped = true;
      break;
    }
  }
  if (stopped) proc.Kill();  // Unblocks the pump too: the child's input closes.
  if (pump.joinable()) pump.join();
  watched.End();
  base::Output exit = proc.Wait();
  if (ending->WasCut()) {
    if (!in_body) return refuse();
    return Fail(
        Wrap(service, Wrap("its client fell behind and a waiter took its backend", ErrNoBackend)));
  }

  if (!in_body) {
    // Nothing was written: the client gets a clear failure instead of an empty answer.
    http::WriteError(w, "Bad Gateway", 502);
    return Fail(backendError(failure ? failure->Text() : "EOF", err_text));
  }
  if (failure) return Fail(*failure);
  if (!exit.ok()) return Fail(backendError(base::ExitText(exit), err_text));
  return {};
}

}  // namespace wendrix::server
