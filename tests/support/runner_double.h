// A separate runner of our own for end-to-end tests: it registers with a registration token,
// long-polls the server for jobs over HTTP, runs each payload with the built-in runner's
// RunRemote on this machine's docker engine (cloning with its runner token, fetching the
// job's inputs), posts the log line by line and a heartbeat every second, uploads the declared
// artifacts and reports the result. It records the status of every call it made.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::testing {

class TestRunner {
 public:
  struct Options {
    std::string base_url;  // "http://127.0.0.1:PORT"
    std::string machine;   // A folder of its own: storage (caches) and work folders.
    std::string name = "test-runner";
    std::string version = "test-1";
    // The docker network of its jobs; empty: "bridge". "host" lets a job's own calls reach
    // the server on the machine's loopback, as the release tests need.
    std::string network;
  };
  // Registers with the registration token; the runner does not poll before Start.
  static Result<std::unique_ptr<TestRunner>> Register(const Options& opts,
                                                      const std::string& reg_token);
  ~TestRunner();  // Stops and waits.

  void Start();
  void Stop();

  std::int64_t id() const { return id_; }
  const std::string& token() const { return token_; }
  // The job ids it was handed, in order.
  std::vector<std::int64_t> Jobs() const;
  // The job ids whose end it has reported (finished, failed or stopped), in order.
  std::vector<std::int64_t> Finished() const;
  // The number of calls answered 401.
  int Unauthorized() const { return unauthorized_.load(); }

 private:
  TestRunner() = default;
  void loop();
  void runJob(const std::string& payload);
  struct answer {
    int status = 0;
    std::string body;
  };
  answer call(const base::Context& ctx, const std::string& method, const std::string& path,
              std::string body, const std::string& type = "application/json");

  Options opts_;
  std::int64_t id_ = 0;
  std::string token_;
  base::CancelFunc stop_;
  base::Context ctx_ = base::Context::Background();
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::int64_t> jobs_;      // Guarded by mu_.
  std::vector<std::int64_t> finished_;  // Guarded by mu_.
  std::atomic<int> unauthorized_{0};
};

}  // namespace wendrix::testing
