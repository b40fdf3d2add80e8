/*
 * Cuts a multipart/form-data body into parts and gathers them into a form. Bytes flow from the
 * body through fill into buf_, where pos_ marks the first unconsumed byte; NextPart parses a
 * header block and Read hands out content up to the next delimiter. The two share in_part_:
 * NextPart sets it and Read clears it on consuming a delimiter, which leaves pos_ at the next
 * header block or sets finished_. ReadMultipartForm drives that loop, and ParseMediaType serves
 * both the boundary lookup and the Content-Disposition of a part.
 */
#include "http/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/strings.h"
#include "http/request.h"

namespace wendrix::http {

const Error ErrMultipartTooLarge("multipart: message too large");

namespace {

constexpr std::size_t kChunk = 64 << 10;
// Blanks tolerated after a boundary; without a bound, endless padding would keep afterDelimiter
// reading.
constexpr std::size_t kMaxPadding = 1024;

// strchr also finds the terminating NUL, so without the zero test a NUL byte would count as a
// special.
bool tspecial(char c) { return c != 0 && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }

bool tokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !tspecial(c);
}

Error malformed(std::string_view what) { return Error("multipart: " + std::string(what)); }

// Cuts after the last slash of either kind, since a client may send a whole path: "C:\dir\a.txt"
// gives "a.txt" and "dir/" gives "".
std::string baseName(std::string_view name) {
  std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name == "." || name == "..") return "";
  return std::string(name);
}

// Reads a file from an offset with pread, so several readers can share one descriptor.
class FdReader : public Reader {
 public:
  explicit FdReader(std::shared_ptr<int> fd) : fd_(std::move(fd)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t r = ::pread(*fd_, buf, n, off_);
      if (r >= 0) {
        off_ += r;
        return static_cast<std::size_t>(r);
      }
      if (errno != EINTR)
        return Fail(Error(std::string("multipart: read: ") + std::strerror(errno)));
    }
  }

 private:
  std::shared_ptr<int> fd_;
  off_t off_ = 0;
};

Result<std::shared_ptr<int>> tempFile(const std::string& dir_in) {
  std::string dir = dir_in;
  if (dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    dir = t && *t ? t : "/tmp";
  }
  auto file = base::OpenUnnamed(dir);
  if (!file) return Fail(Wrap("multipart: temporary file", file.error()));
  // release() gives up the descriptor, so from here on the deleter closes it, once the last
  // FormFile or FdReader sharing it is gone.
  return std::shared_ptr<int>(new int(file->release()), [](int* p) {
    ::close(*p);
    delete p;
  });
}

Status writeAll(int fd, const char* p, std::size_t n) {
  Status written = base::WriteAll(fd, std::string_view(p, n));
  if (!written) return Fail(Wrap("multipart: write temporary file", written.error()));
  return {};
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  std::size_t semi = v.find(';');
  mt.type = base::ToLower(base::TrimView(v.substr(0, semi)));
  if (mt.type.empty()) return Fail(Error("mime: no media type"));
  // rest keeps its leading semicolon, so each round of the loop can demand one before a parameter.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (true) {
    rest = base::TrimLeftView(rest, " \t");
    if (rest.empty()) break;
    if (rest.front() != ';') return Fail(Error("mime: invalid media parameter"));
    rest.remove_prefix(1);
    rest = base::TrimLeftView(rest, " \t");
    if (rest.empty()) break;  // A trailing semicolon is tolerated.
    std::size_t i = 0;
    while (i < rest.size() && tokenChar(rest[i])) ++i;
    std::string name = base::ToLower(rest.substr(0, i));
    rest.remove_prefix(i);
    rest = base::TrimLeftView(rest, " \t");
    if (name.empty() || rest.empty() || rest.front() != '=') {
      return Fail(Error("mime: invalid media parameter"));
    }
    rest.remove_prefix(1);
    rest = base::TrimLeftView(rest, " \t");
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t j = 1;
      bool closed = false;
      for (; j < rest.size(); ++j) {
        char c = rest[j];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash escapes only specials, so Windows paths in file names survive.
        if (c == '\\' && j + 1 < rest.size() && tspecial(rest[j + 1])) {
          // Takes the character after the backslash and steps over it, so an escaped quote doesn't
          // close the string; in "C:\dir" the backslash stays, because d is no special.
          value += rest[++j];
          continue;
        }
        value += c;
      }
      if (!closed) return Fail(Error("mime: unterminated quoted string"));
      rest.remove_prefix(j + 1);
    } else {
      std::size_t j = 0;
      while (j < rest.size() && tokenChar(rest[j])) ++j;
      if (j == 0) return Fail(Error("mime: invalid media parameter"));
      value = std::string(rest.substr(0, j));
      rest.remove_prefix(j);
    }
    if (!name.empty() && name.back() == '*') {
      // RFC 2231: charset'language'percent-encoded.
      name.pop_back();
      // For UTF-8''a%20b.txt the quotes are at 5 and 6: the charset lower-cases to "utf-8", the
      // language is empty and the rest decodes to "a b.txt".
      std::size_t q1 = value.find('\'');
      std::size_t q2 = q1 == std::string::npos ? q1 : value.find('\'', q1 + 1);
      if (q2 == std::string::npos) return Fail(Error("mime: invalid extended parameter"));
      std::string charset = base::ToLower(value.substr(0, q1));
      // Text in another charset isn't converted; the parameter is dropped and a plain form stored
      // earlier stays in place.
      if (charset != "utf-8" && charset != "us-ascii") continue;
      auto decoded = PathUnescape(value.substr(q2 + 1));
      if (!decoded) return Fail(Error("mime: invalid extended parameter"));
      mt.params[name] = *decoded;  // The extended form wins over the plain one.
      continue;
    }
    if (mt.params.count(name)) {
      if (mt.params.count(name + "*")) continue;
      return Fail(Error("mime: duplicate parameter name"));
    }
    mt.params[name] = std::move(value);
  }
  return mt;
}

Result<std::string> MultipartBoundary(std::string_view content_type) {
  auto mt = ParseMediaType(content_type);
  if (!mt || mt->type != "multipart/form-data") {
    return Fail(Error("request Content-Type isn't multipart/form-data"));
  }
  auto it = mt->params.find("boundary");
  // RFC 2046 allows a boundary at most 70 characters. The bound also keeps small what Read must
  // hold back.
  if (it == mt->params.end() || it->second.empty() || it->second.size() > 70) {
    return Fail(Error("no multipart boundary param in Content-Type"));
  }
  return it->second;
}

// body is held by reference and must outlive the reader. The line break before a boundary is part
// of delim_, so it isn't counted as content.
MultipartReader::MultipartReader(Reader& body, std::string boundary, std::size_t max_parts,
                                 std::size_t max_part_header_bytes)
    : body_(body),
      delim_("\r\n--" + boundary),
      max_parts_(max_parts),
      max_header_(max_part_header_bytes) {}

// Drops the consumed bytes and appends one read of the body. pos_ moves to 0, so indexes and views
// into buf_ taken earlier are stale afterwards. The end of the body is no error at first: eof_ is
// set and the caller looks at the buffer once more; the next call fails, which ends the loops that
// wait for more bytes.
Status MultipartReader::fill() {
  if (eof_) return Fail(malformed("unexpected end of body"));
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t old = buf_.size();
  buf_.resize(old + kChunk);
  auto n = body_.Read(buf_.data() + old, kChunk);
  if (!n) {
    buf_.resize(old);
    return Fail(n.error());
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return {};
}

// Whether the delimiter candidate whose end is at `at` is a real delimiter: +1 yes, -1 no
// (the bytes are content that merely begins like the boundary), 0 more bytes are needed.
static int matchAfter(const std::string& buf, std::size_t at, bool eof) {
  // At the end of the body a bare boundary counts as a delimiter, so Read still hands out the
  // content before it; afterDelimiter then reports the missing line end.
  if (at >= buf.size()) return eof ? 1 : 0;
  char c = buf[at];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
  // One dash decides nothing: with boundary abc, "--abc--" closes the body while "--abc-x" is
  // content.
  if (c == '-') {
    if (at + 1 >= buf.size()) return eof ? -1 : 0;
    return buf[at + 1] == '-' ? 1 : -1;
  }
  return -1;
}

// The first delimiter may open the body without a line break before it; anywhere later the full
// delim_ is required. Nothing may be discarded until the opening bytes are settled, which at_start
// tracks.
Status MultipartReader::skipPreamble() {
  std::string_view first = std::string_view(delim_).substr(2);  // "--boundary" at the start.
  bool at_start = true;  // Nothing of the body has been discarded yet.
  std::size_t from = 0;
  for (;;) {
    if (at_start && buf_.size() >= first.size() &&
        std::string_view(buf_).substr(0, first.size()) == first) {
      int m = matchAfter(buf_, first.size(), eof_);
      if (m == 1) {
        pos_ = first.size();
        return afterDelimiter();
      }
      if (m == 0) {
        TRY(fill());
        continue;
      }
      at_start = false;
    } else if (buf_.size() >= first.size()) {
      at_start = false;
    }
    std::size_t k = buf_.find(delim_, std::max(pos_, from));
    if (k != std::string::npos) {
      int m = matchAfter(buf_, k + delim_.size(), eof_);
      if (m == 1) {
        pos_ = k + delim_.size();
        return afterDelimiter();
      }
      if (m == -1) {
        from = k + 1;
        continue;
      }
    } else if (!at_start && buf_.size() > delim_.size()) {
      // Nothing of the preamble before the last few bytes can hold a delimiter.
      pos_ = std::max(pos_, buf_.size() - delim_.size());
    }
    TRY(fill());
    // fill may have moved the bytes to the front, so the old index could skip some not yet
    // searched.
    from = 0;
  }
}

// Expects pos_ just behind a boundary and leaves it at the part's header block, or sets finished_.
// Two bytes are needed to tell the cases apart, hence the wait for them.
Status MultipartReader::afterDelimiter() {
  // After "--boundary": "--" ends the body; otherwise blanks may follow, then a line break.
  for (std::size_t padding = 0;;) {
    while (buf_.size() - pos_ < 2 && !eof_) TRY(fill());
    if (buf_.size() - pos_ < 2) return Fail(malformed("unexpected end of body"));
    if (buf_[pos_] == '-' && buf_[pos_ + 1] == '-') {
      finished_ = true;
      return {};
    }
    if (buf_[pos_] == ' ' || buf_[pos_] == '\t') {
      ++pos_;
      if (++padding > kMaxPadding) return Fail(malformed("malformed boundary line"));
      continue;
    }
    if (buf_[pos_] == '\r' && buf_[pos_ + 1] == '\n') {
      pos_ += 2;
      return {};
    }
    return Fail(malformed("malformed boundary line"));
  }
}

Result<std::optional<MultipartReader::Part>> MultipartReader::NextPart() {
  if (finished_) return std::optional<Part>();
  if (!started_) {
    started_ = true;
    TRY(skipPreamble());
  } else if (in_part_) {
    // The content is thrown away but must still be scanned for its delimiter, where Read clears
    // in_part_.
    char scratch[8192];
    while (in_part_) TRY(Read(scratch, sizeof scratch));
  }
  if (finished_) return std::optional<Part>();
  // Counted after the check for the end, so with max_parts 2 a form of exactly two parts passes
  // and a third part fails.
  if (++parts_ > max_parts_) return Fail(ErrMultipartTooLarge);

  Part part;
  std::vector<Headers::Entry> fields;
  std::size_t header_bytes = 0;
  for (;;) {
    std::size_t eol = buf_.find("\r\n", pos_);
    if (eol == std::string::npos) {
      // Bounds a line that never ends: with no line break found, the unread bytes in buf_ all
      // belong to that line.
      if (header_bytes + (buf_.size() - pos_) > max_header_) return Fail(ErrMultipartTooLarge);
      TRY(fill());
      continue;
    }
    std::string_view line(buf_.data() + pos_, eol - pos_);
    header_bytes += line.size() + 2;
    if (header_bytes > max_header_) return Fail(ErrMultipartTooLarge);
    pos_ = eol + 2;
    if (line.empty()) break;
    if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
      // A folded line continues the previous field.
      fields.back().second += " " + std::string(base::TrimView(line));
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Fail(malformed("malformed part header line"));
    }
    fields.emplace_back(std::string(line.substr(0, colon)),
                        std::string(base::TrimView(line.substr(colon + 1))));
  }
  // Added only now, because a folded line could still lengthen the last field.
  for (const auto& [k, v] : fields) part.header.Add(k, v);
  in_part_ = true;
  std::string cd = part.header.Get("Content-Disposition");
  if (!cd.empty()) {
    auto mt = ParseMediaType(cd);
    // A part whose disposition is absent, unparsable or of another type keeps an empty form_name,
    // and ReadMultipartForm skips it.
    if (mt && mt->type == "form-data") {
      part.form_name = mt->params.count("name") ? mt->params["name"] : "";
      if (auto it = mt->params.find("filename"); it != mt->params.end()) {
        // Presence decides, not content: an empty filename still marks a file.
        part.is_file = true;
        part.file_name = baseName(it->second);
      }
    }
  }
  return std::optional<Part>(std::move(part));
}

// Hands out bytes before data_end, the point up to which no delimiter can start, and calls fill
// only when none are left there. With n above 0, a result of 0 therefore means the part has ended.
Result<std::size_t> MultipartReader::Read(char* out, std::size_t n) {
  if (!in_part_ || n == 0) return 0;
  for (;;) {
    std::size_t k = buf_.find(delim_, pos_);
    std::size_t data_end;  // Content that can be handed out now ends here.
    if (k != std::string::npos) {
      int m = matchAfter(buf_, k + delim_.size(), eof_);
      if (m == 1) {
        // Content before the delimiter goes out first; the call that finds the delimiter at pos_
        // consumes it and reports the end.
        if (k == pos_) {
          pos_ = k + delim_.size();
          in_part_ = false;
          TRY(afterDelimiter());
          return 0;
        }
        data_end = k;
      } else if (m == -1) {
        // The match at k is content, so its first byte may go out, and the next search starts
        // behind it.
        data_end = k + 1;
      } else {
        data_end = k;
      }
    } else {
      // With boundary abc, delim_ has 7 bytes and 6 are held back: "hello" plus CRLF, 7 bytes,
      // releases only "h" until more arrives.
      std::size_t keep = delim_.size() - 1;  // A delimiter may begin in the last bytes.
      data_end = buf_.size() > keep ? buf_.size() - keep : 0;
    }
    if (data_end > pos_) {
      std::size_t got = std::min(n, data_end - pos_);
      std::memcpy(out, buf_.data() + pos_, got);
      pos_ += got;
      return got;
    }
    TRY(fill());
  }
}

// Each reader has its own position, over the shared descriptor or over a copy of the bytes, and
// stays usable after this FormFile is gone.
std::unique_ptr<Reader> FormFile::Open() const {
  if (fd_) return std::make_unique<FdReader>(fd_);
  return std::make_unique<StringReader>(content_);
}

Result<std::string> FormFile::ReadAll(std::int64_t limit) const {
  auto r = Open();
  return http::ReadAll(*r, limit, ErrMultipartTooLarge);
}

// The pointer leads into files, so it is valid only while the form keeps that entry.
const FormFile* MultipartForm::File(std::string_view name) const {
  auto it = files.find(std::string(name));
  if (it == files.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

Result<MultipartForm> ReadMultipartForm(Reader& body, std::string_view boundary,
                                        const MultipartLimits& limits) {
  MultipartReader mr(body, std::string(boundary), limits.max_parts, limits.max_part_header_bytes);
  MultipartForm form;
  std::int64_t value_bytes = 0, memory = 0, file_bytes = 0;
  std::vector<char> buf(32 << 10);
  for (;;) {
    auto part = TRY(mr.NextPart());
    if (!part) break;
    // Its content is left unread; the next call of NextPart skips it.
    if (part->form_name.empty()) continue;
    if (!part->is_file) {
      std::string value;
      for (;;) {
        std::size_t n = TRY(mr.Read(buf.data(), buf.size()));
        if (n == 0) break;
        value_bytes += static_cast<std::int64_t>(n);
        if (value_bytes > limits.max_value_bytes) return Fail(ErrMultipartTooLarge);
        value.append(buf.data(), n);
      }
      form.values.Add(part->form_name, std::move(value));
      continue;
    }
    FormFile f;
    f.file_name = part->file_name;
    f.header = part->header;
    for (;;) {
      std::size_t n = TRY(mr.Read(buf.data(), buf.size()));
      if (n == 0) break;
      auto sn = static_cast<std::int64_t>(n);
      file_bytes += sn;
      if (limits.max_file_bytes >= 0 && file_bytes > limits.max_file_bytes) {
        return Fail(ErrMultipartTooLarge);
      }
      f.size += sn;
      // With max_memory 100 and 60 bytes held for an earlier file, a chunk of 30 fits (90) but a
      // further 20 doesn't (110): the 30 go to a temporary file first, memory drops back to 60,
      // and the 20 follow. Once spilled, a file stays on its descriptor.
      if (!f.fd_ && memory + sn <= limits.max_memory) {
        f.content_.append(buf.data(), n);
        memory += sn;
        continue;
      }
      if (!f.fd_) {
        f.fd_ = TRY(tempFile(limits.temp_dir));
        TRY(writeAll(*f.fd_, f.content_.data(), f.content_.size()));
        memory -= static_cast<std::int64_t>(f.content_.size());
        // The swap gives the buffer back; clear() would normally keep its capacity allocated.
        std::string().swap(f.content_);
      }
      TRY(writeAll(*f.fd_, buf.data(), n));
    }
    form.files[part->form_name].push_back(std::move(f));
  }
  return form;
}

Result<MultipartForm> ReadMultipartForm(Request& r, const MultipartLimits& limits) {
  std::string boundary = TRY(MultipartBoundary(r.Header().Get("Content-Type")));
  // Reads through the request body, whose own limit still applies: an upload can fail with
  // ErrBodyTooLarge before it reaches a limit given here.
  return ReadMultipartForm(r.Body(), boundary, limits);
}

}  // namespace wendrix::http
