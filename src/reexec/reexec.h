// Restarting the running program in place: the same process (and process id) runs a fresh
// copy of the program with the arguments and environment it is given, so a service manager
// that watches the process keeps watching it. Uses base.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace wendrix::reexec {

// The running program's own file, as the kernel knows it. When the file was replaced since the
// start (an update renamed a new program over it), this is the path, which now names the new
// program.
Result<std::string> OwnPath();

// The argument list the process was started with, the program's own name first.
Result<std::vector<std::string>> OwnArgs();

// The complete current environment, "NAME=value" entries.
std::vector<std::string> Environment();

// Replaces the running program with a fresh copy of program, with exactly the argument list
// (the program's own name first; when it is empty, the program path alone) and environment.
// Standard input, output and error carry over, and the descriptors in keep (a held lock that
// the new copy takes over); every other descriptor is closed on the way, so listening ports
// are free for the new copy. Signals are unblocked for the new copy. Does not return when the
// start succeeds; otherwise the start's error comes back and the process is as it was.
Status Exec(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::vector<int>& keep = {});

}  // namespace wendrix::reexec
