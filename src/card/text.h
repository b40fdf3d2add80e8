// The text helpers of the card layout, shared by text.cpp, layout.cpp and their tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wendrix::card {

// The words of the text: the pieces between runs of Unicode white space (line feeds included).
// Bytes that are not UTF-8 are not white space and stay as they are.
std::vector<std::string_view> words(std::string_view text);

// The words of the text laid into lines of at most width characters, at most limit lines;
// words past the last line are dropped without a mark, and a word longer than the width is a
// line of its own.
std::vector<std::string> wrap(std::string_view text, int width, int limit);

// Text escaped for XML character data and quoted attribute values; characters XML cannot hold
// (and bytes that are not UTF-8) become U+FFFD.
std::string xmlText(std::string_view text);

// The first character of the trimmed text in upper case (one character to one), or "".
std::string clipInitial(std::string_view text);

}  // namespace wendrix::card
