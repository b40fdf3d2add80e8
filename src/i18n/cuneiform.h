// The "cuneiform" pseudo-language: English text rewritten word by word in signs of the
// Unicode Cuneiform block, by a rough phonetic reading cut into syllables. Everything that is
// not a word (numbers, punctuation, blanks, markup, printf-style verbs such as "%d" or
// "%[1]q") passes through unchanged, so a rendered text can still be formatted.
#pragma once

#include <string>
#include <string_view>

namespace wendrix::i18n {

// Invalid UTF-8 in the input comes out as U+FFFD.
std::string Transliterate(std::string_view text);

}  // namespace wendrix::i18n
