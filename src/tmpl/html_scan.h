// The HTML scanner behind context-dependent escaping: it follows template text through the
// states of an HTML tokenizer that matter for escaping (text, tags, attribute names and values,
// comments, and the raw text of script, style, title and textarea). Markup it cannot follow
// with certainty (a tag or end tag cut by an action, a comment opener inside a script, markup
// inside a title) is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrix::tmpl::detail {

enum class St : std::uint8_t {
  kText,         // HTML text.
  kTagName,      // After "<" or "</", reading the tag name.
  kTag,          // Inside a tag, before an attribute name.
  kAttrName,     // Reading an attribute name.
  kAfterName,    // After an attribute name, before "=" or the next attribute.
  kBeforeValue,  // After "=".
  kUnquoted,     // An unquoted attribute value.
  kQuoted,       // A quoted attribute value.
  kComment,      // Inside <!-- -->.
  kBogus,        // Inside <!...>, <?...> or a malformed end tag.
  kRcdata,       // The text of <title> or <textarea>.
  kRaw,          // The content of <script>, <style> and other raw text elements.
  kJson,         // The content of <script type="application/json">.
};

enum class Elem : std::uint8_t {
  kNone,
  kScript,
  kStyle,
  kTitle,
  kTextarea,
  kXmp,
  kIframe,
  kNoembed,
  kNoframes,
  kPlaintext,
};

enum class Attr : std::uint8_t { kNone, kPlain, kUrl, kRefused, kScriptType };
enum class Url : std::uint8_t { kStart, kPart, kQuery, kUnknown };

struct Ctx {
  St st = St::kText;
  Elem elem = Elem::kNone;  // The element whose start tag or content this is.
  bool end_tag = false;     // In an end tag.
  bool json = false;        // A <script> start tag whose type is JSON.
  Attr attr = Attr::kNone;  // The kind of the attribute whose value is being read.
  Url url = Url::kStart;    // Where in a URL attribute value the scanner is.
  char delim = 0;           // The quote of a quoted value.
  bool need_sep = false;    // A name ended where an action began; the next text must not extend it.
  bool in_str = false;      // JSON: inside a string literal.
  bool str_esc = false;     // JSON: after a backslash inside a string literal.
  std::string name;         // The tag or attribute name being read or whose value this is.
  std::string type;         // The value of a script's type attribute being read.

  bool operator==(const Ctx&) const = default;
};

std::string_view ElemName(Elem e);

// How error messages name the context ("HTML text", "the value of attribute \"href\"").
std::string Describe(const Ctx& c);

// Follows the text (which starts on the given line of the file) from c, then applies the rules
// for an action after it: a tag or attribute name, or an unquoted value, ends there.
Status ScanText(std::string_view text, std::string_view file, int line, Ctx& c);

// The context after two branches that end in a and b: the same, or the same but for the URL
// position (which becomes unknown) or the separator rule (which then holds); none otherwise.
std::optional<Ctx> Join(const Ctx& a, const Ctx& b);

}  // namespace wendrix::tmpl::detail
