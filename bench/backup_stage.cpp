// The driver that bench/stage.sh times beside "tar xzf": stages a restore archive read from a
// file into a state directory and a data disk, as the restore endpoint does with its body, and
// prints the number of files staged.
//   backup_stage <archive.tar.gz> <state dir> <data dir>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "backup/tree.h"
#include "base/files.h"
#include "http/reader.h"

namespace {

class FileReader : public wendrix::http::Reader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  wendrix::Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return wendrix::Fail(wendrix::base::SysError("read", "", errno));
    }
  }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: backup_stage <archive.tar.gz> <state dir> <data dir>\n");
    return 2;
  }
  int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  FileReader in(fd);
  wendrix::backup::Tree t;
  t.StateDir = argv[2];
  t.DataDir = argv[3];
  auto staged = t.Stage(in);
  ::close(fd);
  if (!staged) {
    std::fprintf(stderr, "backup_stage: %s\n", staged.error().Text().c_str());
    return 1;
  }
  std::printf("%lld\n", static_cast<long long>(*staged));
  return 0;
}
