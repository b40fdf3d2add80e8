// The built-in functions: comparisons, logic, len, index, slice, print, printf and dict.
#include "base/format.h"
#include "tmpl/ast.h"

namespace wendrix::tmpl::detail {

namespace {

// The ids are positions in kNames, so both lists must keep the same order. kCount stays last
// because it sizes the array and bounds the search in BuiltinId.
enum Id {
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kAnd,
  kOr,
  kNot,
  kLen,
  kIndex,
  kPrint,
  kPrintf,
  kSlice,
  kDict,
  kCount,
};

constexpr std::string_view kNames[kCount] = {"eq",    "ne",    "lt",     "le",    "gt",
                                             "ge",    "and",   "or",     "not",   "len",
                                             "index", "print", "printf", "slice", "dict"};

Error argCount(int id, std::string_view want, std::size_t got) {
  return Error(
      base::Sprintf("wrong number of arguments for %s: want %s, got %d", kNames[id], want, got));
}

bool isNumber(const Value& v) { return v.kind() == Kind::kInt || v.kind() == Kind::kFloat; }
bool isText(const Value& v) { return v.kind() == Kind::kText || v.kind() == Kind::kHtml; }

// Null is settled first, so comparing it with a value of another kind gives false rather than an
// error. Numbers compare across int and float, and plain text across text and HTML; lists and maps
// are refused even against their own kind.
Result<bool> equal(const Value& a, const Value& b) {
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  if (isNumber(a) && isNumber(b)) {
    // Two integers are compared as integers because a double cannot hold them all:
    // 9007199254740993 would equal 9007199254740992 after conversion.
    if (a.kind() == Kind::kInt && b.kind() == Kind::kInt) return a.AsInt() == b.AsInt();
    return a.AsFloat() == b.AsFloat();
  }
  if (isText(a) && isText(b)) return a.Text() == b.Text();
  if (a.kind() == Kind::kList || a.kind() == Kind::kMap || b.kind() == Kind::kList ||
      b.kind() == Kind::kMap)
    return Fail(Error(base::Sprintf("can't compare %s and %s values", a.KindName(), b.KindName())));
  if (a.kind() != b.kind())
    return Fail(Error(
        base::Sprintf("incompatible types for comparison: %s and %s", a.KindName(), b.KindName())));
  if (a.kind() == Kind::kBool) return a.AsBool() == b.AsBool();
  return a.AsTime() == b.AsTime();
}

// -1, 0 or 1.
Result<int> order(const Value& a, const Value& b) {
  auto cmp = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (isNumber(a) && isNumber(b)) {
    if (a.kind() == Kind::kInt && b.kind() == Kind::kInt) return cmp(a.AsInt(), b.AsInt());
    return cmp(a.AsFloat(), b.AsFloat());
  }
  // Texts are ordered by their characters, not by numeric value, so "10" comes before "9".
  if (isText(a) && isText(b)) return cmp(a.Text(), b.Text());
  if (a.kind() == Kind::kTime && b.kind() == Kind::kTime) return cmp(a.AsTime(), b.AsTime());
  return Fail(Error(base::Sprintf("can't order %s and %s values", a.KindName(), b.KindName())));
}

// Floats are refused even when whole, so 2.0 is no index; what names the argument in the message.
Result<std::int64_t> indexArg(const Value& v, std::string_view what) {
  if (v.kind() != Kind::kInt)
    return Fail(Error(base::Sprintf("%s must be an integer, not %s", what, v.KindName())));
  return v.AsInt();
}

// Each key goes one level deeper into the result of the previous one: with a map, "a" and 2, it
// reads entry "a" and then that list's element 2. Without keys the value itself comes back.
Result<Value> index(std::span<const Value> args) {
  if (args.empty()) return Fail(argCount(kIndex, "at least 1", 0));
  Value cur = args[0];
  for (const auto& key : args.subspan(1)) {
    switch (cur.kind()) {
      // Null ends the descent at once, and the remaining keys are not even checked for their kind.
      case Kind::kNull:
        return Value();
      case Kind::kMap:
        if (!isText(key))
          return Fail(Error(base::Sprintf("index of map with %s key", key.KindName())));
        cur = cur.Get(key.Text());
        break;
      case Kind::kList: {
        std::int64_t i = TRY(indexArg(key, "list index"));
        const auto& l = cur.AsList();
        // Valid indexes run from 0 to length - 1, so index 3 of a three-element list is an error,
        // not null.
        if (i < 0 || static_cast<std::uint64_t>(i) >= l.size())
          return Fail(Error(base::Sprintf("index out of range: %d (length %d)", i, l.size())));
        cur = l[static_cast<std::size_t>(i)];
        break;
      }
      default:
        return Fail(Error(base::Sprintf("can't index a %s value", cur.KindName())));
    }
  }
  return cur;
}

// Takes the half-open range [from, to), with missing bounds standing for the start and the end:
// "hello" with 1 and 3 gives "el". Texts are measured in bytes, so a bound can fall inside a
// multi-byte character. Null gives null before its indexes are looked at.
Result<Value> slice(std::span<const Value> args) {
  if (args.empty() || args.size() > 3) return Fail(argCount(kSlice, "1 to 3", args.size()));
  const Value& x = args[0];
  std::size_t len = 0;
  if (isText(x))
    len = x.Text().size();
  else if (x.kind() == Kind::kList)
    len = x.AsList().size();
  else if (x.IsNull())
    return Value();
  else
    return Fail(Error(base::Sprintf("can't slice a %s value", x.KindName())));
  std::int64_t from = 0, to = static_cast<std::int64_t>(len);
  if (args.size() > 1) from = TRY(indexArg(args[1], "slice index"));
  if (args.size() > 2) to = TRY(indexArg(args[2], "slice index"));
  // The first two tests prove that to is not negative, so the cast in the third keeps its value.
  // Equal bounds pass and give an empty result, even at the very end.
  if (from < 0 || to < from || static_cast<std::uint64_t>(to) > len)
    return Fail(
        Error(base::Sprintf("slice indexes out of range: [%d:%d] of length %d", from, to, len)));
  auto f = static_cast<std::size_t>(from), t = static_cast<std::size_t>(to);
  if (x.kind() == Kind::kList) {
    const auto& l = x.AsList();
    return Value(List(l.begin() + static_cast<std::ptrdiff_t>(f),
                      l.begin() + static_cast<std::ptrdiff_t>(t)));
  }
  return Value(x.Text().substr(f, t - f));
}

// Arguments alternate between key and value; no arguments at all make an empty map.
Result<Value> dict(std::span<const Value> args) {
  if (args.size() % 2 != 0)
    return Fail(Error(base::Sprintf("dict: odd number of arguments (%d)", args.size())));
  Map m;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    // Stricter than isText: an HTML value is refused as a key. The message counts keys from 1, so
    // i = 2 is reported as key 2.
    if (args[i].kind() != Kind::kText)
      return Fail(
          Error(base::Sprintf("dict: key %d is a %s, not text", i / 2 + 1, args[i].KindName())));
    // A repeated key keeps the value given last.
    m.insert_or_assign(std::string(args[i].Text()), args[i + 1]);
  }
  return Value(std::move(m));
}

// Operands are separated by a space when neither side is a text.
std::string print(std::span<const Value> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // For 1, 2, "a", 3 the result is "1 2a3": only the first pair has no text on either side.
    if (i > 0 && !isText(args[i]) && !isText(args[i - 1])) out += ' ';
    args[i].AppendTo(out);
  }
  return out;
}

}  // namespace

int BuiltinId(std::string_view name) {
  for (int i = 0; i < kCount; ++i)
    if (kNames[i] == name) return i;
  return -1;
}

// Lets the executor recognise the two functions that it evaluates lazily. is_and is written on
// every call, also when the answer is false.
bool IsAndOr(int id, bool* is_and) {
  *is_and = id == kAnd;
  return id == kAnd || id == kOr;
}

// Works on arguments that are already evaluated. Counts are checked before an argument is read,
// here or in the helper called, so a wrong call becomes an error instead of an access beyond the
// span.
Result<Value> CallBuiltin(int id, std::span<const Value> args) {
  switch (id) {
    case kEq:
    case kNe: {
      if (args.size() < 2) return Fail(argCount(id, "at least 2", args.size()));
      if (id == kNe && args.size() != 2) return Fail(argCount(id, "2", args.size()));
      bool any = false;
      // The first argument is compared with the others in turn, so eq 3 1 3 is true. Comparison
      // stops at a match: eq 1 1 "a" is true, while eq 1 "a" 1 fails on the text before it reaches
      // the match.
      for (const auto& b : args.subspan(1)) any = any || TRY(equal(args[0], b));
      return Value(id == kEq ? any : !any);
    }
    case kLt:
    case kLe:
    case kGt:
    case kGe: {
      if (args.size() != 2) return Fail(argCount(id, "2", args.size()));
      int o = TRY(order(args[0], args[1]));
      bool r = id == kLt ? o < 0 : id == kLe ? o <= 0 : id == kGt ? o > 0 : o >= 0;
      return Value(r);
    }
    case kAnd:
    case kOr: {
      if (args.empty()) return Fail(argCount(id, "at least 1", 0));
      // Returns the deciding argument itself, not a bool: the first truthy one for or, the first
      // falsy one for and. When none decides, the last argument is the result.
      for (const auto& a : args)
        if (a.Truthy() == (id == kOr)) return a;
      return args.back();
    }
    case kNot:
      if (args.size() != 1) return Fail(argCount(id, "1", args.size()));
      return Value(!args[0].Truthy());
    case kLen:
      if (args.size() != 1) return Fail(argCount(id, "1", args.size()));
      // Text length is in bytes, so "é" in UTF-8 counts as 2. Numbers, booleans and times have no
      // length and fail.
      switch (args[0].kind()) {
        case Kind::kNull:
          return Value(0);
        case Kind::kText:
        case Kind::kHtml:
        case Kind::kJson:
          return Value(args[0].Text().size());
        case Kind::kList:
          return Value(args[0].AsList().size());
        case Kind::kMap:
          return Value(args[0].AsMap().size());
        default:
          return Fail(Error(base::Sprintf("len of a %s value", args[0].KindName())));
      }
    case kIndex:
      return index(args);
    case kPrint:
      return Value(print(args));
    case kPrintf: {
      if (args.empty()) return Fail(argCount(id, "at least 1", 0));
      if (!isText(args[0])) return Fail(Error("printf: the format must be text"));
      // Holds only what follows the format, which is args[0].
      std::vector<base::Arg> rest;
      rest.reserve(args.size() - 1);
      for (const auto& a : args.subspan(1)) rest.push_back(FormatArg(a));
      return Value(base::Format(args[0].Text(), rest));
    }
    case kSlice:
      return slice(args);
    case kDict:
      return dict(args);
    // Also catches -1, the id BuiltinId gives for an unknown name.
    default:
      return Fail(Error("no such built-in function"));
  }
}

}  // namespace wendrix::tmpl::detail
