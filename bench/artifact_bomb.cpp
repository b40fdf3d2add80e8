// Writes the archive bomb that bench/artifact_bomb.sh uploads: a gzip tar of COUNT files of
// MIB MiB of zeros each, to standard output.
//   artifact_bomb <count> <MiB>
#include <cstdio>
#include <string>

#include "support/zerobomb.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: artifact_bomb <count> <MiB>\n", stderr);
    return 2;
  }
  wendrix::testing::ZeroBomb bomb(std::stoi(argv[1]), std::stoll(argv[2]) << 20);
  for (auto piece = bomb.Next(); !piece.empty(); piece = bomb.Next())
    if (std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size()) return 1;
  return 0;
}
