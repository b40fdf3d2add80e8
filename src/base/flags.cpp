/*
 * Turns an argument list into values stored straight in variables the caller owns. String, Bool
 * and Int write the default through dst and record the flag, so they must run before Parse and
 * those variables must outlive it. Parse looks each name up with find and passes the text to set,
 * which converts it by the flag's kind; Usage prints the same records for help and error messages.
 */
#include "base/flags.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"

namespace wendrix::base {

void FlagSet::String(std::string name, std::string* dst, std::string def, std::string usage) {
  *dst = def;
  // def is copied into *dst before it is moved from here; in the other order *dst would get a
  // moved-from string.
  flags_.push_back({std::move(name), std::move(usage), std::move(def), Kind::kString, dst});
}

void FlagSet::Bool(std::string name, bool* dst, bool def, std::string usage) {
  *dst = def;
  flags_.push_back({std::move(name), std::move(usage), def ? "true" : "false", Kind::kBool, dst});
}

void FlagSet::Int(std::string name, std::int64_t* dst, std::int64_t def, std::string usage) {
  *dst = def;
  flags_.push_back({std::move(name), std::move(usage), std::to_string(def), Kind::kInt, dst});
}

// The first flag registered under a name wins. The pointer leads into flags_, so registering
// another flag may invalidate it.
const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// dst is untyped, so kind alone picks the cast and must match the pointer given at registration.
// When this returns false, the destination keeps its old value.
bool FlagSet::set(const Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.dst) = value;
      return true;
    case Kind::kBool:
      if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
          value == "True") {
        *static_cast<bool*>(f.dst) = true;
        return true;
      }
      if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
          value == "False") {
        *static_cast<bool*>(f.dst) = false;
        return true;
      }
      return false;
    case Kind::kInt: {
      std::int64_t v = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), v);
      // The whole text must be one decimal number that fits 64 bits: 12x stops before the end and
      // an empty text has no digits, so both fail.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size()) return false;
      *static_cast<std::int64_t*>(f.dst) = v;
      return true;
    }
  }
  return false;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->kind == Kind::kString) out += " string";
    if (f->kind == Kind::kInt) out += " int";
    out += "\n    \t" + f->usage;
    // A default equal to the type's zero value is left out: an int flag with 80 shows (default
    // 80), one with 0 shows none.
    if (f->kind == Kind::kString && !f->def.empty()) out += " (default " + Quote(f->def) + ")";
    if (f->kind == Kind::kInt && f->def != "0") out += " (default " + f->def + ")";
    if (f->kind == Kind::kBool && f->def == "true") out += " (default true)";
    out += "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* message) {
  // Flags stored before a failing argument keep their new values, but Rest() stays empty on help
  // and error.
  rest_.clear();
  std::size_t i = 0;
  auto fail = [&](const std::string& line) {
    *message = line + "\n" + Usage();
    return Outcome::kError;
  };
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags.
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    ++i;
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Flag* f = find(name);
    if (!f) {
      // Reached only when no flag of that name is registered, so a program can define its own h or
      // help.
      if (name == "h" || name == "help") {
        *message = Usage();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->kind == Kind::kBool) {
      if (!hasValue) value = "true";
      if (!set(*f, value))
        return fail("invalid boolean value " + Quote(value) + " for -" + name);
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken even if it starts with a dash: -n -5 gives n the value -5.
      value = args[i++];
    }
    if (!set(*f, value)) return fail("invalid value " + Quote(value) + " for flag -" + name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

}  // namespace wendrix::base
