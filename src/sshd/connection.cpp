// One SSH connection on its own task: the key exchange, public-key authentication against the
// stored keys, and its session channels. libssh is driven by a poll loop of our own over the
// connection's socket and the sessions' pipes: the pipes never enter libssh's event loop (its
// blocking writes poll that loop again, which would re-enter our handlers), a command's output
// is read only as far as the client's window reaches (back-pressure), its input only while
// little is pending, and a session is let go only once the client has closed it too (cutting
// earlier loses the end of a large clone).
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "sshd/internal.h"
#include "sshkey/sshkey.h"
#include "store/sshkeys.h"
#include "store/store.h"
#include "store/users.h"

namespace wendrix::sshd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 32 << 10;               // One read from a pipe or the channel.
constexpr std::size_t kMaxPendingInput = 256 << 10;    // Client input not yet taken by git.
constexpr int kReadsPerTurn = 16;                      // Per stream and turn, so none starves.
constexpr auto kCloseWait = std::chrono::seconds(30);  // For the client's close of a session.

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void setNonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A session channel and the command it runs on a worker thread. The worker sees three plain
// pipes; the connection's loop moves bytes between them and the channel.
struct Channel {
  explicit Channel(Conn* c) : conn(c) {}
  // Closes the loop's ends first, so a worker still running meets the end of its streams, then
  // waits for it.
  ~Channel() {
    closeFd(in_w);
    closeFd(out_r);
    closeFd(err_r);
    if (worker.joinable()) worker.join();
    closeFd(done_fd);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  Conn* conn;
  ssh_channel chan = nullptr;
  ssh_channel_callbacks_struct cb{};
  std::string command;
  bool exec = false;                      // An exec request was accepted.
  bool started = false;                   // Its worker runs or ran.
  int in_w = -1, out_r = -1, err_r = -1;  // The loop's ends, non-blocking.
  int done_fd = -1;                       // Readable once the worker finished.
  std::string pending;                    // Client input git has not taken yet.
  bool input_done = false;                // git's input is closed.
  bool finished = false;
  bool remote_closed = false;  // The client closed the channel.
  bool closed = false;         // We closed it.
  Clock::time_point closed_at;
  ChildSlot child;
  // What the client sends for git, told to the backend git holds; for a fetch, where the
  // client's last line of what git waits for is.
  BackendFeed feed;
  std::optional<DoneWatch> fetch;
  std::atomic<int> status{0};
  std::thread worker;
};

}  // namespace

struct Conn {
  Conn(Server& s, ssh_session sess, ConnState& st) : srv(s), session(sess), state(st) {}
  Server& srv;
  ssh_session session;
  ConnState& state;
  ssh_event ev = nullptr;  // The session's packets, driven by our own poll loop.
  bool authenticated = false;
  bool drop = false;      // The key's owner is gone, or too many of theirs wait: it ends.
  bool counted = false;   // Counted among the user's served connections.
  bool waiting = false;   // Signed in, waiting for the user's turn (counted as waiting).
  bool cut = false;       // The server cut it: its git children are killed.
  bool farewell = false;  // A disconnect message says why it ends.
  // Since when it runs no command (once signed in).
  Clock::time_point idle_since;
  // Ends with the connection: a command that waits for a git backend stops waiting.
  std::pair<base::Context, base::CancelFunc> life = base::WithCancel(base::Context::Background());
  store::User user;
  ssh_callbacks_struct progress{};
  ssh_server_callbacks_struct cb{};
  std::list<std::unique_ptr<Channel>> channels;
};

namespace {

// The id of the user whose stored key is exactly the offered one.
std::optional<std::int64_t> keyOwner(store::Store& st, ssh_key offered) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(offered, &b64) != SSH_OK || b64 == nullptr) return {};
  std::string text(b64);
  ssh_string_free_char(b64);
  auto blob = base::Base64Decode(text);
  if (!blob) return {};
  // The fingerprint finds the row; the key's own bytes decide.
  auto key =
      store::SSHKeyByFingerprint(st, base::Context::Background(), sshkey::Fingerprint(*blob));
  if (!key) return {};
  auto parsed = sshkey::ParseAuthorizedKey(key->PublicKey);
  if (!parsed) return {};
  std::string_view stored = parsed->PublicKey;
  auto storedBlob = base::Base64Decode(stored.substr(stored.find(' ') + 1));
  if (!storedBlob || *storedBlob != *blob) return {};
  return key->UserID;
}

// Called for every key the client offers: first without a signature (libssh then tells the
// client the key would do), then with a verified signature.
int authPubkey(ssh_session, const char*, ssh_key pubkey, char signature_state, void* userdata) {
  auto* c = static_cast<Conn*>(userdata);
  // Signed in once: a connection is counted once.
  if (c->authenticated || c->drop) return SSH_AUTH_DENIED;
  auto owner = keyOwner(*c->srv.Store, pubkey);
  if (!owner) return SSH_AUTH_DENIED;
  if (signature_state == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;
  if (signature_state != SSH_PUBLICKEY_STATE_VALID) return SSH_AUTH_DENIED;
  auto user = store::UserByID(*c->srv.Store, base::Context::Background(), *owner);
  if (user) {
    c->user = std::move(*user);
  } else {
    c->drop = true;
  }
  if (user && c->state.users != nullptr) {
    const Limits& b = c->srv.Bounds;
    std::uint64_t ticket = 0;
    const UserConns::Turn turn = c->state.users->Take(
        c->user.ID, b.max_per_user, b.max_waiting_per_user, b.max_waiting, ticket);
    switch (turn) {
      case UserConns::Turn::kNow:
        c->counted = true;
        break;
      case UserConns::Turn::kWait:
        c->waiting = true;
        c->state.user = c->user.ID;
        c->state.ticket = ticket;
        c->state.waiting = true;
        break;
      case UserConns::Turn::kFull:
      case UserConns::Turn::kAllFull: {
        // The client shows the banner while it signs in, and the message when it is let go.
        const std::string_view why =
            turn == UserConns::Turn::kFull ? kTooManyWaiting : kTooManyWaitingAll;
        const std::string text = std::string(why) + "\n";
        if (ssh_string banner = ssh_string_from_char(text.c_str())) {
          ssh_send_issue_banner(c->session, banner);
          ssh_string_free(banner);
        }
        ssh_session_set_disconnect_message(c->session, std::string(why).c_str());
        c->farewell = true;
        c->drop = true;
        return SSH_AUTH_DENIED;
      }
    }
  }
  c->authenticated = true;
  c->idle_since = Clock::now();
  c->state.MarkAuthenticated();
  return SSH_AUTH_SUCCESS;
}

// Marks the client's version line as complete once libssh has it (libssh reports each step of
// the handshake here).
void handshakeStep(void* userdata, float) {
  auto* c = static_cast<Conn*>(userdata);
  if (!c->state.versioned && ssh_get_clientbanner(c->session) != nullptr) c->state.versioned = true;
}

// One command per session; a second exec is refused.
int execRequest(ssh_session, ssh_channel, const char* command, void* userdata) {
  auto* ch = static_cast<Channel*>(userdata);
  if (ch->exec || ch->remote_closed) return SSH_ERROR;
  ch->command = command != nullptr ? command : "";
  ch->exec = true;
  auto git = ParseGitCommand(SplitCommand(ch->command));
  if (git && git->service == Service::kUploadPack) ch->fetch.emplace();
  return SSH_OK;
}

void channelClosed(ssh_session, ssh_channel, void* userdata) {
  static_cast<Channel*>(userdata)->remote_closed = true;
}

// Session channels only, and only a bounded number at once, and none before the user's turn;
// libssh refuses every other channel type and every request without a handler here (env,
// pty-req, shell, subsystem, ...).
ssh_channel openSession(ssh_session session, void* userdata) {
  auto* c = static_cast<Conn*>(userdata);
  if (!c->authenticated || c->drop || c->waiting ||
      c->channels.size() >= static_cast<std::size_t>(std::max(c->srv.Bounds.max_sessions, 0)))
    return nullptr;
  ssh_channel chan = ssh_channel_new(session);
  if (chan == nullptr) return nullptr;
  auto ch = std::make_unique<Channel>(c);
  ch->chan = chan;
  ch->cb.userdata = ch.get();
  ch->cb.channel_exec_request_function = execRequest;
  ch->cb.channel_close_function = channelClosed;
  ssh_callbacks_init(&ch->cb);
  ssh_set_channel_callbacks(chan, &ch->cb);
  c->channels.push_back(std::move(ch));
  return chan;
}

// Starts the command's worker with three pipes. Without pipes or thread the session ends with
// status 1.
void start(Conn& c, Channel& ch) {
  ch.started = true;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  ch.done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ch.done_fd < 0 || ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) closeFd(*fd);
    ch.status = 1;
    ch.finished = true;
    ch.input_done = true;
    return;
  }
  ch.in_w = in[1];
  ch.out_r = out[0];
  ch.err_r = err[0];
  for (int fd : {ch.in_w, ch.out_r, ch.err_r}) setNonblock(fd);
  Stdio io{in[0], out[1], err[1]};
  Channel* self = &ch;
  try {
    ch.worker = std::thread([&srv = c.srv, ctx = c.life.first, user = c.user, group = c.state.group,
                             command = ch.command, io, self]() mutable {
      int status = RunCommand(srv, ctx, user, group, command, io, self->child, self->feed);
      closeFd(io.in);
      closeFd(io.out);
      closeFd(io.err);
      self->status = status;
      ::eventfd_write(self->done_fd, 1);
    });
  } catch (const std::system_error&) {
    closeFd(io.in);
    closeFd(io.out);
    closeFd(io.err);
    ch.status = 1;
    ch.finished = true;
  }
}

// Client input into git's standard input, at most kMaxPendingInput ahead of git.
void pumpInput(Channel& ch) {
  if (ch.input_done) return;
  char buf[kChunk];
  while (ch.pending.size() < kMaxPendingInput && !ch.remote_closed) {
    std::size_t room = std::min(sizeof buf, kMaxPendingInput - ch.pending.size());
    int n = ssh_channel_read_nonblocking(ch.chan, buf, static_cast<std::uint32_t>(room), 0);
    if (n <= 0) break;
    ch.feed.Input(static_cast<std::size_t>(n));
    if (ch.fetch && ch.fetch->Feed(std::string_view(buf, static_cast<std::size_t>(n))))
      ch.feed.Complete();
    // Once the command stopped reading, the rest of the input is dropped.
    if (ch.in_w >= 0) ch.pending.append(buf, static_cast<std::size_t>(n));
  }
  while (!ch.pending.empty() && ch.in_w >= 0) {
    ssize_t w = ::write(ch.in_w, ch.pending.data(), ch.pending.size());
    if (w > 0) {
      ch.pending.erase(0, static_cast<std::size_t>(w));
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && errno == EAGAIN) {
      break;
    } else {
      closeFd(ch.in_w);
      ch.pending.clear();
    }
  }
  if (ch.remote_closed) ch.pending.clear();
  if (ch.pending.empty() && (ch.remote_closed || ssh_channel_is_eof(ch.chan))) {
    closeFd(ch.in_w);
    ch.input_done = true;
    ch.feed.Complete();
  }
}

// git's output and error stream to the client, never more than its window. False when the
// connection broke.
bool pumpOutput(Channel& ch) {
  char buf[kChunk];
  for (int* fd : {&ch.err_r, &ch.out_r}) {
    const bool isErr = fd == &ch.err_r;
    for (int turn = 0; *fd >= 0 && turn < kReadsPerTurn; ++turn) {
      if (ch.remote_closed || ch.closed) {
        closeFd(*fd);  // Nobody reads any more; git meets a closed pipe.
        break;
      }
      std::uint32_t window = ssh_channel_window_size(ch.chan);
      if (window == 0) break;
      ssize_t n = ::read(*fd, buf, std::min<std::size_t>(sizeof buf, window));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        closeFd(*fd);
        break;
      }
      auto len = static_cast<std::uint32_t>(n);
      int w = isErr ? ssh_channel_write_stderr(ch.chan, buf, len)
                    : ssh_channel_write(ch.chan, buf, len);
      if (w == SSH_ERROR) return false;
      if (!isErr) ch.feed.Asked();
    }
  }
  return true;
}

// Moves one session along; false when the connection broke.
bool pump(Conn& c, Channel& ch) {
  if (ch.exec && !ch.started && !ch.remote_closed) start(c, ch);
  if (!ch.started) {
    // A session whose requests end without an exec is closed.
    if (!ch.closed && (ch.remote_closed || ssh_channel_is_eof(ch.chan))) {
      ssh_channel_close(ch.chan);
      ch.closed = true;
      ch.closed_at = Clock::now();
    }
    return true;
  }
  pumpInput(ch);
  if (!ch.finished) ch.feed.Look();
  if (!pumpOutput(ch)) return false;
  if (!ch.finished) {
    eventfd_t v;
    if (::eventfd_read(ch.done_fd, &v) == 0) ch.finished = true;
  }
  if (ch.finished && ch.out_r < 0 && ch.err_r < 0 && !ch.closed) {
    if (!ch.remote_closed) {
      ssh_channel_request_send_exit_status(ch.chan, ch.status.load());
      ssh_channel_send_eof(ch.chan);
    }
    ssh_channel_close(ch.chan);
    ch.closed = true;
    ch.closed_at = Clock::now();
  }
  return true;
}

bool ended(const Channel& ch) {
  if (!ch.closed || (ch.started && !ch.finished)) return false;
  return ch.remote_closed || Clock::now() - ch.closed_at > kCloseWait;
}

// Lets go of the libssh channel (no callback reaches the record afterwards), then of the record,
// which waits for its worker.
void release(std::unique_ptr<Channel>& ch) {
  if (ch->chan != nullptr) {
    ssh_remove_channel_callbacks(ch->chan, &ch->cb);
    ssh_channel_free(ch->chan);
    ch->chan = nullptr;
  }
  ch.reset();
}

int msUntil(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
}

// The key exchange, run a step at a time from our own poll, so that the time the server waits
// on the client is told apart from the time it works (ConnState::Behind); its end is a step
// toward a session. False when it failed, the deadline passed or the server cut the connection.
bool exchangeKeys(Conn& c, int stop_fd, Clock::time_point deadline) {
  ssh_set_blocking(c.session, 0);
  const int sock = ssh_get_fd(c.session);
  int rc = SSH_ERROR;
  while (true) {
    rc = ssh_handle_key_exchange(c.session);
    if (rc != SSH_AGAIN || Clock::now() >= deadline) break;
    short events = POLLIN;
    if (ssh_get_poll_flags(c.session) & SSH_WRITE_PENDING) events |= POLLOUT;
    pollfd fds[2] = {{sock, events, 0}, {stop_fd, POLLIN, 0}};
    c.state.AwaitClient();
    const int polled = ::poll(fds, 2, msUntil(deadline));
    c.state.Heard();
    if (polled < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
  }
  // What follows relies on libssh's own waits, as before.
  ssh_set_blocking(c.session, 1);
  if (rc == SSH_OK) c.state.Step();
  return rc == SSH_OK;
}

// Whether a session of the connection asked for a command: a connection whose sessions never do
// is as idle as one without sessions.
bool commanded(const Conn& c) {
  return std::any_of(c.channels.begin(), c.channels.end(),
                     [](const std::unique_ptr<Channel>& ch) { return ch->exec; });
}

enum class Outcome {
  kEnded,    // The client went, or the connection reached one of its bounds.
  kCut,      // The server cut it.
  kWaiting,  // Signed in, it waits for its user's turn.
};

// The loop of a connection after its key exchange.
Outcome serve(Conn& c, int stop_fd, Clock::time_point deadline) {
  const int sock = ssh_get_fd(c.session);
  std::vector<pollfd> fds;
  while (true) {
    if (!ssh_is_connected(c.session)) return Outcome::kEnded;
    if (c.drop) return Outcome::kEnded;
    if (c.waiting) return Outcome::kWaiting;
    if (!c.authenticated && Clock::now() >= deadline) return Outcome::kEnded;
    const bool idle = c.authenticated && !commanded(c);
    const auto idleEnd = c.idle_since + c.srv.Bounds.idle_close;
    if (idle && Clock::now() >= idleEnd) return Outcome::kEnded;

    int timeout = !c.authenticated ? msUntil(deadline) : idle ? msUntil(idleEnd) : 1000;
    fds.clear();
    short sockEvents = POLLIN;
    if (ssh_get_poll_flags(c.session) & SSH_WRITE_PENDING) sockEvents |= POLLOUT;
    fds.push_back({sock, sockEvents, 0});
    fds.push_back({stop_fd, POLLIN, 0});
    for (const auto& ch : c.channels) {
      if (!ch->started) continue;
      bool open = !ch->remote_closed && !ch->closed;
      if (open && ssh_channel_window_size(ch->chan) > 0) {
        if (ch->out_r >= 0) fds.push_back({ch->out_r, POLLIN, 0});
        if (ch->err_r >= 0) fds.push_back({ch->err_r, POLLIN, 0});
      }
      if (ch->in_w >= 0 && !ch->pending.empty()) fds.push_back({ch->in_w, POLLOUT, 0});
      if (!ch->finished && ch->done_fd >= 0) fds.push_back({ch->done_fd, POLLIN, 0});
      // Input libssh already holds is not announced by the socket.
      if (open && !ch->input_done && ch->pending.size() < kMaxPendingInput &&
          ssh_channel_poll(ch->chan, 0) > 0)
        timeout = 0;
    }
    // Before the sign-in, the loop waits on nothing but the client.
    const bool signingIn = !c.authenticated;
    if (signingIn) c.state.AwaitClient();
    const int polled = ::poll(fds.data(), fds.size(), timeout);
    if (signingIn) c.state.Heard();
    if (polled < 0 && errno != EINTR) return Outcome::kEnded;
    if (fds[1].revents != 0) return Outcome::kCut;
    ssh_event_dopoll(c.ev, 0);

    for (auto it = c.channels.begin(); it != c.channels.end();) {
      if (!pump(c, **it)) return Outcome::kEnded;
      if (ended(**it)) {
        const bool ran = (*it)->exec;
        release(*it);
        it = c.channels.erase(it);
        // The idle time runs again from the end of the last command.
        if (ran && !commanded(c)) c.idle_since = Clock::now();
      } else {
        ++it;
      }
    }
  }
}

// libssh writes a packet at once only when it has seen the socket writable with nothing left to
// send; otherwise it waits for its poll loop, and a disconnect message, after which the socket
// closes, would never leave. So before one, the loop runs a few rounds, none of them waiting,
// while the socket takes more: a client that reads nothing does not learn why.
void settle(Conn& c) {
  if (c.ev == nullptr) return;
  for (int round = 0; round < 4; ++round) {
    pollfd p{ssh_get_fd(c.session), POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT)) return;
    ssh_event_dopoll(c.ev, 0);
  }
}

// Lets the connection go: each session's worker meets the end of its streams and finishes
// (its git killed first when the server cut it), the client learns the end, and the user's
// count drops. A waiting connection is let go from the accept loop, which nothing may block: its
// last words are sent only as far as the socket takes them at once.
void finish(Conn& c) {
  if (c.cut) {
    for (auto& ch : c.channels) ch->child.Kill();
  }
  c.life.second();
  for (auto& ch : c.channels) release(ch);
  c.channels.clear();
  {
    std::lock_guard lock(c.state.mu);
    if (c.waiting && c.state.fd >= 0) setNonblock(c.state.fd);
    c.state.fd = -1;
  }
  if (c.farewell) {
    // A request the client sent meanwhile (a waiting client's session) stays unanswered: a
    // refusal would end the client before it reads why the connection ends. With no server
    // callback for it, libssh hands it to the message callback, which drops it.
    c.cb.channel_open_request_session_function = nullptr;
    ssh_set_message_callback(
        c.session, [](ssh_session, ssh_message, void*) { return 0; }, nullptr);
    settle(c);
  }
  if (c.ev != nullptr) {
    ssh_event_remove_session(c.ev, c.session);
    ssh_event_free(c.ev);
    c.ev = nullptr;
  }
  ssh_disconnect(c.session);
  ssh_free(c.session);
  if (c.state.users == nullptr) return;
  if (c.counted) {
    c.state.users->Give(c.user.ID);
  } else if (c.waiting) {
    c.state.users->Leave(c.user.ID);
  }
}

}  // namespace

void ConnEnd::operator()(Conn* c) const {
  finish(*c);
  delete c;
}

WaitingConn ServeConnection(Server& srv, ssh_session session, ConnState& state, int stop_fd,
                            Clock::time_point deadline) {
  WaitingConn conn(new Conn(srv, session, state));
  Conn& c = *conn;
  c.cb.userdata = &c;
  c.cb.auth_pubkey_function = authPubkey;
  c.cb.channel_open_request_session_function = openSession;
  ssh_callbacks_init(&c.cb);
  ssh_set_server_callbacks(session, &c.cb);
  c.progress.userdata = &c;
  c.progress.connect_status_function = handshakeStep;
  ssh_callbacks_init(&c.progress);
  ssh_set_callbacks(session, &c.progress);
  ssh_set_auth_methods(session, SSH_AUTH_METHOD_PUBLICKEY);
  state.Step();  // The handshake starts.
  // Bounds the key exchange and libssh's own waits before authentication.
  long secs = std::max<long>(
      1, std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count());
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &secs);

  if (exchangeKeys(c, stop_fd, deadline)) {
    c.ev = ssh_event_new();
    if (c.ev != nullptr && ssh_event_add_session(c.ev, session) == SSH_OK) {
      const Outcome outcome = serve(c, stop_fd, deadline);
      if (outcome == Outcome::kWaiting) return conn;
      c.cut = outcome == Outcome::kCut;
    }
  }
  return nullptr;  // Letting go of conn ends it.
}

void TakeTurn(const WaitingConn& conn) {
  if (conn->state.users != nullptr) conn->state.users->Admit(conn->user.ID);
  conn->waiting = false;
  conn->counted = true;
}

void ResumeConnection(WaitingConn conn, int stop_fd) {
  Conn& c = *conn;
  c.idle_since = Clock::now();
  c.cut = serve(c, stop_fd, Clock::time_point::max()) == Outcome::kCut;
}

void RefuseWaiting(WaitingConn conn, std::string_view why) {
  ssh_session_set_disconnect_message(conn->session, std::string(why).c_str());
  conn->farewell = true;
}

}  // namespace wendrix::sshd
