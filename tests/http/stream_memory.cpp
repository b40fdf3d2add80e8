// 50 MB through the server in each direction, driven by curl in a child process, while this
// process's peak resident memory stays far below the size of the transfer: bodies stream.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/exec.h"
#include "base/files.h"
#include "base/strings.h"
#include "http/request.h"
#include "http/router.h"
#include "http/server.h"
#include "support/testutil.h"

namespace wendrix::http {
namespace {

using namespace std::chrono_literals;

// 50 << 20 is 52428800 bytes, exactly 800 chunks of 64 KiB. The download handler and the source
// file loop both write whole chunks until off reaches kSize, so a size that is not a multiple of
// 65536 would overshoot. The Content-Length check below spells the number out and must change with
// it.
constexpr std::int64_t kSize = 50 << 20;

// The byte at offset i of the test stream.
char byteAt(std::int64_t i) { return static_cast<char>((i * 131 + i / 65536) & 0xff); }

// A running digest of a stream whose pieces arrive in order.
struct Digest {
  // Both the count so far and the offset of the next expected byte, so pieces may have any length
  // but must not be skipped or reordered.
  std::int64_t n = 0;
  std::uint64_t h = 1469598103934665603ull;
  bool pattern_ok = true;
  void Add(const char* p, std::size_t len) {
    for (std::size_t k = 0; k < len; ++k, ++n) {
      if (p[k] != byteAt(n)) pattern_ok = false;
      h = (h ^ static_cast<unsigned char>(p[k])) * 1099511628211ull;
    }
  }
};

// VmHWM is the kernel's high-water mark of resident memory. It does not drop when memory is freed,
// so the difference of two readings also shows a short-lived peak between them. Without that line
// the result is -1, which the test rejects.
long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

base::Output run(std::vector<std::string> argv) {
  base::Command cmd;
  cmd.argv = std::move(argv);
  cmd.timeout = 120s;
  return testing::RunCommand(cmd);
}

// The server runs inside the measured process, so the test's own file reading and writing has to
// go in small pieces too, or it would count towards the growth.
TEST(Streaming, FiftyMegabytesEachWayWithoutBufferingThem) {
  Router router;
  std::mutex mu;
  std::vector<std::string> uploads;
  ASSERT_TRUE(router.Handle("GET /download", [](ResponseWriter& w, Request& r) {
    // The mere presence of length selects a declared size; its value is not read. Without it the
    // response is expected to be chunked.
    if (r.Query().Has("length")) w.Header().Set("Content-Length", std::to_string(kSize));
    std::string chunk(64 << 10, '\0');
    for (std::int64_t off = 0; off < kSize; off += static_cast<std::int64_t>(chunk.size())) {
      for (std::size_t k = 0; k < chunk.size(); ++k)
        chunk[k] = byteAt(off + static_cast<std::int64_t>(k));
      if (!w.Write(chunk)) return;
    }
  }));
  ASSERT_TRUE(router.Handle("PUT /upload", [&](ResponseWriter& w, Request& r) {
    r.SetBodyLimit(kNoLimit);
    std::string buf(64 << 10, '\0');
    Digest d;
    for (;;) {
      auto n = r.Body().Read(buf.data(), buf.size());
      if (!n) {
        WriteError(w, n.error().Text(), 400);
        return;
      }
      // A read of zero bytes is the end of the body; a failed read took the branch above and
      // answers 400.
      if (*n == 0) break;
      d.Add(buf.data(), *n);
    }
    // A full, intact upload gives "52428800 ok", which curl prints and the test compares.
    std::string result = std::to_string(d.n) + (d.pattern_ok ? " ok" : " bad");
    {
      std::lock_guard l(mu);
      uploads.push_back(result);
    }
    (void)w.Write(result);
  }));
  auto srv = Server::Listen("127.0.0.1:0", router.AsHandler());
  ASSERT_TRUE(srv);
  (*srv)->Start();
  std::string base = "http://127.0.0.1:" + std::to_string((*srv)->Port());

  // The upload's source: a 50 MB file written in small pieces.
  testing::TempDir dir;
  std::string src = dir.Sub("src.bin");
  {
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string chunk(64 << 10, '\0');
    for (std::int64_t off = 0; off < kSize; off += static_cast<std::int64_t>(chunk.size())) {
      for (std::size_t k = 0; k < chunk.size(); ++k)
        chunk[k] = byteAt(off + static_cast<std::int64_t>(k));
      ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    ::close(fd);
  }
  // Warm up the paths once with a small transfer, then take the baseline.
  ASSERT_TRUE(run({"curl", "-sS", "-o", "/dev/null", base + "/download?length=1"}).ok());
  long before = peakKiB();
  ASSERT_GT(before, 0);

  for (const char* q : {"", "?length=1"}) {
    std::string out = dir.Sub("down.bin");
    // The body goes to a file because standard output would be captured in this process's memory.
    auto r = run({"curl", "-sS", "-D", dir.Sub("headers"), "-o", out, base + "/download" + q});
    ASSERT_TRUE(r.ok()) << r.err;
    std::string headers = *base::ReadFile(dir.Sub("headers"));
    if (std::string(q).empty()) {
      EXPECT_THAT(headers, ::testing::HasSubstr("Transfer-Encoding: chunked"));
    } else {
      EXPECT_THAT(headers, ::testing::HasSubstr("Content-Length: 52428800"));
    }
    int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Digest d;
    char buf[65536];
    // The loop also ends on a read error; the byte count below then falls short.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) d.Add(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(d.n, kSize);
    EXPECT_TRUE(d.pattern_ok);
    ::unlink(out.c_str());
  }
  for (const char* te : {"", "Transfer-Encoding: chunked"}) {
    std::vector<std::string> argv = {"curl", "-sS", "-T", src, base + "/upload"};
    // Given a regular file, curl announces its length by default; this header makes it send chunks
    // instead.
    if (*te) {
      argv.push_back("-H");
      argv.push_back(te);
    }
    auto r = run(argv);
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.out, std::to_string(kSize) + " ok") << te;
  }
  long growth_kib = peakKiB() - before;
  RecordProperty("peak_growth_kib", std::to_string(growth_kib));
  // Buffering either direction whole would add at least 50 MB.
  EXPECT_LT(growth_kib, 16 * 1024) << "peak memory grew by " << growth_kib << " KiB";
  std::lock_guard l(mu);
  // One entry for each upload read to its end; downloads add none.
  EXPECT_EQ(uploads.size(), 2u);
  (*srv)->Shutdown(1s);
}

}  // namespace
}  // namespace wendrix::http
