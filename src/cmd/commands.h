// The commands behind the dispatch; each returns the process's exit status.
#pragma once

#include <string>
#include <vector>

namespace wendrix::cmd {

int Serve(const std::vector<std::string>& args);
int Hook(const std::vector<std::string>& args);
int TokenCommand(const std::vector<std::string>& args);

}  // namespace wendrix::cmd
