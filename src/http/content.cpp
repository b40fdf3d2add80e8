/*
 * Answers a request from a block of bytes or an open file, honouring conditional and range
 * headers. ServeContent first sets the validators ETag and Last-Modified, then runs the
 * preconditions, which may end the answer with 412 or 304, then settles the range, and last copies
 * the bytes from a ContentSource piece by piece. The order matters: the precondition checks
 * compare against the ETag just set, and the headers have to be complete before WriteHeader. The
 * check functions share a three-way result, whose kNone lets another check decide.
 */
#include "http/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include "base/strings.h"
#include "http/request.h"
#include "http/response.h"

namespace wendrix::http {

namespace {

// Holds only a view, so the bytes must outlive the object. ServeContent builds one on its stack
// and is done with it before returning.
class StringContent : public ContentSource {
 public:
  explicit StringContent(std::string_view s) : s_(s) {}
  std::int64_t Size() const override { return static_cast<std::int64_t>(s_.size()); }
  Result<std::size_t> ReadAt(std::int64_t off, char* buf, std::size_t n) const override {
    // Besides reporting the end, this keeps the unsigned subtraction below from wrapping round
    // when off lies beyond the size.
    if (off >= Size()) return 0;
    std::size_t k = std::min(n, s_.size() - static_cast<std::size_t>(off));
    std::memcpy(buf, s_.data() + off, k);
    return k;
  }

 private:
  std::string_view s_;
};

// Owns the descriptor and closes it when destroyed. The size is the one taken at opening; if the
// file shrinks later, pread returns 0 before that size is reached and ServeContent aborts the
// answer.
class FileContent : public ContentSource {
 public:
  FileContent(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  ~FileContent() override { ::close(fd_); }
  std::int64_t Size() const override { return size_; }
  Result<std::size_t> ReadAt(std::int64_t off, char* buf, std::size_t n) const override {
    for (;;) {
      // pread takes the offset as an argument and leaves the file position alone, so reads do not
      // depend on each other. A read interrupted by a signal is simply repeated.
      ssize_t r = ::pread(fd_, buf, n, off);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return Fail(Error(std::string("read: ") + std::strerror(errno)));
    }
  }

 private:
  int fd_;
  std::int64_t size_;
};

// kNone means that the header is absent or does not apply, which is different from a condition
// that was tested and failed.
enum class Cond { kNone, kTrue, kFalse };

// One entity tag at the start of s: W/"x" or "x". Returns the tag (with quotes and W/) and the
// rest, or "" when s does not start with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = base::TrimView(s);
  std::size_t start = 0;
  if (s.substr(0, 2) == "W/") start = 2;
  // Needs room for two quotes after the optional prefix. For W/"a", "b" the result is the tag
  // W/"a" and the rest , "b", whose comma listMatches skips.
  if (s.size() - start < 2 || s[start] != '"') return {"", ""};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) break;
  }
  return {"", ""};
}

// A weak tag starts with W and so never matches here, not even an identical one.
bool strongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

std::string_view opaque(std::string_view tag) {
  if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
  return tag;
}

bool weakMatch(std::string_view a, std::string_view b) { return opaque(a) == opaque(b); }

// Whether a list of entity tags ("*" or comma-separated tags) names the resource's tag; the scan
// stops at the first malformed entry.
bool listMatches(std::string_view list, std::string_view etag,
                 bool (*match)(std::string_view, std::string_view)) {
  std::string_view s = list;
  for (;;) {
    s = base::TrimView(s);
    if (s.empty()) break;
    if (s.front() == ',') {
      s.remove_prefix(1);
      continue;
    }
    // The star matches even when the resource has no tag, as etag is not looked at.
    if (s.front() == '*') return true;
    auto [tag, rest] = scanETag(s);
    if (tag.empty()) break;
    if (match(tag, etag)) return true;
    s = rest;
  }
  return false;
}

Cond checkIfMatch(const Request& r, std::string_view etag) {
  std::string im = r.Header().Get("If-Match");
  if (im.empty()) return Cond::kNone;
  return listMatches(im, etag, strongMatch) ? Cond::kTrue : Cond::kFalse;
}

// The sense is reversed against checkIfMatch: a tag that is found gives kFalse, because the client
// already holds this version.
Cond checkIfNoneMatch(const Request& r, std::string_view etag) {
  std::string inm = r.Header().Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  auto match = [](std::string_view tag, std::string_view own) {
    return !own.empty() && weakMatch(tag, own);
  };
  return listMatches(inm, etag, match) ? Cond::kFalse : Cond::kTrue;
}

Cond checkIfUnmodifiedSince(const Request& r, base::Time modtime) {
  std::string ius = r.Header().Get("If-Unmodified-Since");
  if (ius.empty() || base::IsZero(modtime)) return Cond::kNone;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::kNone;
  return modtime <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfModifiedSince(const Request& r, base::Time modtime) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return Cond::kNone;
  std::string ims = r.Header().Get("If-Modified-Since");
  if (ims.empty() || base::IsZero(modtime)) return Cond::kNone;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::kNone;
  return modtime <= *t ? Cond::kFalse : Cond::kTrue;
}

// Decides whether a Range still fits the client's copy. A validator that cannot be compared gives
// kFalse, not kNone, so in doubt the whole content is sent rather than a piece of another version.
Cond checkIfRange(const Request& r, std::string_view etag, base::Time modtime) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return Cond::kNone;
  std::string ir = r.Header().Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [tag, rest] = scanETag(ir);
  if (!tag.empty()) return strongMatch(tag, etag) ? Cond::kTrue : Cond::kFalse;
  if (base::IsZero(modtime)) return Cond::kFalse;
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::kFalse;
  return *t == modtime ? Cond::kTrue : Cond::kFalse;
}

void writeNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("ETag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

struct Range {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// A position or length of a range: one or more digits. A number beyond 64 bits is the largest
// one, which lies past the end of anything served: a last position is then clamped to the end,
// a first position is past it, a suffix covers everything.
bool parsePos(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const int d = c - '0';
    // Tests before multiplying, so the sum cannot overflow. For 9223372036854775808, out is
    // 922337203685477580 at the last digit 8, above the bound 922337203685477579, and becomes the
    // maximum; further digits leave it there.
    out = out > (std::numeric_limits<std::int64_t>::max() - d) / 10
              ? std::numeric_limits<std::int64_t>::max()
              : out * 10 + d;
  }
  return true;
}

// What a Range header asks for (RFC 9110, section 14): kIgnore when the field is to be ignored
// and the whole representation sent (a unit other than bytes, or a ranges-specifier that is
// not valid, such as a last position before the first); kNoOverlap when it is valid and none
// of its ranges is satisfiable; otherwise the satisfiable ranges in out.
enum class RangeAsk { kIgnore, kNoOverlap, kRanges };

// With size 1000, "bytes=0-499" gives start 0 and length 500, "bytes=-200" gives 800 and 200,
// "bytes=900-" gives 900 and 100, and "bytes=1000-" gives kNoOverlap. On kIgnore, out may hold
// ranges read before the faulty one, so it counts only with kRanges.
RangeAsk parseRanges(std::string_view s, std::int64_t size, std::vector<Range>& out) {
  const std::size_t eq = s.find('=');
  if (eq == std::string_view::npos) return RangeAsk::kIgnore;
  if (base::ToLower(base::TrimView(s.substr(0, eq))) != "bytes") return RangeAsk::kIgnore;
  // Tells a list without entries, such as "bytes=,", which is ignored, from one whose entries all
  // lie outside the content.
  bool any = false;
  std::string_view list = s.substr(eq + 1);
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view ra = base::TrimView(list.substr(0, comma));
    if (!ra.empty()) {
      any = true;
      const std::size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeAsk::kIgnore;
      const std::string_view a = base::TrimView(ra.substr(0, dash));
      const std::string_view b = base::TrimView(ra.substr(dash + 1));
      if (a.empty()) {
        // A suffix: the last n bytes; none of them when n is 0.
        std::int64_t n = 0;
        if (!parsePos(b, n)) return RangeAsk::kIgnore;
        n = std::min(n, size);
        if (n > 0) out.push_back({size - n, n});
      } else {
        std::int64_t first = 0, last = std::numeric_limits<std::int64_t>::max();
        if (!parsePos(a, first)) return RangeAsk::kIgnore;
        if (!b.empty() && (!parsePos(b, last) || last < first)) return RangeAsk::kIgnore;
        // The last position is clamped to size - 1 before the 1 is added, so an open end, held as
        // the largest number, does not overflow.
        if (first < size) out.push_back({first, std::min(last, size - 1) - first + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
  if (!any) return RangeAsk::kIgnore;
  return out.empty() ? RangeAsk::kNoOverlap : RangeAsk::kRanges;
}

// A bare abc becomes "abc" in quotes, the form scanETag expects; a tag already quoted or marked
// weak is kept as it is.
std::string quoteETag(std::string_view etag) {
  if (etag.empty()) return "";
  if (etag.front() == '"' || etag.substr(0, 2) == "W/") return std::string(etag);
  return "\"" + std::string(etag) + "\"";
}

}  // namespace

Result<std::unique_ptr<ContentSource>> OpenFileContent(const std::string& path,
                                                       base::Time* modtime) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error("open " + path + ": " + std::strerror(errno)));
  auto content = FileContentOf(base::Fd(fd), modtime);
  if (!content) return Fail(Error("open " + path + ": not a regular file"));
  return content;
}

Result<std::unique_ptr<ContentSource>> FileContentOf(base::Fd fd, base::Time* modtime) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(base::ErrNotRegular);
  // Whole seconds are also the resolution of an HTTP date, so a date the client sends back can
  // compare equal in the checks.
  if (modtime) *modtime = base::FromUnix(st.st_mtime);
  // FileContent closes the descriptor itself, so release() takes it out of fd, and only after both
  // checks have passed.
  return std::unique_ptr<ContentSource>(new FileContent(fd.release(), st.st_size));
}

void ServeContent(ResponseWriter& w, Request& r, std::string_view content_type,
                  std::string_view content, base::Time modtime, std::string_view etag) {
  StringContent src(content);
  ServeContent(w, r, content_type, src, modtime, etag);
}

void ServeContent(ResponseWriter& w, Request& r, std::string_view content_type,
                  const ContentSource& content, base::Time modtime, std::string_view etag_in) {
  Headers& h = w.Header();
  if (!etag_in.empty()) h.Set("ETag", quoteETag(etag_in));
  // Read back from the headers because the caller may have set an ETag there instead of passing
  // one.
  std::string etag = h.Get("ETag");
  if (!base::IsZero(modtime)) h.Set("Last-Modified", FormatHTTPDate(modtime));

  Cond c = checkIfMatch(r, etag);
  // The date is consulted only when there is no If-Match; likewise If-Modified-Since below counts
  // only without If-None-Match.
  if (c == Cond::kNone) c = checkIfUnmodifiedSince(r, modtime);
  if (c == Cond::kFalse) {
    WriteError(w, "Precondition Failed", 412);
    return;
  }
  switch (checkIfNoneMatch(r, etag)) {
    case Cond::kFalse:
      if (r.Method() == "GET" || r.Method() == "HEAD") {
        writeNotModified(w);
      } else {
        WriteError(w, "Precondition Failed", 412);
      }
      return;
    case Cond::kNone:
      if (checkIfModifiedSince(r, modtime) == Cond::kFalse) {
        writeNotModified(w);
        return;
      }
      break;
    case Cond::kTrue:
      break;
  }
  std::string range = r.Header().Get("Range");
  if (!range.empty() && checkIfRange(r, etag, modtime) == Cond::kFalse) range.clear();

  if (!content_type.empty()) {
    h.Set("Content-Type", content_type);
  } else if (!h.Has("Content-Type")) {
    h.Set("Content-Type", "application/octet-stream");
  }
  std::int64_t size = content.Size();
  std::int64_t start = 0;
  std::int64_t length = size;
  int code = 200;
  std::vector<Range> ranges;
  const RangeAsk ask = range.empty() ? RangeAsk::kIgnore : parseRanges(range, size, ranges);
  if (ask == RangeAsk::kNoOverlap) {
    h.Set("Content-Range", "bytes */" + std::to_string(size));
    WriteError(w, "invalid range: failed to overlap", 416);
    return;
  }
  // Several ranges are answered with the whole representation.
  if (ask == RangeAsk::kRanges && ranges.size() == 1) {
    // The header names the last byte, not the length: start 0 and length 500 of 1000 bytes give
    // "bytes 0-499/1000".
    start = ranges[0].start;
    length = ranges[0].length;
    code = 206;
    h.Set("Content-Range", "bytes " + std::to_string(start) + "-" +
                               std::to_string(start + length - 1) + "/" + std::to_string(size));
  }
  h.Set("Accept-Ranges", "bytes");
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(code);
  if (r.Method() == "HEAD") return;
  // At most 65537 bytes, however large the content; the extra byte keeps the buffer from being
  // empty when length is 0.
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(length, 64 << 10)) + 1);
  std::int64_t off = start;
  std::int64_t left = length;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
    auto n = content.ReadAt(off, buf.data(), want);
    // The status and headers have already been written, so a failed or early-ending read can no
    // longer become an error answer.
    if (!n || *n == 0) return w.Abort();  // Cut off: the client sees the cut.
    if (!w.Write(std::string_view(buf.data(), *n))) return;
    // Advances by what was read, not by what was asked for, so short reads just take more turns.
    off += static_cast<std::int64_t>(*n);
    left -= static_cast<std::int64_t>(*n);
  }
}

}  // namespace wendrix::http
