// The languages of the program, in the order pages list them, with their own names: the one
// list that parsing a code, the page templates and the language picker read.
#pragma once

#include <string_view>

namespace wendrix::i18n {

struct Language {
  std::string_view code;
  std::string_view name;  // In the language itself.
};

inline constexpr Language kLanguages[] = {
    {"en", "English"},  {"nl", "Nederlands"},       {"de", "Deutsch"},
    {"fr", "Français"}, {"cuneiform", "Cuneiform"},
};

}  // namespace wendrix::i18n
