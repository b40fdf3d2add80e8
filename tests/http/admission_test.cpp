// The places of the HTTP server and the connections waiting for one: who is served, who waits,
// which idle connection gives way, and the bounds on waiting.
#include "http/admission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace wendrix::http {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using Clock = Admission::Clock;

// The served connections as the test sets them: idle since a time, or serving a request.
class FakeConnections : public Admission::Connections {
 public:
  void Idle(Admission::Id id, Clock::time_point since) { idle_[id] = since; }
  void Busy(Admission::Id id) { idle_.erase(id); }
  // The client has sent its next request, which the connection has not begun to read yet.
  void RequestCame(Admission::Id id) { came_.insert(id); }
  bool Taken(Admission::Id id) const { return taken_.count(id) > 0; }
  mutable std::size_t looks = 0;  // Calls of IdleSince.

  std::optional<Clock::time_point> IdleSince(Admission::Id id) const override {
    ++looks;
    auto it = idle_.find(id);
    if (it == idle_.end()) return std::nullopt;
    return it->second;
  }
  bool Take(Admission::Id id) override {
    if (came_.count(id) > 0 || idle_.erase(id) == 0) return false;
    taken_.insert(id);
    return true;
  }

 private:
  std::map<Admission::Id, Clock::time_point> idle_;
  std::set<Admission::Id> came_, taken_;
};

class AdmissionTest : public ::testing::Test {
 protected:
  Admission make(std::size_t places, std::size_t per_client, std::size_t waiting = 100) {
    return Admission({places, per_client, waiting, 60s, 30s});
  }
  // A served connection that answered its request and now waits for the next, at t0 + at.
  void idleAt(Admission::Id id, std::chrono::seconds at) { conns.Idle(id, t0 + at); }

  Clock::time_point t0 = Clock::now();
  FakeConnections conns;
};

TEST_F(AdmissionTest, FreePlacesAreTakenAndAClientWaitsAtItsBound) {
  Admission a = make(4, 2);
  EXPECT_TRUE(a.Arrive(1, "A", false, t0).serve);
  EXPECT_TRUE(a.Arrive(2, "A", false, t0).serve);
  // Two places are free, but A holds its bound.
  EXPECT_FALSE(a.Arrive(3, "A", false, t0).serve);
  EXPECT_TRUE(a.Arrive(4, "B", false, t0).serve);
  EXPECT_EQ(a.Held(), 3u);
  EXPECT_EQ(a.WaitingOf("A"), 1u);
  // A's own place coming free lets its waiting connection in.
  EXPECT_EQ(a.End(1), std::optional<Admission::Id>(3));
  EXPECT_EQ(a.HeldBy("A"), 2u);
  // A peer that carries many clients has no bound of its own.
  EXPECT_TRUE(a.Arrive(5, "P", true, t0).serve);
  EXPECT_EQ(a.Held(), 4u);
  EXPECT_FALSE(a.Arrive(6, "P", true, t0).serve) << "no place is free";
}

TEST_F(AdmissionTest, AFreedPlaceGoesToTheClientHoldingFewest) {
  Admission a = make(4, 4);
  for (Admission::Id id = 1; id <= 3; ++id) ASSERT_TRUE(a.Arrive(id, "A", false, t0).serve);
  ASSERT_TRUE(a.Arrive(4, "B", false, t0).serve);
  ASSERT_FALSE(a.Arrive(5, "A", false, t0).serve);  // A holds 3, came first.
  ASSERT_FALSE(a.Arrive(6, "C", false, t0).serve);  // C holds none.
  ASSERT_FALSE(a.Arrive(7, "B", false, t0).serve);  // B holds 1.
  EXPECT_EQ(a.End(1), std::optional<Admission::Id>(6));
  EXPECT_EQ(a.End(2), std::optional<Admission::Id>(5)) << "A and B hold one each; A's came first";
  EXPECT_EQ(a.End(3), std::optional<Admission::Id>(7));
  EXPECT_EQ(a.End(4), std::nullopt);
  EXPECT_EQ(a.Waiting(), 0u);
}

TEST_F(AdmissionTest, IdleConnectionsGiveWayToClientsThatHaveSpoken) {
  // A holds three places, B one; all four are idle, B's the longest.
  Admission a = make(4, 4);
  for (Admission::Id id = 1; id <= 3; ++id) ASSERT_TRUE(a.Arrive(id, "A", false, t0).serve);
  ASSERT_TRUE(a.Arrive(4, "B", false, t0).serve);
  idleAt(4, 1s);
  idleAt(2, 2s);
  idleAt(1, 3s);
  idleAt(3, 4s);
  // A silent newcomer takes nobody's place.
  ASSERT_FALSE(a.Arrive(5, "C", false, t0).serve);
  EXPECT_THAT(a.GiveWay(t0 + 5s, conns), IsEmpty());
  // Once it has spoken, A (over an equal share: 4 places / 3 clients) gives way with its
  // longest idle connection; B's, idle longer, stays.
  a.Ready(5);
  EXPECT_THAT(a.GiveWay(t0 + 5s, conns), ElementsAre(2));
  EXPECT_THAT(a.GiveWay(t0 + 5s, conns), IsEmpty()) << "one place is on its way already";
  EXPECT_TRUE(conns.Taken(2));
  conns.Busy(1);  // Its next request begins.
  EXPECT_EQ(a.End(2), std::optional<Admission::Id>(5));
  EXPECT_EQ(a.HeldBy("C"), 1u);
}

TEST_F(AdmissionTest, BehindAProxyTheLongestIdleGivesWay) {
  // Every connection comes from the proxy, which no bound per client applies to.
  Admission a = make(3, 1);
  for (Admission::Id id = 1; id <= 3; ++id) ASSERT_TRUE(a.Arrive(id, "P", true, t0).serve);
  idleAt(2, 1s);
  idleAt(3, 2s);
  idleAt(1, 3s);
  ASSERT_FALSE(a.Arrive(4, "P", true, t0).serve);
  a.Ready(4);
  // A connection whose client has just sent its next request is passed over.
  conns.RequestCame(2);
  EXPECT_THAT(a.GiveWay(t0 + 5s, conns), ElementsAre(3));
  ASSERT_FALSE(a.Arrive(5, "P", true, t0).serve);
  a.Ready(5);
  EXPECT_THAT(a.GiveWay(t0 + 5s, conns), ElementsAre(1));
  EXPECT_EQ(a.End(3), std::optional<Admission::Id>(4));
  EXPECT_EQ(a.End(1), std::optional<Admission::Id>(5));
}

// A client that opens a connection again as soon as one of its own is closed must not make the
// server close and open connections as fast as it likes: one that holds an equal share already
// is given only the places of connections idle for long, and at its bound only its own.
TEST_F(AdmissionTest, AClientHoldingItsShareTakesOnlyLongIdlePlaces) {
  Admission a = make(4, 4);
  for (Admission::Id id = 1; id <= 3; ++id) ASSERT_TRUE(a.Arrive(id, "A", false, t0).serve);
  ASSERT_TRUE(a.Arrive(4, "B", false, t0).serve);
  idleAt(1, 1s);
  idleAt(2, 2s);
  idleAt(4, 3s);
  ASSERT_FALSE(a.Arrive(5, "A", false, t0 + 5s).serve);
  a.Ready(5);
  EXPECT_THAT(a.GiveWay(t0 + 10s, conns), IsEmpty()) << "none is long idle yet";
  EXPECT_EQ(a.NextDeadline(), t0 + 31s) << "when the first becomes long idle";
  // B, below its share (2 of 4 places), need not wait: A's longest idle goes for it.
  ASSERT_FALSE(a.Arrive(6, "B", false, t0 + 10s).serve);
  a.Ready(6);
  EXPECT_THAT(a.GiveWay(t0 + 10s, conns), ElementsAre(1));
  EXPECT_THAT(a.GiveWay(t0 + 32s, conns), ElementsAre(2));
}

TEST_F(AdmissionTest, AClientAtItsBoundTradesOnlyItsOwnLongIdleConnections) {
  Admission a = make(4, 2);
  ASSERT_TRUE(a.Arrive(1, "A", false, t0).serve);
  ASSERT_TRUE(a.Arrive(2, "A", false, t0).serve);
  ASSERT_TRUE(a.Arrive(3, "B", false, t0).serve);
  idleAt(3, 1s);  // B's is the longest idle.
  idleAt(1, 2s);
  ASSERT_FALSE(a.Arrive(4, "A", false, t0).serve);
  a.Ready(4);
  EXPECT_THAT(a.GiveWay(t0 + 10s, conns), IsEmpty());
  EXPECT_EQ(a.NextDeadline(), t0 + 32s);
  EXPECT_THAT(a.GiveWay(t0 + 40s, conns), ElementsAre(1));
  EXPECT_EQ(a.End(1), std::optional<Admission::Id>(4));
  // Now none of A's is idle: its next waits, B's idle connection stays.
  ASSERT_FALSE(a.Arrive(5, "A", false, t0 + 40s).serve);
  a.Ready(5);
  EXPECT_THAT(a.GiveWay(t0 + 100s, conns), IsEmpty());
  EXPECT_EQ(a.WaitingOf("A"), 1u);
}

TEST_F(AdmissionTest, APlaceGivenUpGoesToWhomItWasGivenUpFor) {
  Admission a = make(2, 2);
  ASSERT_TRUE(a.Arrive(1, "A", false, t0).serve);
  ASSERT_TRUE(a.Arrive(2, "A", false, t0).serve);
  idleAt(1, 1s);
  ASSERT_FALSE(a.Arrive(3, "B", false, t0).serve);  // Silent, first in line.
  ASSERT_FALSE(a.Arrive(4, "C", false, t0).serve);
  a.Ready(4);
  ASSERT_THAT(a.GiveWay(t0 + 5s, conns), ElementsAre(1));
  EXPECT_EQ(a.End(1), std::optional<Admission::Id>(4));
  // When that one has gone meanwhile, the place goes to the next in line.
  idleAt(2, 2s);
  ASSERT_FALSE(a.Arrive(5, "D", false, t0).serve);
  a.Ready(5);
  ASSERT_THAT(a.GiveWay(t0 + 5s, conns), ElementsAre(2));
  a.Forget(5);
  EXPECT_EQ(a.End(2), std::optional<Admission::Id>(3));
}

TEST_F(AdmissionTest, WaitingIsBoundedInNumberAndTime) {
  Admission a = make(1, 1, 3);
  ASSERT_TRUE(a.Arrive(1, "B", false, t0).serve);
  ASSERT_FALSE(a.Arrive(2, "C", false, t0).serve);
  ASSERT_FALSE(a.Arrive(3, "A", false, t0 + 1s).serve);
  ASSERT_FALSE(a.Arrive(4, "A", false, t0 + 2s).serve);
  // The queue is full: the client with the most waiting lets its newest go, also when that
  // is the connection just come.
  auto flood = a.Arrive(5, "A", false, t0 + 3s);
  EXPECT_EQ(flood.pushed_out, std::optional<Admission::Id>(5));
  auto other = a.Arrive(6, "D", false, t0 + 4s);
  EXPECT_EQ(other.pushed_out, std::optional<Admission::Id>(4));
  EXPECT_EQ(a.WaitingOf("A"), 1u);
  EXPECT_EQ(a.WaitingOf("D"), 1u);
  // Those that waited past the limit go, oldest first.
  EXPECT_EQ(a.NextDeadline(), t0 + 60s);
  EXPECT_THAT(a.Expired(t0 + 60s + 500ms), ElementsAre(2));
  EXPECT_THAT(a.Expired(t0 + 70s), ElementsAre(3, 6));
  EXPECT_EQ(a.NextDeadline(), std::nullopt);
  EXPECT_EQ(a.End(1), std::nullopt);
}

TEST_F(AdmissionTest, OutOfDescriptorsTheLongestIdleGivesWay) {
  Admission a = make(8, 8);
  ASSERT_TRUE(a.Arrive(1, "A", false, t0).serve);
  ASSERT_TRUE(a.Arrive(2, "B", false, t0).serve);
  EXPECT_EQ(a.GiveWayForDescriptors(conns), std::nullopt) << "nobody is idle";
  idleAt(2, 1s);
  idleAt(1, 2s);
  EXPECT_EQ(a.GiveWayForDescriptors(conns), std::optional<Admission::Id>(2));
  EXPECT_TRUE(conns.Taken(2));
  EXPECT_EQ(a.End(2), std::nullopt);
  EXPECT_EQ(a.Held(), 1u);
}

// Many clients waiting at once (every one of its own network, as an attacker with many IPv6
// networks has) cost the bookkeeping one look at the places per turn, not one per client: the
// server holds its lock while it looks.
TEST_F(AdmissionTest, ManyWaitingClientsCostOneLookAtThePlaces) {
  constexpr Admission::Id kPlaces = 200, kClients = 200;
  Admission a = make(kPlaces, kPlaces, kClients);
  for (Admission::Id id = 1; id <= kPlaces; ++id) {
    ASSERT_TRUE(a.Arrive(id, "held" + std::to_string(id), false, t0).serve);
  }
  idleAt(1, 1s);  // One idle place; every other one serves a request.
  for (Admission::Id id = kPlaces + 1; id <= kPlaces + kClients; ++id) {
    ASSERT_FALSE(a.Arrive(id, "new" + std::to_string(id), false, t0).serve);
    a.Ready(id);
  }
  conns.looks = 0;
  EXPECT_THAT(a.GiveWay(t0 + 5s, conns), ElementsAre(1));
  EXPECT_LE(conns.looks, kPlaces);
  conns.looks = 0;
  EXPECT_THAT(a.GiveWay(t0 + 6s, conns), IsEmpty());
  EXPECT_LE(conns.looks, kPlaces);
}

}  // namespace
}  // namespace wendrix::http
