// UTF-8 helpers. Text limits count characters (code points); text from git and from users may
// be invalid UTF-8, which is repaired with U+FFFD before it is cut or written as JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wendrix::base {

inline constexpr char32_t kBadRune = 0xFFFD;

// Decodes the first character of s; *len receives the bytes it used (1 for a bad byte, 0 for
// empty input). A bad or overlong sequence, a surrogate or a value above U+10FFFF gives kBadRune.
char32_t DecodeRune(std::string_view s, std::size_t* len);
void AppendRune(std::string& out, char32_t r);  // Invalid values append U+FFFD.

bool ValidUTF8(std::string_view s);
// Each byte that is not part of a valid sequence becomes U+FFFD.
std::string MakeValidUTF8(std::string_view s);
std::size_t RuneCount(std::string_view s);
// The first n characters of s (s made valid first).
std::string CutRunes(std::string_view s, std::size_t n);
// Unicode white space: the ASCII kind, NEL, no-break space, the space separators and the line
// and paragraph separators.
bool IsUnicodeSpace(char32_t r);
// s without the Unicode white space at its start and end; bytes that are not valid UTF-8 are
// not white space and stay.
std::string_view TrimUnicodeSpace(std::string_view s);
// Whether a code point is a format character (Unicode's general category Cf): invisible marks
// such as the zero-width space, the word joiner, the byte order mark, the soft hyphen, the
// Mongolian vowel separator, the direction controls and the tag characters.
bool IsFormatChar(char32_t r);
// Whether a code point is a combining mark (general category M: nonspacing, spacing and
// enclosing marks), which is drawn on the character before it and is no character of its own.
bool IsCombiningMark(char32_t r);
// Whether s has no visible base character: empty, or only white space, format characters,
// characters that draw nothing (the Hangul fillers, the blank Braille pattern, unassigned
// default-ignorable code points) and combining marks, which have no character to sit on.
bool ShowsAsNothing(std::string_view s);
// Whether a code point is printable text (not a control or formatting character).
bool IsPrintable(char32_t r);
// Whether a code point changes the direction in which the text around it is shown (the marks,
// embeddings, overrides and isolates of the bidirectional algorithm): "x\u202Etxt.exe" shows
// as "xexe.txt".
bool IsBidiControl(char32_t r);
// Whether s holds such a code point.
bool HasBidiControl(std::string_view s);

// The longest start of s of at most n bytes that does not end inside a character.
std::string_view CutBytes(std::string_view s, std::size_t n);
// s with every character lower-cased by Unicode's simple case mapping (the C.UTF-8 locale's;
// ASCII only where the system lacks that locale); bytes that are no valid UTF-8 stay as they are.
std::string LowerText(std::string_view s);

}  // namespace wendrix::base
