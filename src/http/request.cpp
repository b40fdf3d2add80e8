/*
 * Builds a request from its parsed pieces and gives handlers its path, body, form, cookies and
 * contexts. The constructor splits the target with ParseTarget and wraps the body source in a
 * RequestBody that counts bytes against a limit. The context, the query and the form are made on
 * first use and kept. The body is a stream consumed once: ParseForm and direct readers draw on the
 * same bytes, and what one has taken the other no longer sees.
 */
#include "http/request.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace wendrix::http {

const Error ErrBodyTooLarge("http: request body too large");

namespace {

// The percent sign passes, so escapes already in the target aren't escaped again.
bool pathByteOK(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("-._~!$&'()*+,;=:@/%", c) != nullptr;
}

}  // namespace

RequestBody::RequestBody(std::unique_ptr<Reader> source, std::int64_t declared_length,
                         std::int64_t limit)
    : source_(std::move(source)), declared_(declared_length), limit_(limit) {
  if (!source_ || declared_ == 0) done_ = true;
}

Result<std::size_t> RequestBody::Read(char* buf, std::size_t n) {
  // Testing done_ first keeps a finished source from being asked again, and a limit lowered later
  // can't fail a body that has ended.
  if (done_ || n == 0) return 0;
  if (limit_ >= 0) {
    if (declared_ > limit_) return Fail(ErrBodyTooLarge);
    // One byte past the limit is asked for, so a body of exactly the limit still ends cleanly.
    std::int64_t room = limit_ - read_ + 1;
    if (room <= 0) return Fail(ErrBodyTooLarge);
    n = static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(n)));
  }
  std::size_t got = TRY(source_->Read(buf, n));
  if (got == 0) {
    done_ = true;
    return 0;
  }
  read_ += static_cast<std::int64_t>(got);
  // With limit 10 and 10 bytes read, room is 1: a source at its end returns 0 and the body is
  // done, while one more byte makes read_ 11 and fails here.
  if (limit_ >= 0 && read_ > limit_) return Fail(ErrBodyTooLarge);
  return got;
}

// Read counts from the start of the body: with limit 10 and 4 bytes already taken, at most 6 more
// can come back.
Result<std::string> RequestBody::ReadAll() { return http::ReadAll(*this, limit_, ErrBodyTooLarge); }

Result<Target> ParseTarget(std::string_view target) {
  std::string_view t = target;
  if (t.empty()) return Fail(Error("http: empty request target"));
  if (t.front() != '/') {
    std::string lower = base::ToLower(t.substr(0, 8));
    std::size_t skip = 0;
    if (lower.rfind("http://", 0) == 0) {
      skip = 7;
    } else if (lower.rfind("https://", 0) == 0) {
      skip = 8;
    } else {
      return Fail(Errorf("http: bad request target %q", std::string(target)));
    }
    t.remove_prefix(skip);
    std::size_t end = t.find_first_of("/?");
    t = end == std::string_view::npos ? std::string_view("/") : t.substr(end);
    if (t.front() == '?') return ParseTarget("/" + std::string(t));
  }
  Target out;
  std::size_t q = t.find('?');
  std::string_view path = t.substr(0, q);
  if (q != std::string_view::npos) out.raw_query = std::string(t.substr(q + 1));
  static const char kHex[] = "0123456789ABCDEF";
  // unsigned char keeps both hex indexes within 0 to 15: byte 0xC3 gives "%C3".
  for (unsigned char c : path) {
    if (pathByteOK(c)) {
      out.raw_path += static_cast<char>(c);
    } else {
      out.raw_path += '%';
      out.raw_path += kHex[c >> 4];
      out.raw_path += kHex[c & 15];
    }
  }
  // Decoding starts from the escaped form, so the two agree: "/a b%20c" gives raw_path
  // "/a%20b%20c" and path "/a b c".
  auto decoded = PathUnescape(out.raw_path);
  if (!decoded) return Fail(Wrap("http: bad request target", decoded.error()));
  out.path = std::move(*decoded);
  return out;
}

Request::Request(Init init)
    : method_(std::move(init.method)),
      proto_major_(init.proto_major),
      proto_minor_(init.proto_minor),
      headers_(std::move(init.headers)),
      remote_addr_(std::move(init.remote_addr)),
      content_length_(init.content_length),
      make_context_(std::move(init.make_context)),
      stopping_(std::move(init.stopping)) {
  auto t = ParseTarget(init.target);
  if (t) {
    raw_path_ = std::move(t->raw_path);
    path_ = std::move(t->path);
    raw_query_ = std::move(t->raw_query);
  } else {
    // The server refuses such targets before a Request is made; a test's target is kept.
    std::string_view s = init.target;
    std::size_t q = s.find('?');
    raw_path_ = path_ = std::string(s.substr(0, q));
    if (q != std::string_view::npos) raw_query_ = std::string(s.substr(q + 1));
  }
  body_ = std::make_unique<RequestBody>(std::move(init.body), content_length_, init.body_limit);
}

Request Request::Make(std::string method, std::string_view target, Headers headers,
                      std::string body) {
  Init init;
  init.method = std::move(method);
  init.target = std::string(target);
  init.headers = std::move(headers);
  // The size must be taken before body is moved away below.
  init.content_length = static_cast<std::int64_t>(body.size());
  if (!body.empty()) init.body = std::make_unique<StringReader>(std::move(body));
  init.body_limit = kNoLimit;
  return Request(std::move(init));
}

std::string Request::RequestURI() const {
  if (raw_query_.empty()) return raw_path_;
  return raw_path_ + "?" + raw_query_;
}

std::string Request::Proto() const {
  return "HTTP/" + std::to_string(proto_major_) + "." + std::to_string(proto_minor_);
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return "";
}

void Request::SetPathValue(std::string name, std::string value) {
  // Overwriting keeps names unique; PathValue returns the first match, so an appended duplicate
  // would stay hidden.
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

// A context set beforehand by SetContext keeps make_context_ from running. The reference leads
// into this request, so a later SetContext changes what it shows.
const base::Context& Request::Context() {
  if (!ctx_) {
    if (make_context_) {
      ctx_ = make_context_();
    } else {
      ctx_ = base::WithCancel(base::Context::Background()).first;
    }
  }
  return *ctx_;
}

base::Context Request::Stopping() const {
  if (stopping_) return *stopping_;
  return base::Context::Background();
}

// Fills a cache without a lock although const, so the first call must not run on two threads at
// once.
const Values& Request::Query() const {
  if (!query_) {
    query_.emplace();
    (void)ParseQueryInto(raw_query_, *query_);
  }
  return *query_;
}

// The outcome is kept because the body can't be read twice, so a later call with another max_body
// changes nothing. A body of another type, such as multipart, stays unread for its own parser.
Status Request::ParseForm(std::int64_t max_body) {
  if (form_parsed_) return *form_parsed_;
  Status result;
  if (method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
    std::string ct = base::ToLower(base::TrimView(headers_.Get("Content-Type")));
    std::string_view media = base::TrimView(std::string_view(ct).substr(0, ct.find(';')));
    if (media == "application/x-www-form-urlencoded") {
      auto body = http::ReadAll(*body_, max_body, ErrBodyTooLarge);
      if (!body) {
        result = Fail(body.error());
      } else {
        result = ParseQueryInto(*body, post_form_);
      }
    }
  }
  Values query;
  Status qs = ParseQueryInto(raw_query_, query);
  // A body error takes precedence over a query error. form_ is filled either way, so query values
  // remain available after a failed body.
  if (result && !qs) result = qs;
  form_ = post_form_;
  form_.Append(query);
  form_parsed_ = result;
  return result;
}

// Applies the default limit; a handler that needs another must call ParseForm first.
std::string Request::FormValue(std::string_view key) {
  (void)ParseForm();
  return form_.Get(key);
}

std::string Request::PostFormValue(std::string_view key) {
  (void)ParseForm();
  return post_form_.Get(key);
}

std::vector<Cookie> Request::Cookies() const {
  std::vector<Cookie> out;
  for (const auto& line : headers_.Values("Cookie")) {
    auto part = ParseCookies(line);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Stops at the first match in header order; nullopt tells a missing cookie from an empty value.
std::optional<std::string> Request::CookieValue(std::string_view name) const {
  for (const auto& line : headers_.Values("Cookie")) {
    for (auto& c : ParseCookies(line)) {
      if (c.name == name) return std::move(c.value);
    }
  }
  return std::nullopt;
}

}  // namespace wendrix::http
