// Serving a stored thing (a static file, a blob, an upload) with conditional requests
// (If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since, If-Range) and a single
// byte range. A request for several ranges gets the whole content.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/time.h"

namespace wendrix::http {

class Request;
class ResponseWriter;

// Content that can be read from any offset.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  virtual std::int64_t Size() const = 0;
  virtual Result<std::size_t> ReadAt(std::int64_t offset, char* buf, std::size_t n) const = 0;
};

// A file opened for serving (close-on-exec), with its size and modification time.
Result<std::unique_ptr<ContentSource>> OpenFileContent(const std::string& path,
                                                       base::Time* modtime = nullptr);
// A regular file already opened (and checked) by the caller, served from that very descriptor,
// which the content takes over.
Result<std::unique_ptr<ContentSource>> FileContentOf(base::Fd fd, base::Time* modtime = nullptr);

// Answers the request with the content. content_type "" means application/octet-stream
// unless the handler set one; a zero modtime sends no Last-Modified; a non-empty etag (with
// or without its quotes, "W/" for a weak one) is sent as ETag and used by the conditions.
void ServeContent(ResponseWriter& w, Request& r, std::string_view content_type,
                  std::string_view content, base::Time modtime, std::string_view etag = "");
void ServeContent(ResponseWriter& w, Request& r, std::string_view content_type,
                  const ContentSource& content, base::Time modtime, std::string_view etag = "");

}  // namespace wendrix::http
