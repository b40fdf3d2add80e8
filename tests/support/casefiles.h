// Input and expected-output files kept side by side (cases/NAME.md beside cases/NAME.html):
// listing them and showing where an output differs from what a file expects.
#pragma once

#include <string>
#include <vector>

namespace wendrix::testing {

// The names (without the extension) of the files in the folder that end in the extension,
// sorted.
std::vector<std::string> CaseNames(const std::string& dir, const std::string& extension);

// The lines that differ, as "-want" / "+got" pairs with their line numbers; empty when equal.
std::string LineDiff(const std::string& want, const std::string& got);

}  // namespace wendrix::testing
