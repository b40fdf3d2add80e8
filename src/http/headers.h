// Header fields, status texts and HTTP dates, shared by the server, the router and the client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace wendrix::http {

// Header fields in the order they were added. Names compare without regard to case; a name
// may occur several times. Carriage returns, line feeds and NULs in values become blanks, so
// a value can never start a header or a response of its own.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries);

  // The first value of the name, or "" when it is absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value of the name by this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Entry>& Entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// "Not Found" for 404; "" for a code without a standard text.
std::string_view StatusText(int code);

// A token as the grammar of header names and methods allows it.
bool IsToken(std::string_view s);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(base::Time t);
// The three date forms HTTP allows (IMF-fixdate, RFC 850 and asctime).
Result<base::Time> ParseHTTPDate(std::string_view s);

}  // namespace wendrix::http
