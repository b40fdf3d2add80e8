/*
 * Stores a template value as a kind plus either a number in place or a pointer to shared constant
 * data, and reads it back, tests, prints and compares it. The kind says which member is valid, so
 * the accessors check it before they touch the union or cast the pointer, and give a zero or a
 * shared empty object on a mismatch. Truth, printing and equality switch on the kind and go
 * through these accessors; for lists and maps, printing and equality recurse into the elements.
 */
#include "tmpl/value.h"

#include <charconv>
#include <cmath>

#include "base/format.h"

namespace wendrix::tmpl {

namespace {

// Accessors that return a reference or view need an object that outlives the call when the kind
// doesn't match; these are those objects.
const std::string kEmptyText;
const List kEmptyList;
const Map kEmptyMap;
const Value kNull;

// Prints the shortest text that reads back as the same double: 0.1 gives "0.1", 2.0 gives "2" and
// 100000.0 gives "1e+05". That needs at most 24 characters, so the result code isn't checked.
void appendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

}  // namespace

// Copies of the Value share this one string. The pointer is typed void, but make_shared remembers
// how to destroy the real type.
Value::Value(std::string s)
    : kind_(Kind::kText), p_(std::make_shared<const std::string>(std::move(s))) {}
Value::Value(List l) : kind_(Kind::kList), p_(std::make_shared<const List>(std::move(l))) {}
Value::Value(Map m) : kind_(Kind::kMap), p_(std::make_shared<const Map>(std::move(m))) {}

// Built as a text and then relabelled: the storage is the same, which lets Text() read all three
// text kinds with one cast.
Value Value::Html(std::string html) {
  Value v(std::move(html));
  v.kind_ = Kind::kHtml;
  return v;
}

Value Value::Json(std::string json) {
  Value v(std::move(json));
  v.kind_ = Kind::kJson;
  return v;
}

// No conversion: the integer 1 gives false here. Truthy() is the test that works across kinds.
bool Value::AsBool() const { return kind_ == Kind::kBool && i_ != 0; }

std::int64_t Value::AsInt() const { return kind_ == Kind::kInt ? i_ : 0; }

// Integers beyond 2^53 may be rounded.
double Value::AsFloat() const {
  if (kind_ == Kind::kFloat) return d_;
  if (kind_ == Kind::kInt) return static_cast<double>(i_);
  return 0;
}

// The view points into the shared string and is valid while some Value still holds it.
std::string_view Value::Text() const {
  if (kind_ == Kind::kText || kind_ == Kind::kHtml || kind_ == Kind::kJson)
    return *static_cast<const std::string*>(p_.get());
  return kEmptyText;
}

const List& Value::AsList() const {
  if (kind_ == Kind::kList) return *static_cast<const List*>(p_.get());
  return kEmptyList;
}

const Map& Value::AsMap() const {
  if (kind_ == Kind::kMap) return *static_cast<const Map*>(p_.get());
  return kEmptyMap;
}

base::Time Value::AsTime() const {
  return kind_ == Kind::kTime ? base::FromUnix(i_) : base::Time{};
}

// The reference is to the entry inside the map, or to kNull. Since a miss is a null value, lookups
// can be chained: Get("a").Get("b") is null if either is absent. A key stored with null looks the
// same as a missing one.
const Value& Value::Get(std::string_view key) const {
  if (kind_ != Kind::kMap) return kNull;
  const Map& m = AsMap();
  auto it = m.find(key);
  return it == m.end() ? kNull : it->second;
}

// Texts count by length alone, so "0" and "false" are true; NaN is true as well, since it differs
// from 0.
bool Value::Truthy() const {
  switch (kind()) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return AsBool();
    case Kind::kInt:
      return AsInt() != 0;
    case Kind::kFloat:
      return AsFloat() != 0;
    case Kind::kText:
    case Kind::kHtml:
    case Kind::kJson:
      return !Text().empty();
    case Kind::kList:
      return !AsList().empty();
    case Kind::kMap:
      return !AsMap().empty();
    case Kind::kTime:
      return !base::IsZero(AsTime());
  }
  return false;
}

void Value::AppendTo(std::string& out) const {
  switch (kind()) {
    case Kind::kNull:
      return;
    case Kind::kBool:
      out += AsBool() ? "true" : "false";
      return;
    case Kind::kInt: {
      // The longest 64-bit integer, the minimum with its sign, takes 20 characters.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, AsInt());
      out.append(buf, r.ptr);
      return;
    }
    case Kind::kFloat:
      appendFloat(out, AsFloat());
      return;
    case Kind::kText:
    case Kind::kHtml:
    case Kind::kJson:
      out += Text();
      return;
    // Elements are neither quoted nor escaped, and a null prints nothing but keeps its separator:
    // 1, null, "a" gives "[1  a]" with two spaces.
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : AsList()) {
        if (!first) out += ' ';
        first = false;
        e.AppendTo(out);
      }
      out += ']';
      return;
    }
    // Entries come in key order, not in the order of insertion: b=1, a=2 gives "map[a:2 b:1]".
    case Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        e.AppendTo(out);
      }
      out += ']';
      return;
    }
    case Kind::kTime:
      out += base::FormatRFC3339(AsTime());
      return;
  }
}

std::string Value::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

std::string_view Value::KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float";
    case Kind::kText:
      return "text";
    case Kind::kHtml:
      return "html";
    case Kind::kJson:
      return "json";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
    case Kind::kTime:
      return "time";
  }
  return "?";
}

std::string_view Value::KindName() const { return KindName(kind()); }

// Kinds are compared first, so the integer 1 differs from the float 1.0, and a text from HTML with
// the same characters. A NaN is unequal to itself, and so is a list that holds one.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Kind::kInt:
      return a.AsInt() == b.AsInt();
    case Kind::kFloat:
      return a.AsFloat() == b.AsFloat();
    case Kind::kText:
    case Kind::kHtml:
    case Kind::kJson:
      return a.Text() == b.Text();
    case Kind::kList:
      return a.AsList() == b.AsList();
    case Kind::kMap:
      return a.AsMap() == b.AsMap();
    case Kind::kTime:
      return a.AsTime() == b.AsTime();
  }
  return false;
}

base::Arg FormatArg(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      return base::Arg(v.AsBool());
    case Kind::kInt:
      // The cast picks the same argument type whichever type std::int64_t stands for on the
      // platform.
      return base::Arg(static_cast<long long>(v.AsInt()));
    case Kind::kFloat:
      return base::Arg(v.AsFloat());
    default:
      return base::Arg(v.String());
  }
}

}  // namespace wendrix::tmpl
