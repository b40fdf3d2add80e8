// A strict reader of the renderer's output for the XSS corpus and the fuzz target: the HTML may
// hold only the renderer's own elements and attributes, balanced, no link inside a link, with
// quoted values, text with every special character escaped, and link and image targets that
// cannot run anything.
#pragma once

#include <string>
#include <string_view>

namespace wendrix::testing {

// An empty text when the markup is clean, otherwise what is wrong and where.
std::string CheckMarkup(std::string_view html);

// The number of task boxes (forms or disabled checkboxes) in rendered Markdown, and how many
// of them are checked.
struct BoxCount {
  int total = 0, checked = 0;
};
BoxCount CountBoxes(std::string_view html);

}  // namespace wendrix::testing
