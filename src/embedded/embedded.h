// Files built into the executable (templates, static assets, Dockerfiles, message catalogs),
// found by their path relative to the project root. The program reads no file of its own at
// run time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendrix::embedded {

// The bytes of one built-in file, such as Open("static/style.css"); absent when there is none.
std::optional<std::string_view> Open(std::string_view path);

// The paths of every built-in file below a folder ("templates/"), sorted.
std::vector<std::string> List(std::string_view prefix);

}  // namespace wendrix::embedded
