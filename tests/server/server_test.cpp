/*
 * Checks how a bare Server settles its storage path and what its handler answers with no store
 * behind it. The path comes from AdoptStorage or, failing that, from Cfg on the first read;
 * AfterStorage is told of the non-empty paths adopted.
 */
#include "server/core/server.h"

#include <gtest/gtest.h>

#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace wendrix::server {
namespace {

TEST(Storage, FirstReadAdoptsTheConfigurationUnlessAdoptedBefore) {
  Server lazy;
  lazy.Cfg.StoragePath = "/srv/configured";
  EXPECT_EQ(lazy.StoragePath(), "/srv/configured");

  Server adopted;
  adopted.Cfg.StoragePath = "/srv/configured";
  adopted.AdoptStorage("");
  EXPECT_EQ(adopted.StoragePath(), "") << "an adopted empty path is a choice too";
}

TEST(Storage, AfterStorageSeesNonEmptyPathsOutsideTheLock) {
  Server s;
  std::vector<std::string> told;
  s.AfterStorage = [&](const std::string& path) {
    told.push_back(path + " now " + s.StoragePath());  // Would deadlock under the lock.
  };
  // The empty path goes first and leaves no entry in told, so the list starts with /data/one.
  s.AdoptStorage("");
  s.AdoptStorage("/data/one");
  s.AdoptStorage("/data/two");
  EXPECT_EQ(told, (std::vector<std::string>{"/data/one now /data/one", "/data/two now /data/two"}));
}

TEST(Handler, HealthAnswersWithoutStoreOrStorage) {
  Server s;
  http::Handler h = s.Handler();
  http::Recorder w;
  auto r = http::Request::Make("GET", "/healthz");
  h(w, r);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "ok\n");

  // A separate recorder, since w already holds the first answer.
  http::Recorder other;
  auto missing = http::Request::Make("GET", "/nothing-here");
  h(other, missing);
  EXPECT_EQ(other.Code(), 404);
}

}  // namespace
}  // namespace wendrix::server
