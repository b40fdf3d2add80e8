// The job log that the whole system shares: lines of local time, TAB and text, with
// "section_start:" and "section_end:" markers; the sink that turns a job's output into such
// lines, masked and stamped; and the batch that hands them to the store a few appends at a time.
// Uses base, ci (masking) and store (the log's cap).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/ci/jobs.h"

namespace wendrix::runner {

// One stored log line: the current local time in RFC 3339 with whole seconds and its offset
// ("Z" for UTC), TAB, the text and a line feed.
std::string stamp(std::string_view text);
// The same for a given moment.
std::string stampAt(std::chrono::system_clock::time_point t, std::string_view text);

// "%02d:%02d" of whole minutes and seconds.
std::string elapsedText(std::chrono::system_clock::duration d);

// The longest output line kept whole: the stored log's cap. A line that reaches it without a
// line feed is written as it stands, so output without line feeds cannot grow memory.
inline constexpr std::size_t kMaxLogLine = store::kMaxJobLogBytes;

class logSink {
 public:
  using Clock = std::chrono::system_clock;
  // Receives every finished, stamped line.
  using Out = std::function<void(const std::string& line)>;

  explicit logSink(Out out, std::vector<std::string> secrets = {},
                   std::function<Clock::time_point()> now = nullptr);

  // Appends output; every complete line is emitted with its trailing carriage returns removed.
  std::size_t Write(std::string_view bytes);
  // Emits what follows the last line feed unless it is only white space.
  void flush();
  // Masks, keeps the section state and stamps the line.
  void emit(std::string_view line);
  // Ends the open section with "section_end:<id>:done" and its elapsed time.
  void closeSection();
  void section(std::string_view id, std::string_view title);
  // The values masked in every later line.
  void setSecrets(std::vector<std::string> secrets);

 private:
  void emitLocked(std::string_view line);

  std::mutex mu_;
  Out out_;
  std::vector<std::string> secrets_;
  std::function<Clock::time_point()> now_;
  std::string partial_;
  std::string current_;  // The open section's whole opening line; empty when none is open.
  Clock::time_point opened_{};
};

// Collects finished log lines and appends them to the stored log in batches: at once when a
// batch reaches max_bytes, otherwise once every interval while lines wait, so that a job's
// output costs a few store writes a second whatever its rate, and a live reader sees it
// within the interval. Batches go out in order, one at a time. Once the lines handed over pass
// the stored log's cap (the store then has dropped the rest), later lines are dropped here
// without a write. Safe from any thread.
class logBatch {
 public:
  using Append = std::function<void(const std::string& text)>;
  static constexpr std::chrono::milliseconds kInterval{250};
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 10;

  explicit logBatch(Append append, std::chrono::milliseconds every = kInterval,
                    std::size_t max_bytes = kMaxBytes);
  logBatch(const logBatch&) = delete;
  logBatch& operator=(const logBatch&) = delete;
  ~logBatch();  // Appends what is left.

  void Add(const std::string& line);
  // Appends what waits now.
  void Flush();

 private:
  const Append append_;
  const std::chrono::milliseconds every_;
  const std::size_t max_bytes_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string pending_;     // Guarded by mu_.
  std::mutex write_mu_;     // Held while a batch is appended, so batches keep their order.
  std::size_t handed_ = 0;  // Bytes appended so far; guarded by write_mu_.
  std::jthread timer_;      // Last: it stops before the rest goes.
};

}  // namespace wendrix::runner
