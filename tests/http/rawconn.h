// A plain TCP client for server tests that need exact bytes on the wire: partial headers,
// pipelining, interim answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace wendrix::testing {

class RawConn {
 public:
  // Connects at once unless asked not to: a test that runs short of descriptors makes the
  // socket first and connects later.
  explicit RawConn(int port, const char* ip = "127.0.0.1", bool connect_now = true)
      : port_(port), ip_(ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect_now) Connect();
  }
  // Sends from the given local address, before Connect: another loopback address than
  // 127.0.0.1 makes another client.
  bool BindFrom(const char* ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool Connect() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, ip_, &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    return connected_;
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // A small receive buffer, before Connect: the kernel then holds little of what the server
  // sends, so a client that reads slowly holds the server's writes up at once.
  bool SetReceiveBuffer(int bytes) {
    return ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
  }

  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of the orderly end: the server sees a broken connection.
  void Reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads more into the buffer; false at the end of the stream or after the time limit.
  bool ReadMore(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      end_error_ = n == 0 ? 0 : errno;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  // Reads what is there now, at most n bytes, into the buffer without waiting; false once the
  // stream has ended (closed or reset).
  bool ReadUpTo(std::size_t n) {
    char tmp[65536];
    ssize_t got = ::recv(fd_, tmp, std::min(n, sizeof tmp), MSG_DONTWAIT);
    if (got > 0) buf_.append(tmp, static_cast<std::size_t>(got));
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      eof_ = true;
      end_error_ = got == 0 ? 0 : errno;
    }
    return !eof_;
  }
  bool ended() const { return eof_; }
  // How the stream ended: 0 for an orderly end (the peer's FIN), else the error of the read
  // (ECONNRESET for a reset).
  int EndError() const { return end_error_; }

  // Waits until the buffer holds text (true) or the limit passes.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (buf_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadMore(left)) return buf_.find(text) != std::string::npos;
    }
    return true;
  }

  // Waits until the server closes the connection; false when the limit passes first.
  bool WaitClosed(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      ReadMore(left);
    }
    return true;
  }

  struct Response {
    bool ok = false;
    std::string status_line;
    std::map<std::string, std::string> headers;  // Lower-case names.
    std::string body;
  };

  // Reads one response (Content-Length, chunked or until close); no body for HEAD.
  Response ReadResponse(bool head = false,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Response r;
    if (!WaitFor("\r\n\r\n", limit)) return r;
    std::size_t end = buf_.find("\r\n\r\n");
    std::string block = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t eol = block.find("\r\n");
    r.status_line = block.substr(0, eol);
    while (eol != std::string::npos) {
      std::size_t next = block.find("\r\n", eol + 2);
      std::string line =
          block.substr(eol + 2, next == std::string::npos ? std::string::npos : next - eol - 2);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      eol = next;
    }
    int code = std::atoi(r.status_line.substr(9, 3).c_str());
    if (head || code == 204 || code == 304 || code / 100 == 1) {
      r.ok = true;
      return r;
    }
    if (r.headers.count("content-length")) {
      std::size_t n = std::stoul(r.headers["content-length"]);
      auto stop = std::chrono::steady_clock::now() + limit;
      while (buf_.size() < n && std::chrono::steady_clock::now() < stop && ReadMore(limit)) {
      }
      if (buf_.size() < n) return r;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      r.ok = true;
      return r;
    }
    if (r.headers["transfer-encoding"] == "chunked") {
      for (;;) {
        if (!WaitFor("\r\n", limit)) return r;
        std::size_t e = buf_.find("\r\n");
        std::size_t size = std::stoul(buf_.substr(0, e), nullptr, 16);
        buf_.erase(0, e + 2);
        while (buf_.size() < size + 2 && ReadMore(limit)) {
        }
        if (buf_.size() < size + 2) return r;
        r.body += buf_.substr(0, size);
        buf_.erase(0, size + 2);
        if (size == 0) break;
      }
      r.ok = true;
      return r;
    }
    WaitClosed(limit);
    r.body = buf_;
    buf_.clear();
    r.ok = true;
    return r;
  }

  // Reads the final response as a client does, past any interim (1xx) ones the server sent
  // before it; their count goes to *interim when given.
  Response ReadFinalResponse(bool head = false,
                             std::chrono::milliseconds limit = std::chrono::seconds(10),
                             int* interim = nullptr) {
    for (;;) {
      Response r = ReadResponse(head, limit);
      if (!r.ok || r.status_line.size() < 12 || r.status_line[9] != '1') return r;
      if (interim) ++*interim;
    }
  }

  std::string& buffer() { return buf_; }

 private:
  int port_;
  const char* ip_;
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  int end_error_ = 0;
  std::string buf_;
};

}  // namespace wendrix::testing
