#include "http/admission.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace wendrix::http {

namespace {
// How soon a client held to long idle connections that found none looks again, when no idle
// connection tells it when one will be.
constexpr std::chrono::seconds kLookAgain{1};
}  // namespace

Admission::Arrival Admission::Arrive(Id id, const std::string& client, bool shared,
                                     Clock::time_point now) {
  Client& c = clients_[client];
  c.shared = shared;
  Arrival out;
  if (Held() < limits_.places && mayTakePlace(c)) {
    place(id, client);
    out.serve = true;
    return out;
  }
  waiting_[id] = Wait{client, now};
  c.queue.insert(id);
  if (waiting_.size() > limits_.waiting) {
    // The client with the most waiting lets its newest go (of two with as many, the one whose
    // newest came last).
    std::pair<std::size_t, Id> most{0, 0};
    for (const auto& [key, other] : clients_) {
      if (!other.queue.empty()) most = std::max(most, {other.queue.size(), *other.queue.rbegin()});
    }
    out.pushed_out = most.second;
    Forget(most.second);
  }
  return out;
}

void Admission::Ready(Id id) {
  auto it = waiting_.find(id);
  if (it == waiting_.end() || it->second.ready) return;
  it->second.ready = true;
  if (it->second.promised) return;
  Client& c = clients_.at(it->second.client);
  c.ready.insert(id);
  if (wanting_.insert(it->second.client).second) c.look_again = Clock::time_point::min();
}

void Admission::Forget(Id id) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  std::string client = it->second.client;
  unwait(id);
  dropClientIfUnused(client);
}

std::vector<Admission::Id> Admission::Expired(Clock::time_point now) {
  std::vector<Id> out;
  // Ids grow with arrival, so the map is in the order of waiting time.
  while (!waiting_.empty() && waiting_.begin()->second.since + limits_.wait_limit <= now) {
    out.push_back(waiting_.begin()->first);
    Forget(out.back());
  }
  return out;
}

std::optional<Admission::Id> Admission::End(Id id) {
  auto it = places_.find(id);
  if (it == places_.end()) return std::nullopt;
  Place p = std::move(it->second);
  places_.erase(it);
  --p.owner->held;
  p.owner->places.erase(id);
  std::optional<Id> next;
  if (p.for_one) {
    // The connection this place was given up for takes it, if it still may.
    auto w = waiting_.find(*p.for_one);
    if (w != waiting_.end() && mayTakePlace(clients_.at(w->second.client))) next = *p.for_one;
  }
  if (!next) next = nextInLine();
  if (next) place(*next, waiting_.at(*next).client);
  dropClientIfUnused(p.client);
  return next;
}

std::vector<Admission::Id> Admission::GiveWay(Clock::time_point now, Connections& conns) {
  std::vector<Id> out;
  if (wanting_.empty()) return out;
  // Those holding the fewest places first.
  std::vector<std::pair<std::size_t, std::string>> order;
  for (const std::string& key : wanting_) order.emplace_back(clients_.at(key).held, key);
  std::sort(order.begin(), order.end());
  // Clients not held to long idle connections all see the idle connections in the same order:
  // one look serves them all, however many clients wait.
  std::optional<Look> common;
  std::size_t common_next = 0;
  for (const auto& [held, key] : order) {
    Client& c = clients_.at(key);
    const bool held_back = patient(c);
    // One held to long idle connections looks when one may have become so, not at every turn.
    if (held_back && now < c.look_again) continue;
    Look own;
    std::size_t own_next = 0;
    if (held_back) {
      own = victims(c, now, conns);
    } else if (!common) {
      common = victims(c, now, conns);
    }
    const Look& found = held_back ? own : *common;
    std::size_t& next = held_back ? own_next : common_next;
    while (!c.ready.empty()) {
      std::optional<Id> taken = takeNext(found, next, conns);
      if (!taken) {
        c.look_again = found.long_idle_at ? *found.long_idle_at : now + kLookAgain;
        break;
      }
      Id id = *c.ready.begin();
      c.ready.erase(c.ready.begin());
      Place& p = places_.at(*taken);
      p.leaving = true;
      p.for_one = id;
      waiting_.at(id).promised = *taken;
      out.push_back(*taken);
    }
    if (c.ready.empty()) wanting_.erase(key);
  }
  return out;
}

std::optional<Admission::Id> Admission::GiveWayForDescriptors(Connections& conns) {
  // As for a client that holds nothing yet.
  static const Client kNewcomer;
  std::size_t next = 0;
  std::optional<Id> taken =
      takeNext(victims(kNewcomer, Clock::time_point::min(), conns), next, conns);
  if (taken) places_.at(*taken).leaving = true;
  return taken;
}

bool Admission::WantsFreshIdle() const {
  return std::any_of(wanting_.begin(), wanting_.end(),
                     [&](const std::string& key) { return !patient(clients_.at(key)); });
}

std::optional<Admission::Clock::time_point> Admission::NextDeadline() const {
  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (!waiting_.empty()) consider(waiting_.begin()->second.since + limits_.wait_limit);
  for (const std::string& key : wanting_) {
    const Client& c = clients_.at(key);
    if (patient(c)) consider(c.look_again);
  }
  return next;
}

std::size_t Admission::HeldBy(const std::string& client) const {
  auto it = clients_.find(client);
  return it == clients_.end() ? 0 : it->second.held;
}

std::size_t Admission::WaitingOf(const std::string& client) const {
  auto it = clients_.find(client);
  return it == clients_.end() ? 0 : it->second.queue.size();
}

bool Admission::mayTakePlace(const Client& c) const {
  return c.shared || c.held < limits_.per_client;
}

// The places divided by the clients that hold or wait for one; at least one.
std::size_t Admission::share() const {
  return std::max<std::size_t>(1, limits_.places / std::max<std::size_t>(1, clients_.size()));
}

bool Admission::patient(const Client& c) const {
  return !c.shared && (!mayTakePlace(c) || c.held >= share());
}

void Admission::place(Id id, std::string client) {
  unwait(id);
  Client& c = clients_[client];
  ++c.held;
  c.places.insert(id);
  places_[id] = Place{&c, std::move(client)};
}

void Admission::unwait(Id id) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  const Wait& w = it->second;
  Client& c = clients_.at(w.client);
  if (c.ready.erase(id) > 0 && c.ready.empty()) wanting_.erase(w.client);
  if (w.promised) {
    // The place on its way to it goes to whoever is next in line when it comes free.
    auto p = places_.find(*w.promised);
    if (p != places_.end()) p->second.for_one.reset();
  }
  c.queue.erase(id);
  waiting_.erase(it);
}

std::optional<Admission::Id> Admission::nextInLine() {
  if (Held() >= limits_.places) return std::nullopt;
  std::optional<std::pair<std::size_t, Id>> best;
  for (const auto& [key, c] : clients_) {
    if (c.queue.empty() || !mayTakePlace(c)) continue;
    std::pair<std::size_t, Id> mine{c.held, *c.queue.begin()};
    if (!best || mine < *best) best = mine;
  }
  if (!best) return std::nullopt;
  return best->second;
}

Admission::Look Admission::victims(const Client& for_client, Clock::time_point now,
                                   Connections& conns) const {
  // At its bound, a client only trades an idle connection of its own for a new one.
  const bool own_only = !mayTakePlace(for_client);
  const bool only_long = patient(for_client);
  const std::size_t equal = share();
  Look out;
  // Over an equal share first (0), then any (1); the longest idle first.
  std::vector<std::tuple<int, Clock::time_point, Id>> found;
  auto consider = [&](Id id, const Place& p) {
    if (p.leaving) return;
    auto since = conns.IdleSince(id);
    if (!since) return;
    if (only_long && *since + limits_.long_idle > now) {
      auto at = *since + limits_.long_idle;
      if (!out.long_idle_at || at < *out.long_idle_at) out.long_idle_at = at;
      return;
    }
    int rank = !own_only && !p.owner->shared && p.owner->held > equal ? 0 : 1;
    found.emplace_back(rank, *since, id);
  };
  if (own_only) {
    for (Id id : for_client.places) consider(id, places_.at(id));
  } else {
    for (const auto& [id, p] : places_) consider(id, p);
  }
  std::sort(found.begin(), found.end());
  out.order.reserve(found.size());
  for (const auto& f : found) out.order.push_back(std::get<2>(f));
  return out;
}

std::optional<Admission::Id> Admission::takeNext(const Look& look, std::size_t& next,
                                                 Connections& conns) {
  // One whose client's next request has begun or come meanwhile is passed over.
  while (next < look.order.size()) {
    Id id = look.order[next++];
    if (conns.Take(id)) return id;
  }
  return std::nullopt;
}

void Admission::dropClientIfUnused(const std::string& key) {
  auto it = clients_.find(key);
  if (it != clients_.end() && it->second.held == 0 && it->second.queue.empty()) {
    clients_.erase(it);
  }
}

}  // namespace wendrix::http
