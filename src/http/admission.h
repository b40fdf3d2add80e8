// Who holds the HTTP server's places (a connection served by a thread of its own) and who waits
// for one. Clients are the networks of their peers' addresses; a peer that carries many clients
// (a trusted proxy) is a client of its own that no bound per client applies to. The rules:
// - A new connection takes a free place unless its client already holds its bound of places;
//   otherwise it waits, accepted but unread, holding its socket only.
// - A place that comes free goes to a waiting connection of the client that holds the fewest
//   places (the one that came first on a tie), within that client's bound.
// - A waiting connection whose client has sent its request does not wait for a place to come
//   free: an idle connection (served, waiting for its client's next request) gives its place
//   up for it. Idle connections of clients that hold more than an equal share of the places go
//   first, the longest idle first; then the longest idle of any client.
// - A client that already holds an equal share is served so only by connections idle for long
//   (long_idle), and at its bound only by its own: a client that opens a connection again as
//   soon as it is closed cannot make the server close and open connections as fast as it likes.
//   A proxy is never held to this: it opens connections for its clients' requests.
// - Waiting connections are bounded in number and in time: past the bound the client with the
//   most waiting loses its newest, so one client flooding the queue only pushes out its own.
// Pure bookkeeping, with the time passed in; the server holds it under its lock. Whether a
// served connection is idle is the server's to tell (Connections): a connection thread marks
// that without the lock, so a request costs the bookkeeping nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendrix::http {

class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  struct Limits {
    std::size_t places = 1;      // Connections served at once.
    std::size_t per_client = 1;  // Places one client holds at most (a shared peer: no bound).
    std::size_t waiting = 1;     // Connections waiting for a place, of all clients together.
    std::chrono::milliseconds wait_limit{120'000};  // How long a connection waits at most.
    // How long a connection must have been idle to give way to a client that holds its equal
    // share already.
    std::chrono::milliseconds long_idle{30'000};
  };
  explicit Admission(Limits limits) : limits_(limits) {}

  // The served connections as the server sees them.
  class Connections {
   public:
    virtual ~Connections() = default;
    // Since when the connection waits for its client's next request; none while it serves one.
    virtual std::optional<Clock::time_point> IdleSince(Id id) const = 0;
    // Makes an idle connection give its place up (it reads no further request); false when its
    // next request has begun or come meanwhile.
    virtual bool Take(Id id) = 0;
  };

  struct Arrival {
    bool serve = false;            // The connection takes a place now; else it waits.
    std::optional<Id> pushed_out;  // A waiting connection (perhaps this one) to close.
  };
  // A new connection of `client`; `shared` when its peer carries many clients.
  Arrival Arrive(Id id, const std::string& client, bool shared, Clock::time_point now);

  // A waiting connection's client has sent bytes: it may take an idle connection's place.
  void Ready(Id id);
  // A waiting connection is closed (its client hung up, it waited too long, the server stops).
  void Forget(Id id);
  // The waiting connections that have waited past the limit, forgotten now; oldest first.
  std::vector<Id> Expired(Clock::time_point now);

  // A served connection ended: the waiting connection that takes its place, if any.
  std::optional<Id> End(Id id);

  // The idle connections taken now (see Connections::Take) for the waiting connections whose
  // clients have spoken; each one's place goes to the connection it was taken for.
  std::vector<Id> GiveWay(Clock::time_point now, Connections& conns);
  // One idle connection taken for want of descriptors, if any.
  std::optional<Id> GiveWayForDescriptors(Connections& conns);
  // Whether a connection that has just become idle may be taken at once: some client that has
  // spoken waits and is not held to long idle ones.
  bool WantsFreshIdle() const;
  // When Expired or GiveWay may have something to do without anything else happening first: a
  // waiting connection's time is up, or an idle connection becomes long idle for a client that
  // waits for one (as GiveWay last found). None when nothing waits.
  std::optional<Clock::time_point> NextDeadline() const;

  std::size_t Held() const { return places_.size(); }
  std::size_t Waiting() const { return waiting_.size(); }
  // Places and waiting connections of one client, for tests and diagnostics.
  std::size_t HeldBy(const std::string& client) const;
  std::size_t WaitingOf(const std::string& client) const;

 private:
  struct Client {
    bool shared = false;
    std::size_t held = 0;
    std::set<Id> places;
    std::set<Id> queue;  // Waiting connections in arrival order (ids grow with arrival).
    std::set<Id> ready;  // Of those, the ones that have spoken and have no place promised.
    // When GiveWay looks for long idle connections for it again.
    Clock::time_point look_again = Clock::time_point::min();
  };
  struct Place {
    Client* owner = nullptr;  // Lives as long as it holds a place.
    std::string client;
    bool leaving = false;       // Taken: it gives its place up.
    std::optional<Id> for_one;  // The waiting connection its place is promised to.
  };
  struct Wait {
    std::string client;
    Clock::time_point since;
    bool ready = false;
    std::optional<Id> promised;  // The leaving connection whose place it gets.
  };

  bool mayTakePlace(const Client& c) const;
  std::size_t share() const;
  // Whether a client gets only long idle connections' places.
  bool patient(const Client& c) const;
  void place(Id id, std::string client);  // By value: it may come from the waiting entry.
  void unwait(Id id);
  std::optional<Id> nextInLine();
  struct Look {
    // The idle connections that may give way to one of the client's, in the order they do.
    std::vector<Id> order;
    // When the first idle connection that may not give way yet becomes long idle.
    std::optional<Clock::time_point> long_idle_at;
  };
  // Looks once at every place for the idle connections that give way to for_client's, so that
  // many waiting connections of one client cost one look, not one each.
  Look victims(const Client& for_client, Clock::time_point now, Connections& conns) const;
  // The first of look.order from `next` on that its connection lets go (Connections::Take).
  static std::optional<Id> takeNext(const Look& look, std::size_t& next, Connections& conns);
  void dropClientIfUnused(const std::string& key);

  Limits limits_;
  std::map<std::string, Client> clients_;
  std::map<Id, Place> places_;
  std::map<Id, Wait> waiting_;
  std::set<std::string> wanting_;  // Clients with waiting connections in `ready`.
};

}  // namespace wendrix::http
