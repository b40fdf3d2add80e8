// The SSH listener: people who registered a public key fetch and push with the git program's
// own SSH transport ("git-upload-pack", "git-receive-pack") and run one JSON API request as
// themselves ("api METHOD path"). No shell, no port forwarding, no password sign-in. A push
// carries the pusher's role, the protected patterns and the record of its own updates to the
// pre-receive hook, as over HTTP, and ends in the after-push processing when it moved refs. The
// serve command fills the fields, hands over the storage path and runs Run on a task of its own.
// Uses base, store, gitrepo, access, sshkey, libssh and OpenSSL.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/netip.h"
#include "gitrepo/push_record.h"

namespace wendrix::store {
class Store;
struct Repo;
struct User;
}  // namespace wendrix::store

namespace wendrix::sshd {

// Full ref name to object id.
using RefMap = std::unordered_map<std::string, std::string>;

// Called after a push that moved refs, on the session's task, before the client learns the
// exit status: the repository, the pusher and the ids before and after of the refs this push
// changed (its own updates as its hook accepted them and git applied them; a created ref has
// no entry before, a deleted one none after).
using PushFunc = std::function<void(const store::Repo& repo, const store::User& pusher,
                                    const RefMap& before, const RefMap& after)>;

// One API request run as the user: the HTTP status and the response body.
struct APIAnswer {
  int status = 0;
  std::string body;
};
// (context, user, method in upper case, path as written, body) → answer.
using APIFunc = std::function<APIAnswer(const base::Context& ctx, const store::User& user,
                                        const std::string& method, const std::string& path,
                                        const std::string& body)>;

// Bounds that keep one client, or many, from holding the listener. A connection over a bound
// is not refused: it waits, accepted but unread, in the listener's queue until a place comes
// free, and the places of the handshake are shared out by client network (groups): each
// network holding or waiting for a place may hold an equal part of them. Waiting clients that
// have spoken go before silent ones, and when places run short for a client that has spoken,
// the connection furthest behind on its own progress gives its place up: first one whose client
// has not finished its version line within stall_wait of its handshake's start, oldest first;
// then the one whose server has waited on its client longest since its last step toward a
// session (the end of its key exchange; a sign-in that succeeds ends the handshake), whatever
// the client sent or was answered meanwhile; whatever its network. A signed-in user holds a
// bounded number of connections; a further sign-in of theirs waits its turn in order, holding
// its socket only (no place), and is served when one of the user's connections ends. Waiting
// connections hold a descriptor each, so their number is bounded too, in the queue and among
// the signed-in ones of all users together (WaitingBound fits both to the process's
// descriptors).
struct Limits {
  // Connections served at once; more wait in the queue (and signed-in ones waiting for their
  // user's turn do not count).
  int max_connections = 256;
  int max_unauthenticated = 64;  // Of those, in the handshake (not yet signed in).
  // At most this many handshake places for one client network, so that one client with many
  // idle connections, from one address or many of its network, leaves the others room. Fewer
  // while more networks want places: the handshake places divided by their number.
  int max_unauthenticated_per_group = 16;
  // How client addresses form the networks that share (IPv4 by /24, IPv6 by /64 by default).
  base::ClientGrouping groups;
  // How long a client may take over its version line, or keep the server waiting on it between
  // two steps toward a session, before its connection may be cut for a waiting client that has
  // spoken.
  std::chrono::milliseconds stall_wait = std::chrono::seconds(5);
  // Connections waiting in the queue; past it, the group with the most waiting loses its
  // newest, so one client filling the queue only pushes out its own.
  int max_queued = 1024;
  // How long a connection may wait in the queue before it is closed.
  std::chrono::milliseconds queue_wait = std::chrono::minutes(10);
  // Signed-in connections one user is served at once (0: no bound). A further one waits for
  // one of them to end; when places run short, the next free place goes to the waiting user
  // who holds the fewest.
  int max_per_user = 16;
  // Signed-in connections of one user waiting their turn; one more is refused at its sign-in,
  // with a message saying so.
  int max_waiting_per_user = 1024;
  // Signed-in connections of all users waiting their turn together. Past it the user with the
  // most waiting gives way, with a message saying so: with its newest waiting connection, or
  // with the new one when that user is the one signing in (ties included); so one user's many
  // waiting connections leave the others their turn to wait.
  int max_waiting = 4096;
  // How long a signed-in connection waits for its turn before it is let go with a message
  // saying so.
  std::chrono::milliseconds turn_wait = std::chrono::minutes(10);
  // A signed-in connection that runs no command (no session channel, or sessions that never
  // sent one) for this long is closed.
  std::chrono::milliseconds idle_close = std::chrono::seconds(30);
  // Git backends one user runs at once, over SSH and HTTP together (0: no bound of its own).
  int max_backends_per_user = 4;
  // How long a git command waits for a backend (the pool git over HTTP uses too) while none
  // that it waits for comes free, as long as git over HTTP waits in all: a queue that does not
  // move ends the wait with a refusal. One that moves (the backends it waits for come free and
  // go to those before it) is waited in for backend_wait_most at most. The wait also ends with
  // its connection; its client is told that it waits.
  std::chrono::milliseconds backend_wait = std::chrono::seconds(10);
  std::chrono::milliseconds backend_wait_most = std::chrono::minutes(10);
  int max_sessions = 10;  // Session channels open at once on one connection.
  // From the start of the handshake (the connection leaves the queue) to a signed-in key; the
  // key exchange included.
  std::chrono::milliseconds auth_deadline = std::chrono::seconds(30);
  // After the context ends, how long running connections may go on before they are cut.
  std::chrono::milliseconds drain = std::chrono::seconds(10);
};

// The bound for each kind of waiting connection (max_queued, max_waiting) that fits this
// process's limit of open descriptors: an eighth of them, at least 16 and at most 4096. Both
// kinds together hold at most a quarter, which leaves the rest to the handshakes and served
// connections, the HTTP server, the git backends and the database.
int WaitingBound();

class Server {
 public:
  // Set before Run; read-only afterwards.
  std::string Listen;             // "host:port".
  store::Store* Store = nullptr;  // Outlives Run.
  std::string GitBin;             // The git program; empty means "git".
  std::string HostKey;            // The host key file, made on first use.
  base::Logger* Log = nullptr;    // May be absent.
  PushFunc OnPush;                // Absent: no after-push processing.
  // Called before receive-pack starts; what it answers is held until OnPush returned (or the
  // push failed), marking the push as under way into the repository. May be absent.
  std::function<std::shared_ptr<void>(const store::Repo& repo)> PushBegins;
  // Makes the record where a push's hooks leave its updates, before PushBegins. Absent: one in
  // a temporary folder of its own.
  std::function<Result<gitrepo::PushRecord>(const store::Repo& repo, const store::User& pusher)>
      MakeRecord;
  APIFunc API;  // Absent: "api" answers that it is not available.
  // True while a restore waits for the restart: pushes and "api" requests other than GET are
  // refused, as whatever they wrote would be lost. Absent: never.
  std::function<bool()> Frozen;
  Limits Bounds;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads or creates the host key, listens on Listen and serves until the context ends. Then
  // the listener is closed and running connections get Bounds.drain to finish before they
  // are cut; Run returns once every connection and its git processes have ended. Errors: the
  // host key cannot be read, parsed or made, or the address cannot be listened on.
  Status Run(const base::Context& ctx);

  // Replaces the storage path (empty: none chosen yet). Safe from any task.
  void SetStorage(const std::string& path);
  std::string Storage() const;

  struct Impl;

 private:
  mutable std::shared_mutex storageMu_;
  std::string storage_;  // Guarded by storageMu_.
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendrix::sshd
