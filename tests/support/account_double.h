// A small OAuth 2 account server for tests, on 127.0.0.1: a consent page, the token
// endpoint, the user lookup, session extension, logout and mail, speaking the records the
// account-server client expects. Codes are single-use, tokens end at logout. Every request is
// recorded, and any answer can be replaced for one path.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace wendrix::http {
class Server;
class Router;
}  // namespace wendrix::http

namespace wendrix::testing {

class AccountServerDouble {
 public:
  struct User {
    std::int64_t id = 0;
    std::string username;
    std::string avatar_url;
    bool is_admin = false;
    bool email_verified = true;
  };
  struct Seen {
    std::string method, path, query, authorization, user_agent, content_type, accept, body;
    std::string host;  // The Host header.
  };

  static Result<std::unique_ptr<AccountServerDouble>> Start(std::string client_id,
                                                            std::string secret);
  ~AccountServerDouble();

  // "http://127.0.0.1:PORT".
  std::string BaseURL() const;
  int Port() const;

  // Users the consent page can sign in, chosen by name (the first one is the default).
  void AddUser(User u);
  // A code as if the user had approved the consent page for that redirect address.
  std::string IssueCode(const std::string& username, const std::string& redirect_uri);

  // Replaces the answer to "METHOD /path" from now on (status and raw body); an empty body
  // with status 0 removes the replacement.
  void Override(const std::string& method_path, int status, std::string body,
                std::map<std::string, std::string> headers = {});

  std::vector<Seen> Requests() const;
  // The JSON bodies of mail requests that were accepted.
  std::vector<std::string> Mails() const;
  // Whether an access token is still valid (not logged out).
  bool TokenLive(const std::string& token) const;

 private:
  AccountServerDouble() = default;
  struct State;
  std::shared_ptr<State> st_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace wendrix::testing
