// What the listener's sources share, and what its tests reach: the grammar of the exec
// command, the host key file, the key-exchange list, the git child with its standard streams on
// given descriptors, and the running of one command on a session's worker.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/slots.h"
#include "sshd/sshd.h"

struct ssh_key_struct;
struct ssh_session_struct;

namespace wendrix::sshd {

// The fixed refusals a client reads on its error stream (exit status 1).
inline constexpr std::string_view kNoStorage =
    "Opslag is nog niet ingesteld. De beheerder kiest een pad in de webinterface.";
inline constexpr std::string_view kOnlyGit = "alleen git-upload-pack en git-receive-pack";
inline constexpr std::string_view kBadPath = "ongeldig repositorypad";
inline constexpr std::string_view kRepoNotFound = "repository niet gevonden";
inline constexpr std::string_view kNoRights = "rechten niet te bepalen";
inline constexpr std::string_view kNoWrite = "geen schrijfrechten";
inline constexpr std::string_view kNoRead = "geen leesrechten";
// While a restore waits for the restart, as the web answers every write.
inline constexpr std::string_view kFrozen = "backup wordt teruggezet; Wendrix herstart zo";
inline constexpr std::string_view kNoAPI = "api niet beschikbaar";
inline constexpr std::string_view kAPIUsage = "gebruik: api METHOD pad";
// No git backend came free for the command while it waited.
inline constexpr std::string_view kNoBackend = "geen git-proces vrij; probeer het later opnieuw";
// Before the command waits for a git backend; %d is how long it waits while none comes free,
// in seconds.
inline constexpr const char* kWaitingForBackend =
    "alle git-processen zijn bezet; wachten op een vrij git-proces (opgegeven na %d s waarin er "
    "geen vrijkomt)";
// The command's git backend was given up for others: its client sent too little of what its
// git waited for.
inline constexpr std::string_view kBackendTaken =
    "git-proces gestopt: deze client stuurde niet wat git verwachtte; het proces is vrijgegeven "
    "voor anderen";
// The sign-in that would take the user's waiting connections past their bound; also the
// disconnect message.
inline constexpr std::string_view kTooManyWaiting =
    "too many SSH connections of this user are waiting for their turn";
// The sign-in, or the waiting connection, that would take the waiting connections of all
// users past their bound; also the disconnect message.
inline constexpr std::string_view kTooManyWaitingAll =
    "too many SSH connections are waiting for their turn; try again later";
// The disconnect message of a signed-in connection whose turn did not come in time.
inline constexpr std::string_view kTurnTooLate =
    "no SSH connection of this user came free in time; try again later";

// ---- The exec command (command.cpp).

// Words split at blanks and tabs; a single or double quote runs to the next same quote, inside
// which blanks and the other quote are ordinary. Quotes are dropped, there are no escapes, an
// unclosed quote runs to the end and empty words are never produced.
std::vector<std::string> SplitCommand(std::string_view text);

enum class Service { kUploadPack, kReceivePack };

struct GitRequest {
  Service service = Service::kUploadPack;
  std::string owner;  // The owner path: a user name or a group path.
  std::string name;   // The repository name without ".git".
};

// Exactly two words: "git-upload-pack" or "upload-pack" (fetch), "git-receive-pack" or
// "receive-pack" (push), then the repository path. Fails with kOnlyGit or kBadPath as text.
Result<GitRequest> ParseGitCommand(const std::vector<std::string>& words);

// ---- The host key (hostkey.cpp).

struct KeyFree {
  void operator()(ssh_key_struct* k) const;
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// An unencrypted Ed25519 private key in the OpenSSH format (PEM-armoured key block) from its
// 32-byte seed and public key, with the comment; check is the block's check number.
std::string OpenSSHEd25519(std::string_view seed, std::string_view pub, std::string_view comment,
                           std::uint32_t check);

// Reads and parses the private key at path (any format and key type libssh reads). A missing
// file is made first: its folder with mode 0700, a new Ed25519 key with the comment "wendrix",
// mode 0600, never overwriting a file another process wrote meanwhile. Any other read failure,
// or a file that does not parse, is the error; the file is then left as it is.
Result<KeyPtr> LoadHostKey(const std::string& path);

// ---- Key exchange (kex.cpp).

// The preferred key exchanges, reduced to the names supported says yes to, without
// duplicates or empty names, with the libssh alias of curve25519-sha256 appended when only
// the plain name survived. The SHA-1 exchange is never offered.
std::vector<std::string> ReduceKex(const std::vector<std::string>& preferred,
                                   const std::function<bool(const std::string&)>& supported);
// ReduceKex of the default list against what this libssh accepts.
std::vector<std::string> KexAlgorithms();

// ---- The git child (child.cpp).

// A running child, for the session that waits on it and for a forced stop from the
// connection's task; the mutex keeps a kill from reaching a reaped (reused) process id.
class ChildSlot {
 public:
  void Set(pid_t pid);
  void Kill();
  // Waits for the end: exit status, or -1 when a signal ended it.
  int Wait();

 private:
  std::mutex mu_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Starts argv with the environment and its standard streams on in, out and err; every other
// descriptor is closed in the child, which also dies when this process does. argv[0] is
// looked up on PATH when it holds no "/". Fails when the program cannot be started.
Result<pid_t> StartChild(const std::vector<std::string>& argv, const base::Env& env, int in,
                         int out, int err);

// ---- One command of a session (run.cpp).

// The git backend a command holds, as its connection sees it: the connection's loop tells
// what the client sends and when the client has sent all its git waits for, which is what
// decides whether the backend may be given to a waiter (see base::Slots). Safe between the
// command's worker and the loop.
class BackendFeed {
 public:
  // The worker holds the lease of pool from now on; Hold(nullptr, nullptr) before it ends.
  void Hold(base::Slots* pool, base::Slots::Lease* lease);
  void Input(std::size_t bytes);  // The client sent bytes for git.
  void Complete();                // The client sent all its git waits for.
  void Asked();                   // git's first output went to the client: it waits on it.
  // Now and then from the loop: the pool's bound on holders whose clients send nothing holds
  // while nobody asks for a backend. Looks at most once a second.
  void Look();

 private:
  std::mutex mu_;
  base::Slots* pool_ = nullptr;
  base::Slots::Lease* lease_ = nullptr;
  std::size_t bytes_ = 0;  // Sent before the lease was held.
  bool complete_ = false;
  bool asked_ = false;
  std::chrono::steady_clock::time_point looked_{};
};

// Watches an upload-pack client's input, a series of packet lines, for the "done" line after
// which the client sends nothing more that git waits for.
class DoneWatch {
 public:
  // Takes more of the input; true once the "done" line was seen (and from then on).
  bool Feed(std::string_view data);

 private:
  std::string head_;            // The length digits of the packet under way.
  std::size_t left_ = 0;        // Bytes of its payload still to come.
  std::string payload_;         // The start of the payload, enough to tell "done".
  bool done_ = false;
  bool lost_ = false;           // The input is no series of packet lines: never done.
};

// The worker's ends of a session's three streams, blocking. RunCommand may close one early
// (and sets it to -1); the caller closes the rest.
struct Stdio {
  int in = -1, out = -1, err = -1;
};

// Runs the exec command of a session for the user and gives the exit status to send (-1 when
// git was ended by a signal). Refusals go to the error stream as one line each.
// group is the client's network (its share of the git backends); ctx ends with the connection.
// feed is where the connection's loop reports the client's input for the command's backend.
int RunCommand(Server& srv, const base::Context& ctx, const store::User& user,
               const std::string& group, const std::string& command, Stdio& io, ChildSlot& child,
               BackendFeed& feed);

// ---- Connections (connection.cpp).

// The signed-in connections of each user, served and waiting, shared by the connection tasks
// and the accept loop.
class UserConns {
 public:
  enum class Turn {
    kNow,   // Served now: counted among the user's connections.
    kWait,  // Waits behind the user's other waiting connections (its ticket says where).
    kFull,  // Refused: too many of the user's connections wait already.
    // Refused: too many connections of all users wait, and no other user has more waiting.
    kAllFull,
  };
  // A signed-in connection of the user: served now when the user holds fewer than limit (0: no
  // bound) and none of theirs waits, else waiting with the next ticket unless max_waiting of
  // theirs wait already, nor max_all of all users while no other user has more waiting than
  // this one (else this one waits, and one of the user with the most waiting is to give way:
  // Over).
  Turn Take(std::int64_t user, int limit, int max_waiting, int max_all, std::uint64_t& ticket);
  // A served connection ended.
  void Give(std::int64_t user);
  // A waiting connection is served now: it counts as held.
  void Admit(std::int64_t user);
  // A waiting connection ended before its turn.
  void Leave(std::int64_t user);
  int Held(std::int64_t user);
  // Past max_all waiting connections of all users: the user with the most waiting, who is to
  // give way with one; none within the bound.
  std::optional<std::int64_t> Over(int max_all);

 private:
  struct Count {
    int held = 0, waiting = 0;
  };
  void lessen(std::int64_t user, int Count::*field);
  void forgetIdle(std::map<std::int64_t, Count>::iterator it);  // Under mu_.
  std::mutex mu_;
  std::uint64_t next_ticket_ = 0;
  int waiting_ = 0;  // Of all users.
  std::map<std::int64_t, Count> users_;
};

// What a connection shares with the accept loop.
struct ConnState {
  std::mutex mu;
  int fd = -1;  // The TCP socket while libssh holds it, for a forced stop; -1 after.
  std::atomic<bool> versioned{false};  // The client's version line is complete.
  std::atomic<bool> authenticated{false};
  // Signed in but waiting for the user's turn: it holds no place.
  std::atomic<bool> waiting{false};
  std::atomic<bool> done{false};
  int wake_fd = -1;            // The accept loop's eventfd: told when a handshake place comes free.
  std::string group;           // The client's network.
  UserConns* users = nullptr;  // Where the signed-in connections are counted.
  // Once waiting is set: the user and the place in their queue.
  std::int64_t user = 0;
  std::uint64_t ticket = 0;
  // Sets authenticated or done and wakes the accept loop.
  void MarkAuthenticated();
  void MarkDone();
  // Ends the connection from the accept loop: its socket is shut down, so libssh's next read
  // meets the end and the connection's task finishes.
  void Cut();

  // Progress toward a session. A handshake moves by steps: it starts, its key exchange ends,
  // and a sign-in that succeeds ends it. Between two steps the connection's task tells when it
  // waits on the client (for what the client sends or reads) and when it works; Behind is the
  // time it waited since the last step. What the client sends meanwhile (IGNORE messages, a
  // packet trickled in a byte at a time, sign-in requests that fail and are answered) moves
  // nothing, and the server's own work, however slow, never counts against the client.
  void Step();
  void AwaitClient();  // The task waits on the client from now,
  void Heard();        // until now.
  std::chrono::milliseconds Behind();

 private:
  using Clock = std::chrono::steady_clock;
  // Guarded by mu: the waits ended since the last step, and the start of the one under way.
  Clock::duration waited_{};
  std::optional<Clock::time_point> awaiting_;
};

// A signed-in connection that waits for its user's turn: its session and socket, nothing
// running. Letting go of it ends the connection without a word to the client; it never blocks.
struct Conn;
struct ConnEnd {
  void operator()(Conn* c) const;
};
using WaitingConn = std::unique_ptr<Conn, ConnEnd>;

// Serves one connection whose session the accept loop made: key exchange, public-key
// authentication before the deadline, then session channels until the client goes. stop_fd
// becomes readable when the server cuts running connections; their git children are killed.
// A connection that signed in but must wait for its user's turn is handed back (it holds no
// place) and the task ends; otherwise the result is empty.
WaitingConn ServeConnection(Server& srv, ssh_session_struct* session, ConnState& state, int stop_fd,
                            std::chrono::steady_clock::time_point deadline);
// The waiting connection's turn came: from now on it counts among its user's served ones.
void TakeTurn(const WaitingConn& conn);
// Serves a waiting connection whose turn came (TakeTurn), as ServeConnection after the sign-in.
void ResumeConnection(WaitingConn conn, int stop_fd);
// Ends a waiting connection whose turn did not come, telling its client why.
void RefuseWaiting(WaitingConn conn, std::string_view why);

}  // namespace wendrix::sshd
