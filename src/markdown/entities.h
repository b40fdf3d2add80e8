// HTML character references: the HTML5 table of named references (entity_table.cpp) and the
// decoding of an attribute value the way a browser decodes it. Inside the markdown module only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wendrix::markdown {

// The value of a hexadecimal digit, or -1 for any other byte.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
inline bool isHex(char c) { return hexValue(c) >= 0; }

struct NamedEntity {
  const char* name;   // Without the "&"; with the final ";" where the reference has one.
  const char* value;  // UTF-8.
};
// Sorted by name in byte order.
extern const NamedEntity kNamedEntities[];
extern const std::size_t kNamedEntityCount;

// Decodes the character references of an attribute value: decimal and hexadecimal references
// (with or without ";"; zero, surrogates and values past U+10FFFF become U+FFFD, and 0x80 to
// 0x9F map as in windows-1252) and named references, the longest name that fits. A name
// without its ";" followed by "=" or a letter or digit stays as written, as in a browser.
std::string UnescapeAttr(std::string_view s);

}  // namespace wendrix::markdown
