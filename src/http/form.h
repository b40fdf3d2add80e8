// URL-encoded forms and percent-encoding: query strings, form bodies, path segments; and the
// one reader of the numbers that forms send.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace wendrix::http {

// Form or query values in the order they were given; a key may repeat.
class Values {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of the key, or "".
  std::string Get(std::string_view key) const;
  std::vector<std::string> GetAll(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value);
  void Set(std::string key, std::string value);
  void Del(std::string_view key);
  // Appends every entry of other after this one's.
  void Append(const Values& other);

  const std::vector<Entry>& Entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // "a=1&b=x+y", keys sorted, the values of one key in their order.
  std::string Encode() const;

 private:
  std::vector<Entry> entries_;
};

// Parses "a=1&b=2" into values. Pairs are separated by "&" (a ";" is an error); a pair
// without "=" has the empty value. Parsing goes on after a bad pair, which is left out, and
// the first error is returned at the end, so out holds every good pair.
Status ParseQueryInto(std::string_view query, Values& out);
Result<Values> ParseQuery(std::string_view query);

// Query components: blank as "+", everything but letters, digits and "-_.~" as %XX.
std::string QueryEscape(std::string_view s);
// "+" is a blank; a "%" not followed by two hexadecimal digits is an error.
Result<std::string> QueryUnescape(std::string_view s);
// Path segments: like QueryEscape, but a blank is "%20" and "+" stays itself.
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// Why a form value is not the whole number a field asks for.
extern const Error ErrNotNumber;  // Empty, or no number at all ("abc", "1,5", "0x10").
extern const Error ErrNotWhole;   // A number with a fraction ("5.5", "1e-1").
extern const Error ErrTooLarge;   // A whole number beyond the signed 64-bit range.

// A whole number as a form sends it. A browser's number field sends any valid floating-point
// number ("12", "-3", ".5", "2.50", "1e3", "5e1", "1E+2"), and such a value is read exactly as
// the number it is: "5e1" is 50 and "2.0" is 2. A leading "+" is taken too; blanks around the
// value are ignored. Callers judge the range their field allows.
Result<std::int64_t> FormInt(std::string_view value);

}  // namespace wendrix::http
