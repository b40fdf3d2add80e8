// Whether another thread of the test is blocked: the condition a test waits for before it
// frees what that thread waits on, so that the hand-over itself is what it checks.
#pragma once

#include <sys/types.h>

namespace wendrix::testing {

// The kernel's id of the calling thread.
pid_t ThreadID();

// Whether the thread of this process with that id is asleep in the kernel (waiting on a lock,
// a condition, a timer or I/O) rather than running.
bool ThreadBlocked(pid_t tid);

}  // namespace wendrix::testing
