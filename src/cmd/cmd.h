// The program's entry: command dispatch and the commands serve, hook pre-receive,
// token create, example-config and version. Uses config, store, gitrepo and the web server.
#pragma once

#include <string>
#include <vector>

namespace wendrix::cmd {

inline constexpr const char* kVersion = "v0.2.0";

// Runs the command named by args[0] (the program name already removed) and returns the exit
// status. Output goes to standard output and standard error.
int Main(const std::vector<std::string>& args);

// The commented example configuration that "example-config" prints.
const std::string& ExampleConfig();

}  // namespace wendrix::cmd
