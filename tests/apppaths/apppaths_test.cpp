/*
 * Checks which config file and data directory are chosen. The system name, flag, environment value
 * and file-exists answer go in as plain arguments, so neither the machine's own settings nor its
 * disk matter.
 */
#include "apppaths/apppaths.h"

#include <gtest/gtest.h>

namespace wendrix::apppaths {
namespace {

TEST(ConfigFile, LookupOrder) {
  struct Case {
    const char* name;
    const char* os;
    const char* flag;
    const char* env;
    bool local_exists;
    const char* want;
  };
  // The cases run from the strongest source to the weakest. A value of only spaces counts as
  // unset, so " " in the environment falls through to the default.
  const Case cases[] = {
      {"flag wins, trimmed", "linux", " /srv/w.yml ", "/env.yml", true, "/srv/w.yml"},
      {"blank flag: environment, trimmed", "linux", "  ", " /env.yml\n", true, "/env.yml"},
      {"local file when it exists", "linux", "", "", true, "wendrix.yml"},
      {"system default", "linux", "", " ", false, "/etc/wendrix/config.yml"},
      {"windows: data directory", "windows", "", "", false,
       "C:\\Users\\a\\AppData\\Local\\Wendrix\\config.yml"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(configFile(c.os, c.flag, c.env, "wendrix.yml", c.local_exists,
                         "/etc/wendrix/config.yml", "C:\\Users\\a\\AppData\\Local\\Wendrix"),
              c.want)
        << c.name;
  }
}

TEST(DataDir, PerSystem) {
  EXPECT_EQ(dataDir("linux", "/var/lib/wendrix", "Wendrix", "C:\\x", "/home/a/.cache"),
            "/var/lib/wendrix");
  EXPECT_EQ(dataDir("windows", "/var/lib/wendrix", "Wendrix", " C:\\Local ", "C:\\Cache"),
            "C:\\Local\\Wendrix");
  // A blank local directory falls back to the cache directory.
  EXPECT_EQ(dataDir("windows", "/var/lib/wendrix", "Wendrix", "  ", "C:\\Cache"),
            "C:\\Cache\\Wendrix");
  // With neither directory known, the bare application name remains, a relative path.
  EXPECT_EQ(dataDir("windows", "/var/lib/wendrix", "Wendrix", "", ""), "Wendrix");
  EXPECT_EQ(DataDir("/var/lib/wendrix", "Wendrix"), "/var/lib/wendrix");
}

}  // namespace
}  // namespace wendrix::apppaths
