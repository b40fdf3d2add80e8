// Small pieces the test doubles of outside peers share.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendrix::http {
class ResponseWriter;
class Values;
}  // namespace wendrix::http

namespace wendrix::testing {

// A canned answer.
struct DoubleAnswer {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  void Write(http::ResponseWriter& w) const;
};

// Answers that replace a double's own, one per "METHOD /path"; safe from any thread.
class DoubleOverrides {
 public:
  // Status 0 removes the replacement.
  void Set(const std::string& method_path, int status, std::string body,
           std::map<std::string, std::string> headers);
  std::optional<DoubleAnswer> Find(const std::string& method, const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, DoubleAnswer> answers_;
};

// The address with the values added to its query ("?" or "&" as it needs).
std::string WithQuery(const std::string& url, const http::Values& values);

void WriteJSON(http::ResponseWriter& w, int status, std::string_view body);
// A consent page: a form posting to action with a "user" field (prefilled), the hidden fields,
// an "Allow" button (id "allow") and a "Deny" button (id "deny", field "deny").
void ConsentPage(http::ResponseWriter& w, std::string_view title, std::string_view action,
                 std::string_view user,
                 const std::vector<std::pair<std::string, std::string>>& hidden);

}  // namespace wendrix::testing
