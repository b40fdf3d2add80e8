#include <cstdio>

#include "cmd/commands.h"

namespace wendrix::cmd {

int Serve(const std::vector<std::string>&) { return 1; }

}  // namespace wendrix::cmd
