// Presses on an SSH listener's handshake places with clients that keep sending but never get
// anywhere, for bench/ssh_shares.sh: one connection per given local address, started again
// whenever the server lets it go, until the program is stopped.
//   ssh_pressure trickle <port> <local address>...  sends "SSH-2.0-" and then one byte every
//                                                   1.5 s, never ending its version line
//   ssh_pressure ignore <port> <local address>...   finishes the key exchange (libssh) and then
//                                                   sends an IGNORE message every second,
//                                                   never signing in
//   ssh_pressure none <port> <local address>...     finishes the key exchange (libssh) and then
//                                                   asks to sign in without a key ("none")
//                                                   every second, which the server answers
#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Whether the server closed the connection.
bool closed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return fd < 0 || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
}

void trickle(int port, const std::string& from) {
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::perror("ssh_pressure: connect");
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    (void)::send(fd, "SSH-2.0-", 8, MSG_NOSIGNAL);
    while (!closed(fd)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      (void)::send(fd, "x", 1, MSG_NOSIGNAL);
    }
    ::close(fd);
  }
}

// A client of libssh from the address, its key exchange done; none when it could not connect.
ssh_session connected(int port, const std::string& from) {
  ssh_session s = ssh_new();
  if (s == nullptr) return nullptr;
  unsigned portNumber = static_cast<unsigned>(port);
  bool no = false;
  long timeout = 600;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &portNumber);
  ssh_options_set(s, SSH_OPTIONS_USER, "git");
  ssh_options_set(s, SSH_OPTIONS_BINDADDR, from.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  if (ssh_connect(s) == SSH_OK) return s;
  ssh_free(s);
  return nullptr;
}

// Sends an IGNORE message, or asks to sign in with "none", every second until the server lets
// the connection go; then starts again.
void press(int port, const std::string& from, bool signIn) {
  for (;;) {
    ssh_session s = connected(port, from);
    if (s == nullptr) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    while (!closed(ssh_get_fd(s))) {
      if (signIn ? ssh_userauth_none(s, nullptr) == SSH_AUTH_ERROR
                 : ssh_send_ignore(s, "still here") != SSH_OK)
        break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ssh_free(s);
  }
}

void ignore(int port, const std::string& from) { press(port, from, false); }
void none(int port, const std::string& from) { press(port, from, true); }

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc < 4 || (mode != "trickle" && mode != "ignore" && mode != "none")) {
    std::fputs("usage: ssh_pressure trickle|ignore|none <port> <local address>...\n", stderr);
    return 2;
  }
  const int port = std::atoi(argv[2]);
  ssh_init();
  std::vector<std::thread> clients;
  for (int i = 3; i < argc; ++i)
    clients.emplace_back(mode == "trickle"  ? trickle
                         : mode == "ignore" ? ignore
                                            : none,
                         port, std::string(argv[i]));
  for (auto& t : clients) t.join();
  return 0;
}
