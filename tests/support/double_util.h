// Small pieces the test doubles of outside peers share.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendrix::http {
class ResponseWriter;
}

namespace wendrix::testing {

// A canned answer.
struct DoubleAnswer {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  void Write(http::ResponseWriter& w) const;
};

void WriteJSON(http::ResponseWriter& w, int status, std::string_view body);
// A consent page: a form posting to action with a "user" field (prefilled), the hidden fields,
// an "Allow" button (id "allow") and a "Deny" button (id "deny", field "deny").
void ConsentPage(http::ResponseWriter& w, std::string_view title, std::string_view action,
                 std::string_view user,
                 const std::vector<std::pair<std::string, std::string>>& hidden);

}  // namespace wendrix::testing
