// A thread's log records held back (log.cpp): for work whose lines mean nothing once it is known
// to be void, as a step of a change whose repository was deleted meanwhile. Uses base's logger.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wendrix::base {

class Logger;

// Holds the records this thread logs, through any logger, until Release writes them in their
// order (with the time each was made) or Drop lets them go. What it holds when it goes is
// released. A hold made inside another hands its released lines to that one. Past kMost lines it
// releases what it holds, so it never grows without bound. The loggers outlive it.
class LogHold {
 public:
  static constexpr std::size_t kMost = 1000;
  LogHold();
  ~LogHold();
  LogHold(const LogHold&) = delete;
  LogHold& operator=(const LogHold&) = delete;

  bool Empty() const { return lines_.empty(); }
  void Release();
  // Lets the held lines go; how many they were.
  std::size_t Drop();

 private:
  friend class Logger;
  // A record as its logger would have written it, and where.
  struct line {
    std::mutex* mu;
    const std::function<void(std::string_view)>* sink;
    std::string text;
  };
  void hold(line l);

  std::vector<line> lines_;
  LogHold* outer_;
};

}  // namespace wendrix::base
