// An archive bomb for the tests of archive readers and for bench/artifact_bomb.sh: a gzip tar
// of files of zeros, made piece by piece so that nothing of its unpacked size is ever held.
// Uses zlib only, so that a benchmark program can build it alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wendrix::testing {

class ZeroBomb {
 public:
  // count files named "zeros-<i>" of size bytes each (a multiple of 1 MiB).
  ZeroBomb(int count, std::int64_t size);

  // The next piece of the archive; empty once it has ended.
  std::string_view Next();
  // The archive's size in bytes, all pieces together.
  std::int64_t Size() const;

 private:
  std::string header(int index) const;  // A file's tar header, compressed on its own.

  int count_;
  std::int64_t size_;
  std::string zeros_;  // 1 MiB of zeros compressed on its own, repeated for every MiB.
  std::vector<std::string> headers_;  // Every file's tar header, compressed on its own.
  std::string tail_;                  // The end of the tar and of the gzip stream.
  int file_ = -1;                     // The file being sent; -1 before the gzip header.
  std::int64_t sent_ = 0;             // MiB of the current file handed out; -1: its header is due.
  bool ended_ = false;
};

}  // namespace wendrix::testing
