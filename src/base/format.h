// Message formatting with the verbs the catalogs and log texts use: %s %d %q %v %w %x %t %f
// %g %c and %%, with flags (- + # 0 space), width, precision and argument indexes such as
// %[1]q. Texts are never handed to a printf-family function: this formatter substitutes the
// verbs itself, so a message can never read memory it was not given.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wendrix {

class Error;

namespace base {

// One argument of a format: a text, a number, a truth value or an error (whose text is used).
class Arg {
 public:
  Arg() : v_(std::string()) {}
  Arg(std::string s) : v_(std::move(s)) {}
  Arg(std::string_view s) : v_(std::string(s)) {}
  Arg(const char* s) : v_(std::string(s ? s : "")) {}
  Arg(bool b) : v_(b) {}
  Arg(int i) : v_(static_cast<std::int64_t>(i)) {}
  Arg(long i) : v_(static_cast<std::int64_t>(i)) {}
  Arg(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Arg(unsigned i) : v_(static_cast<std::uint64_t>(i)) {}
  Arg(unsigned long i) : v_(static_cast<std::uint64_t>(i)) {}
  Arg(unsigned long long i) : v_(static_cast<std::uint64_t>(i)) {}
  Arg(double d) : v_(d) {}
  Arg(const Error& e);

  bool IsText() const { return std::holds_alternative<std::string>(v_); }
  bool IsInt() const { return std::holds_alternative<std::int64_t>(v_); }
  bool IsUint() const { return std::holds_alternative<std::uint64_t>(v_); }
  bool IsFloat() const { return std::holds_alternative<double>(v_); }
  bool IsBool() const { return std::holds_alternative<bool>(v_); }
  bool IsError() const { return std::holds_alternative<std::shared_ptr<const Error>>(v_); }

  const std::string& Text() const { return std::get<std::string>(v_); }
  std::int64_t Int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t Uint() const { return std::get<std::uint64_t>(v_); }
  double Float() const { return std::get<double>(v_); }
  bool Bool() const { return std::get<bool>(v_); }
  const Error& Err() const { return *std::get<std::shared_ptr<const Error>>(v_); }

  // The value's default text form (%v): a text unchanged, numbers in decimal, an error's text.
  std::string String() const;
  // The name of the type as the bad-verb notation shows it ("string", "int", ...).
  std::string_view TypeName() const;

  bool operator==(const Arg& o) const;

 private:
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool,
               std::shared_ptr<const Error>>
      v_;
};

using Args = std::vector<Arg>;

// Formats the text with the arguments. A verb whose argument is missing shows as
// "%!d(MISSING)", a verb that does not fit its argument as "%!d(string=x)", surplus arguments
// as "%!(EXTRA string=x)", the same notation a reader of log lines knows.
std::string Format(std::string_view format, std::span<const Arg> args);

template <class... T>
std::string Sprintf(std::string_view format, const T&... args) {
  const Arg list[] = {Arg(args)..., Arg()};
  return Format(format, std::span<const Arg>(list, sizeof...(T)));
}

// The verbs of a format in order, each with the index of the argument it takes (explicit
// indexes such as %[2]s included); %% is not a verb. Used to find the cause of %w.
struct Verb {
  char verb;
  std::size_t arg;
};
std::vector<Verb> Verbs(std::string_view format);

// The text in double quotes with backslash escapes for quotes, backslashes, control characters
// and invalid UTF-8 (each bad byte as \x..); printable Unicode stays as it is (%q).
std::string Quote(std::string_view s);

}  // namespace base
}  // namespace wendrix
