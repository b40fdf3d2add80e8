// Shared steps of the backup end-to-end tests: a backup connection made the way the
// administration page makes one, and the check that a restore left no staging behind.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "backup/conn.h"
#include "gitsite.h"

namespace wendrix::e2e {

// A connection made the way the administration page makes one: its key.
inline std::string AddConnection(const GitSite& site, const std::string& name) {
  backup::Manager mgr(site.state());
  auto added = mgr.Add(name, "rix");
  EXPECT_TRUE(added) << added.error().Text();
  return added ? added->Key : "";
}

// No staging folder in either place, and the last stage's marker gone.
inline void ExpectNoStaging(const GitSite& site, const std::string& what) {
  const std::string roots[] = {site.state(), site.storage()};
  for (const std::string& root : roots) {
    for (const char* name : {".restore", ".backup", ".restore-old"}) {
      EXPECT_FALSE(base::Exists(root + "/" + name)) << what << ": " << root << "/" << name;
    }
  }
}

}  // namespace wendrix::e2e
