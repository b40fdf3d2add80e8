#include "http/reader.h"

#include <algorithm>
#include <cstring>

namespace wendrix::http {

Result<std::string> ReadAll(Reader& r, std::int64_t limit, const Error& too_large) {
  std::string out;
  char buf[16384];
  for (;;) {
    std::size_t want = sizeof buf;
    if (limit >= 0) {
      // One byte past the limit tells a body that is too large from one that fits exactly.
      std::int64_t room = limit - static_cast<std::int64_t>(out.size()) + 1;
      want = static_cast<std::size_t>(std::min<std::int64_t>(room, sizeof buf));
    }
    std::size_t n = TRY(r.Read(buf, want));
    if (n == 0) return out;
    out.append(buf, n);
    if (limit >= 0 && static_cast<std::int64_t>(out.size()) > limit) return Fail(too_large);
  }
}

Result<std::size_t> StringReader::Read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace wendrix::http
