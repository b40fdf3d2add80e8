// The method-and-pattern router. A pattern is a method, a blank and a path whose segments are
// literal text, "{name}" (one non-empty segment), "{name...}" (last: the rest of the path,
// slashes included, possibly empty) or a final "{$}" (the path ends right there, with its
// trailing slash). A GET pattern also serves HEAD. When several patterns match, the most
// specific wins: a literal beats a wildcard in the same place, a one-segment wildcard beats a
// remainder. Two patterns that match the same requests, or that overlap with neither more
// specific, are refused when the second is registered. Paths that match nothing get 404 "404
// page not found", paths that only other methods match get 405 with "Allow", and paths with
// "." or ".." segments or repeated slashes are redirected (301) to their cleaned form.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/request.h"
#include "http/response.h"

namespace wendrix::http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers the handler for the pattern. A malformed pattern or a conflict with an earlier
  // one is an error; the first such error is also kept for Err.
  Status Handle(std::string_view pattern, Handler handler);
  // The first registration error, for callers that register many routes and check once.
  Status Err() const;

  // Routes the request: sets its path values and pattern and calls the handler, or answers
  // the redirect, 404 or 405 itself.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that routes through this router (which must outlive it).
  Handler AsHandler() const;

  // The pattern that would serve the method and (cleaned, escaped) path, with its path
  // values; none when nothing matches.
  struct Match {
    std::string pattern;
    std::vector<std::pair<std::string, std::string>> values;
  };
  std::optional<Match> Find(std::string_view method, std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendrix::http
