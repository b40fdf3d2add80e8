#include "cmd/cmd.h"

namespace wendrix::cmd {

const std::string& ExampleConfig() {
  static const std::string text = "";
  return text;
}

}  // namespace wendrix::cmd
