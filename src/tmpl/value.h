// The data that templates read: a tree of values (null, bool, integer, float, text, trusted HTML,
// JSON text of our own encoder, list, map with text keys, time). Texts, lists and maps live in
// shared immutable storage, so a Value is cheap to copy and executing a template never copies a
// large value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"

namespace wendrix::base {
class Arg;
}

namespace wendrix::tmpl {

class Value;
// A list and a map under construction; both become immutable once held by a Value.
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

enum class Kind { kNull, kBool, kInt, kFloat, kText, kHtml, kJson, kList, kMap, kTime };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::kBool), i_(b ? 1 : 0) {}
  Value(int i) : kind_(Kind::kInt), i_(i) {}
  Value(long i) : kind_(Kind::kInt), i_(i) {}
  Value(long long i) : kind_(Kind::kInt), i_(i) {}
  Value(unsigned i) : kind_(Kind::kInt), i_(i) {}
  Value(unsigned long i) : kind_(Kind::kInt), i_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long long i) : kind_(Kind::kInt), i_(static_cast<std::int64_t>(i)) {}
  Value(double d) : kind_(Kind::kFloat), d_(d) {}
  Value(std::string s);
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s ? s : "")) {}
  Value(base::Time t) : kind_(Kind::kTime), i_(base::Unix(t)) {}
  Value(List l);
  Value(Map m);

  // Markup that is written into HTML text unescaped. Only code that produced or sanitised the
  // HTML itself creates one (see TrustedHtml below).
  static Value Html(std::string html);
  // A JSON document this program encoded itself, written as it stands into a JSON context (so
  // the members of a record keep their order) and as text anywhere else.
  static Value Json(std::string json);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind() == Kind::kNull; }

  // The value as the type asks; a value of another kind gives the zero of that type (an empty
  // list or map, the empty text). Text() gives the text of a text or trusted-HTML value.
  bool AsBool() const;
  std::int64_t AsInt() const;
  double AsFloat() const;  // Integers convert.
  std::string_view Text() const;
  const List& AsList() const;
  const Map& AsMap() const;
  base::Time AsTime() const;

  // The map entry of that key; null when this is not a map or has no such key.
  const Value& Get(std::string_view key) const;

  // False for null, false, 0, 0.0, "", an empty list or map and the zero time.
  bool Truthy() const;

  // The text a template prints for the value (before escaping): null as "", numbers in decimal,
  // a time in RFC 3339, a list as "[a b]", a map as "map[k:v]".
  std::string String() const;
  void AppendTo(std::string& out) const;

  // The name of the kind as error messages show it ("text", "list", ...).
  std::string_view KindName() const;
  static std::string_view KindName(Kind k);

  // Same kind and same content (lists and maps compared deeply).
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::kNull;
  union {
    std::int64_t i_ = 0;  // Integer, bool (0 or 1) and time (Unix seconds).
    double d_;
  };
  // The text (std::string), list or map, shared and never changed.
  std::shared_ptr<const void> p_;
};

// A trusted-HTML value: the one way past escaping, for HTML this program produced or sanitised.
inline Value TrustedHtml(std::string html) { return Value::Html(std::move(html)); }

// The value as an argument of base::Format: booleans and numbers keep their kind, anything else
// is its text.
base::Arg FormatArg(const Value& v);

// A list value made from any range, each element converted by the function.
template <class Range, class F>
Value ListOf(const Range& items, F&& convert) {
  List out;
  out.reserve(std::size(items));
  for (const auto& item : items) out.push_back(convert(item));
  return Value(std::move(out));
}

}  // namespace wendrix::tmpl
