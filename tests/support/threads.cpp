#include "support/threads.h"

#include <unistd.h>

#include <string>

#include "base/files.h"
#include "base/strings.h"

namespace wendrix::testing {

pid_t ThreadID() { return ::gettid(); }

bool ThreadBlocked(pid_t tid) {
  auto stat = base::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  if (!stat || stat->rfind(')') == std::string::npos) return false;
  // The state follows the name in parentheses: "S" sleeps, "D" waits on I/O.
  const std::string state = stat->substr(stat->rfind(')') + 2, 1);
  return state == "S" || state == "D";
}

}  // namespace wendrix::testing
