// First run: blocks SIGTERM, opens a listening socket and a file without close-on-exec and a
// file with close-on-exec that it asks to keep, writes "<pid> <port>" to <dir>/first and
// restarts itself with the same arguments and environment. Second run (the first file exists):
// writes to <dir>/second its pid, its arguments, the variable WXTEST_MARK, the descriptors above 2
// it holds, whether the port could be bound again and whether SIGTERM is still blocked.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "reexec/reexec.h"

namespace {

int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // Deliberately without SOCK_CLOEXEC.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::string openFds() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  int own = ::dirfd(dir);
  while (const dirent* ent = ::readdir(dir)) {
    int fd = std::atoi(ent->d_name);
    if (ent->d_name[0] == '.' || fd <= 2 || fd == own) continue;
    char target[256] = {};
    std::string link = std::string("/proc/self/fd/") + ent->d_name;
    ::readlink(link.c_str(), target, sizeof target - 1);
    out += std::string(ent->d_name) + "=" + target + ";";
  }
  ::closedir(dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string dir = argv[1];
  std::ifstream first_in(dir + "/first");
  if (!first_in) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
    int sock = listenOn(0);
    int file = ::open((dir + "/held").c_str(), O_WRONLY | O_CREAT, 0600);
    int kept = ::open((dir + "/kept").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (sock < 0 || file < 0 || kept < 0) return 3;
    std::ofstream(dir + "/first") << ::getpid() << " " << portOf(sock) << "\n";
    auto self = wendrix::reexec::OwnPath();
    auto args = wendrix::reexec::OwnArgs();
    if (!self || !args) return 4;
    auto st = wendrix::reexec::Exec(*self, *args, wendrix::reexec::Environment(), {kept});
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 5;
  }
  int pid = 0, port = 0;
  first_in >> pid >> port;
  first_in.close();
  std::string fds = openFds();
  int again = listenOn(port);
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  std::string args;
  for (int i = 0; i < argc; ++i) args += std::string(argv[i]) + "|";
  const char* mark = std::getenv("WXTEST_MARK");
  std::ofstream(dir + "/second") << "pid=" << ::getpid() << "\n"
                                 << "args=" << args << "\n"
                                 << "mark=" << (mark ? mark : "(none)") << "\n"
                                 << "fds=" << fds << "\n"
                                 << "rebind=" << (again >= 0 ? "yes" : "no") << "\n"
                                 << "sigterm_blocked=" << sigismember(&mask, SIGTERM) << "\n";
  return 0;
}
