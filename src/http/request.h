// An HTTP request as handlers see it: method, path, query, headers, the client's address, the
// values the router matched, a body read as a stream with a size limit, a context that ends
// when the client goes away or the server stops, and attributes that middleware attaches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/cookie.h"
#include "http/form.h"
#include "http/headers.h"
#include "http/reader.h"

namespace wendrix::http {

// "http: request body too large": a body read past its limit.
extern const Error ErrBodyTooLarge;

// Every body limit below takes this for "no limit".
inline constexpr std::int64_t kNoLimit = -1;

// The limit ParseForm applies to a URL-encoded body unless told otherwise: 10 MiB.
inline constexpr std::int64_t kDefaultFormLimit = 10 << 20;

// The body of a request. Reading past the limit fails with ErrBodyTooLarge; a body whose
// declared length already exceeds the limit fails on the first read, before any of it is read.
class RequestBody : public Reader {
 public:
  explicit RequestBody(std::unique_ptr<Reader> source, std::int64_t declared_length,
                       std::int64_t limit);
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  // Reads the rest of the body (within the limit).
  Result<std::string> ReadAll();

  void SetLimit(std::int64_t limit) { limit_ = limit; }
  std::int64_t Limit() const { return limit_; }
  std::int64_t BytesRead() const { return read_; }
  // True once the end of the body was read.
  bool Done() const { return done_; }

 private:
  std::unique_ptr<Reader> source_;
  std::int64_t declared_;
  std::int64_t limit_;
  std::int64_t read_ = 0;
  bool done_ = false;
};

// A key for a request attribute of type T; compare by address, so define each key once:
//   inline const http::AttrKey<Principal> kPrincipal{"principal"};
template <class T>
struct AttrKey {
  const char* name;
};

class Request {
 public:
  // What the server (or a test, or an in-process call) builds a request from.
  struct Init {
    std::string method = "GET";
    std::string target = "/";  // Origin form: the escaped path and the raw query.
    int proto_major = 1;
    int proto_minor = 1;
    Headers headers;
    std::string remote_addr = "127.0.0.1:1234";
    std::int64_t content_length = 0;     // -1: not known (chunked).
    std::unique_ptr<Reader> body;        // Null: an empty body.
    std::int64_t body_limit = 10 << 20;  // The default limit until the handler sets one.
    // Makes the request context on first use; null: a child of the background context.
    std::function<base::Context()> make_context;
    std::optional<base::Context> stopping;  // Ends when the server begins to stop.
  };

  explicit Request(Init init);
  // A request for tests and in-process calls, its body the given bytes.
  static Request Make(std::string method, std::string_view target, Headers headers = {},
                      std::string body = "");

  Request(Request&&) = default;
  Request& operator=(Request&&) = default;

  const std::string& Method() const { return method_; }
  // The path with percent escapes decoded ("/a b"), and as sent ("/a%20b").
  const std::string& Path() const { return path_; }
  const std::string& RawPath() const { return raw_path_; }
  const std::string& RawQuery() const { return raw_query_; }
  // The escaped path and, when there is one, "?" and the query.
  std::string RequestURI() const;
  int ProtoMajor() const { return proto_major_; }
  int ProtoMinor() const { return proto_minor_; }
  std::string Proto() const;  // "HTTP/1.1".
  const Headers& Header() const { return headers_; }
  Headers& Header() { return headers_; }
  // The Host header's value.
  std::string Host() const { return headers_.Get("Host"); }

  // "host:port" of the client ("[::1]:5000" for IPv6); middleware may replace it with the
  // address a trusted proxy forwarded.
  const std::string& RemoteAddr() const { return remote_addr_; }
  void SetRemoteAddr(std::string addr) { remote_addr_ = std::move(addr); }

  // Values of the wildcards of the matched route ("" when absent), and the route's pattern.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  const std::string& Pattern() const { return pattern_; }
  void SetPattern(std::string p) { pattern_ = std::move(p); }

  // The declared body length; -1 when not known in advance (chunked).
  std::int64_t ContentLength() const { return content_length_; }
  RequestBody& Body() { return *body_; }
  void SetBodyLimit(std::int64_t limit) { body_->SetLimit(limit); }

  // Ends when the client goes away, when the server gives up waiting for running requests at
  // shutdown, or when a context that middleware set ends. Made on first use: call it on the
  // handler's thread before handing the context to another thread.
  const base::Context& Context();
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }
  // Ends as soon as the server begins to stop (before the drain time is over), so long waits
  // can return early; a request made in memory gets one that never ends.
  base::Context Stopping() const;

  template <class T>
  void SetAttr(const AttrKey<T>& key, T value) {
    attrs_[&key] = std::make_shared<T>(std::move(value));
  }
  // The attribute, or null when it was never set.
  template <class T>
  const T* Attr(const AttrKey<T>& key) const {
    auto it = attrs_.find(&key);
    return it == attrs_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }

  // The query parsed leniently (malformed pairs left out).
  const Values& Query() const;
  // Parses the query and, for POST, PUT and PATCH with a URL-encoded body, the body (at most
  // max_body bytes; more is ErrBodyTooLarge). Idempotent: later calls return the first result.
  Status ParseForm(std::int64_t max_body = kDefaultFormLimit);
  // Body values first, then query values (ParseForm must have run; else both are empty).
  const Values& Form() const { return form_; }
  const Values& PostForm() const { return post_form_; }
  // ParseForm (ignoring its error), then the first value of the key.
  std::string FormValue(std::string_view key);
  std::string PostFormValue(std::string_view key);

  std::vector<Cookie> Cookies() const;
  // The value of the first cookie of that name.
  std::optional<std::string> CookieValue(std::string_view name) const;

 private:
  std::string method_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  int proto_major_ = 1;
  int proto_minor_ = 1;
  Headers headers_;
  std::string remote_addr_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::string pattern_;
  std::int64_t content_length_ = 0;
  std::unique_ptr<RequestBody> body_;
  std::function<base::Context()> make_context_;
  std::optional<base::Context> ctx_;
  std::optional<base::Context> stopping_;
  std::map<const void*, std::shared_ptr<void>> attrs_;
  mutable std::optional<Values> query_;
  std::optional<Status> form_parsed_;
  Values form_;
  Values post_form_;
};

// Splits a request target into escaped path and raw query and decodes the path. Accepts the
// origin form ("/a?b") and the absolute form ("http://host/a?b"); anything else is an error.
struct Target {
  std::string raw_path;
  std::string path;
  std::string raw_query;
};
Result<Target> ParseTarget(std::string_view target);

}  // namespace wendrix::http
