// multipart/form-data, read as a stream: a reader that hands out one part after the other,
// and a form reader that keeps values in memory and files in memory up to a limit, then in
// unnamed temporary files (gone when the last handle closes).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/form.h"
#include "http/headers.h"
#include "http/reader.h"

namespace wendrix::http {

class Request;
struct MultipartForm;
struct MultipartLimits;

// "multipart: message too large": a limit of MultipartLimits was passed.
extern const Error ErrMultipartTooLarge;

struct MultipartLimits {
  std::size_t max_parts = 1000;
  std::size_t max_part_header_bytes = 16 << 10;  // The header block of one part.
  std::int64_t max_value_bytes = 10 << 20;       // All non-file values together.
  std::int64_t max_memory = 32 << 20;            // File bytes kept in memory, all files together.
  std::int64_t max_file_bytes = -1;              // All file bytes together; -1: no own limit.
  std::string temp_dir;                          // Where files spill; "": TMPDIR or /tmp.
};

// The boundary of a "multipart/form-data; boundary=..." content type.
Result<std::string> MultipartBoundary(std::string_view content_type);

// Splits a body into parts without holding more than a small window of it.
class MultipartReader {
 public:
  MultipartReader(Reader& body, std::string boundary, std::size_t max_parts = 1000,
                  std::size_t max_part_header_bytes = 16 << 10);

  struct Part {
    Headers header;
    std::string form_name;  // The "name" of Content-Disposition.
    std::string file_name;  // The "filename", folders removed; "" for a plain value.
    bool is_file = false;   // A filename parameter was present.
  };
  // The next part's header (skipping what is left of the current part); none at the end.
  Result<std::optional<Part>> NextPart();
  // Reads the current part's content; 0 at its end.
  Result<std::size_t> Read(char* buf, std::size_t n);

 private:
  Status fill();
  Status skipPreamble();
  Status afterDelimiter();

  Reader& body_;
  std::string delim_;  // "\r\n--" + boundary.
  std::size_t max_parts_;
  std::size_t max_header_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool started_ = false;
  bool in_part_ = false;
  bool finished_ = false;
  std::size_t parts_ = 0;
};

// An uploaded file of a parsed form.
class FormFile {
 public:
  std::string file_name;
  Headers header;
  std::int64_t size = 0;

  bool InMemory() const { return fd_ == nullptr; }
  // A reader over the content from its start.
  std::unique_ptr<Reader> Open() const;
  // The whole content, when it is at most limit bytes.
  Result<std::string> ReadAll(std::int64_t limit) const;

 private:
  friend Result<MultipartForm> ReadMultipartForm(Reader&, std::string_view, const MultipartLimits&);
  std::string content_;
  std::shared_ptr<int> fd_;  // The unnamed temporary file, closed with its last handle.
};

struct MultipartForm {
  Values values;
  std::map<std::string, std::vector<FormFile>> files;
  // The first file of the name, or null.
  const FormFile* File(std::string_view name) const;
};

// Reads a whole multipart form from body within the limits.
Result<MultipartForm> ReadMultipartForm(Reader& body, std::string_view boundary,
                                        const MultipartLimits& limits);
// The same for a request: its Content-Type must be multipart/form-data.
Result<MultipartForm> ReadMultipartForm(Request& r, const MultipartLimits& limits);

// The parameters of a header value such as Content-Disposition or Content-Type:
// "form-data; name=\"a\"" gives media "form-data" and {"name": "a"}. Names are lower-cased;
// quoted strings are unquoted and RFC 2231 "filename*=UTF-8''..." values decoded.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
Result<MediaType> ParseMediaType(std::string_view v);

}  // namespace wendrix::http
