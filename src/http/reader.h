// A stream of bytes read piece by piece: request bodies, multipart parts and stored uploads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrix::http {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most n bytes into buf; 0 at the end of the stream.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// Reads everything up to limit bytes (limit < 0: no limit); more is the error too_large.
Result<std::string> ReadAll(Reader& r, std::int64_t limit, const Error& too_large);

// A reader over bytes it owns.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace wendrix::http
