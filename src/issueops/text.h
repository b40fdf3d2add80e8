// Unicode case for names typed by people: lower case and the comparison under case folding.
// Not for other modules.
#pragma once

#include <string>
#include <string_view>

namespace wendrix::issueops::detail {

// Every character in lower case (simple mappings); bad bytes become U+FFFD.
std::string lowerText(std::string_view s);
// Equal character for character when both are folded to one case (simple folding).
bool equalFold(std::string_view a, std::string_view b);

}  // namespace wendrix::issueops::detail
