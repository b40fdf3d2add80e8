// The response side of a handler: a writer that takes headers, a status and the body as a
// stream, and the small answers every handler shares (plain-text errors, redirects).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/headers.h"

namespace wendrix::http {

class Request;

// "http: request method or response status code does not allow body".
extern const Error ErrBodyNotAllowed;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The headers to send; changes after the status was written have no effect.
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts. Write without it sends 200.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body. A response whose handler sets no Content-Length and writes little
  // goes out with a Content-Length; a longer one is sent chunked. Fails when the client is
  // gone; a HEAD response accepts and drops the bytes.
  virtual Status Write(std::string_view data) = 0;
  // Sends the headers and everything written so far now (live output).
  virtual Status Flush() = 0;
  // True once the status is fixed (WriteHeader, Write or Flush happened).
  virtual bool HeadersSent() const = 0;
  // The status written, 0 before.
  virtual int StatusCode() const = 0;
  // Cuts the answer off where it stands, from any thread while the handler runs: a write under
  // way or to come fails at once, and the client sees the connection reset, never an answer
  // that looks complete.
  virtual void Abort() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The security headers of every answer, the site's pages and the HTTP layer's own error answers
// (400, 431, 500) alike: name and value, set in this order.
using HeaderPair = std::pair<std::string_view, std::string_view>;
const std::array<HeaderPair, 4>& SecurityHeaders();

// A plain-text answer: Content-Type "text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff", the status and the text followed by a line feed.
void WriteError(ResponseWriter& w, std::string_view text, int code);
// 404 with "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// A redirect to url with the code. A relative url is resolved against the request's path; a
// GET or HEAD without a content type gets a short HTML body that links to the target.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);

// Records a response in memory, for tests and in-process calls.
class Recorder : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  bool HeadersSent() const override { return status_ != 0; }
  int StatusCode() const override { return status_; }
  void Abort() override { aborted_ = true; }

  bool Aborted() const { return aborted_; }
  // The status as a client would see it: 200 when the handler wrote nothing.
  int Code() const { return status_ == 0 ? 200 : status_; }
  // The headers as they were when the status was written (or now, before that).
  const Headers& SentHeaders() const { return status_ != 0 ? sent_ : headers_; }
  const std::string& Body() const { return body_; }
  int Flushes() const { return flushes_; }

 private:
  Headers headers_;
  Headers sent_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
  std::atomic<bool> aborted_{false};
};

}  // namespace wendrix::http
