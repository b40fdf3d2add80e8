// The job log that the whole system shares: lines of local time, TAB and text, with
// "section_start:" and "section_end:" markers; and the sink that turns a job's output into such
// lines, masked and stamped, one store append per line. Uses base, ci (masking) and store (the
// log's cap).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/jobs.h"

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

}  // namespace wendrix::runner
