// The external updater in the role it plays for a running wendrix, and the systemctl it is
// started by. The fake systemctl is a script first on PATH that records its arguments and
// fails with output on demand. The updater double reads "update-request", polls the status
// endpoint on 127.0.0.1 with the token until no job runs or the update is forced, and then
// writes "running" and "ok" (or "failed") to "update-status.json" by renaming, appending its
// lines to "update.log".
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "base/error.h"

namespace wendrix::testing {

// A folder with "systemctl" in it: put it first on PATH. Every call appends its arguments as
// one line to args(); while fail() holds a text the call prints it and exits 1.
class FakeSystemctl {
 public:
  explicit FakeSystemctl(std::string dir);
  const std::string& bin() const { return bin_; }
  std::string args() const;
  void Fail(const std::string& output) const;
  void Succeed() const;

 private:
  std::string dir_, bin_;
};

class UpdaterDouble {
 public:
  // base_url: "http://127.0.0.1:PORT" of the wendrix it updates.
  UpdaterDouble(std::string base_url, std::string token, std::string state_dir);
  ~UpdaterDouble();
  // Runs once in the background, ending with result "ok" or "failed".
  void Start(std::string result = "ok");
  // Waits for the run to end; its error when it could not do its part.
  Status Wait();

 private:
  Status run(const std::string& result);

  std::string base_url_, token_, state_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  Status outcome_;
};

}  // namespace wendrix::testing
