// Page flows over real HTTP: a Site's whole handler listening on 127.0.0.1 and the curl
// program as the client, with the answer's status, Location, cookies and body.
#pragma once

#include <sys/mount.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/exec.h"
#include "base/files.h"
#include "diskusage/diskusage.h"
#include "http/server.h"
#include "site.h"

namespace wendrix::server::testing {

struct Answer {
  int status = 0;
  std::string location;
  std::vector<std::string> cookies;  // name=value of every Set-Cookie that sets a value.
  std::string body;
};

using Form = std::vector<std::pair<std::string, std::string>>;

class Listening {
 public:
  explicit Listening(http::Handler handler) {
    auto l = http::Server::Listen("127.0.0.1:0", std::move(handler));
    EXPECT_TRUE(l) << l.error().Text();
    if (l) {
      http_ = std::move(*l);
      http_->Start();
    }
  }
  ~Listening() {
    if (http_) http_->Shutdown(std::chrono::seconds(1));
  }
  std::string URL(const std::string& path) const { return "http://" + http_->Addr() + path; }

  // One request through curl; a form makes it URL-encoded.
  Answer Do(const std::string& method, const std::string& path, const std::string& cookie = "",
            const Form& form = {}) const {
    std::vector<std::string> args;
    if (!cookie.empty()) {
      args.push_back("-H");
      args.push_back("Cookie: " + cookie);
    }
    for (const auto& [k, v] : form) {
      args.push_back("--data-urlencode");
      args.push_back(k + "=" + v);
    }
    return run(method, path, args);
  }
  // One request with the header lines and the body as given.
  Answer Send(const std::string& method, const std::string& path,
              const std::vector<std::string>& headers, const std::string& body = "") const {
    std::vector<std::string> args;
    for (const std::string& h : headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    if (!body.empty()) {
      args.push_back("--data-binary");
      args.push_back(body);
    }
    return run(method, path, args);
  }

 private:
  Answer run(const std::string& method, const std::string& path,
             const std::vector<std::string>& args) const {
    base::Command cmd;
    cmd.argv = {"curl", "-sS", "-i", "--max-time", "300", "-X", method, URL(path)};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    Answer a;
    auto out = base::Run(base::Context::Background(), cmd);
    EXPECT_TRUE(out) << out.error().Text();
    if (!out) return a;
    EXPECT_EQ(out->exit_code, 0) << out->err;
    const std::string& raw = out->out;
    std::size_t end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, end);
    a.body = end == std::string::npos ? "" : raw.substr(end + 4);
    std::size_t pos = 0;
    bool first = true;
    while (pos < head.size()) {
      std::size_t eol = head.find("\r\n", pos);
      if (eol == std::string::npos) eol = head.size();
      std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      if (first) {
        first = false;
        if (line.size() > 12) a.status = std::stoi(line.substr(9, 3));
        continue;
      }
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("location: ")) a.location = line.substr(10);
      if (lower.starts_with("set-cookie: ")) {
        std::string pair = line.substr(12);
        pair = pair.substr(0, pair.find(';'));
        if (!pair.ends_with("=")) a.cookies.push_back(pair);
      }
    }
    return a;
  }

  std::unique_ptr<http::Server> http_;
};

// A folder for storage paths with room enough for the setup's 1 GiB minimum, however full the
// machine's disk is: a tmpfs of the given size (which takes no memory until written) when
// mounting is allowed, else a folder beside it. ok() says whether it has the room.
class Volume {
 public:
  Volume(const std::string& path, const char* size = "4g") : path_(path) {
    EXPECT_TRUE(base::MakeDirs(path, 0750));
    mounted_ =
        ::mount("tmpfs", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~Volume() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool ok() const {
    auto space = diskusage::Usage(path_);
    return space && space->free >= (std::uint64_t{1} << 30);
  }
  std::string Sub(const std::string& rel) const {
    std::string p = path_ + "/" + rel;
    EXPECT_TRUE(base::MakeDirs(p, 0750));
    return p;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// The value of the named cookie an answer set, unescaped as a URL query component.
inline std::string CookieText(const Answer& a, const std::string& name) {
  for (const std::string& c : a.cookies) {
    if (!c.starts_with(name + "=")) continue;
    std::string v = c.substr(name.size() + 1), out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '+') {
        out += ' ';
      } else if (v[i] == '%' && i + 2 < v.size()) {
        out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += v[i];
      }
    }
    return out;
  }
  return "";
}

// The session cookie and the cookies an answer set, as one Cookie header line.
inline std::string WithCookies(const std::string& session, const Answer& a) {
  std::string out = "wendrix_session=" + session;
  for (const std::string& c : a.cookies) out += "; " + c;
  return out;
}

}  // namespace wendrix::server::testing
