/*
 * Builds a gzip tar of zeros from a few small compressed pieces. The constructor compresses one
 * MiB of zeros once, each file's header, and the tail with the checksum and length; Next then
 * hands these out in archive order, repeating the zeros piece as often as the sizes ask. The views
 * it returns point into the object, so they are valid only while it lives.
 */
#include "support/zerobomb.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace wendrix::testing {

namespace {

constexpr std::int64_t kMiB = 1 << 20;

// A raw deflate stream cut into pieces that each end with a full flush: no piece refers to
// the bytes before it and each ends on a byte boundary, so a piece may be repeated at will.
class Deflater {
 public:
  Deflater() {
    // Negative window bits select raw deflate without a wrapper, since the gzip header and trailer
    // are added by hand.
    if (deflateInit2(&z_, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2");
  }
  ~Deflater() { deflateEnd(&z_); }
  std::string Piece(std::string_view in, int flush) {
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[65536];
    // A full buffer means more output may be pending; space left over means this piece is
    // complete.
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      deflate(&z_, flush);
      out.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0);
    return out;
  }

 private:
  z_stream z_{};
};

void octal(char* field, std::size_t width, std::int64_t value) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(value));
}

void littleEndian(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

ZeroBomb::ZeroBomb(int count, std::int64_t size) : count_(count), size_(size) {
  if (size % kMiB != 0) throw std::invalid_argument("ZeroBomb: size not whole MiB");
  Deflater d;
  const std::string mib(kMiB, '\0');
  // The check value of the whole tar, joined piece by piece.
  uLong crc = crc32(0, nullptr, 0);
  const uLong crcMiB = crc32(0, reinterpret_cast<const Bytef*>(mib.data()), kMiB);
  zeros_ = d.Piece(mib, Z_FULL_FLUSH);
  for (int i = 0; i < count; ++i) {
    std::string h = header(i);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size()));
    // Combining checksums avoids running over the zeros again for every MiB of every file.
    for (std::int64_t m = 0; m < size / kMiB; ++m) crc = crc32_combine(crc, crcMiB, kMiB);
    headers_.push_back(d.Piece(h, Z_FULL_FLUSH));
  }
  const std::string end(1024, '\0');
  crc = crc32(crc, reinterpret_cast<const Bytef*>(end.data()), static_cast<uInt>(end.size()));
  tail_ = d.Piece(end, Z_FINISH);
  littleEndian(tail_, static_cast<std::uint32_t>(crc));
  // Two files of 1 MiB give 2 * (512 + 1048576) + 1024 = 2099200 bytes. Whole MiB sizes are
  // multiples of 512, so the tar needs no padding after a file. The trailer keeps only the low 32
  // bits.
  const std::uint64_t total = static_cast<std::uint64_t>(count) * (512 + size) + end.size();
  littleEndian(tail_, static_cast<std::uint32_t>(total & 0xffffffffu));
}

std::string ZeroBomb::header(int index) const {
  char h[512] = {};
  std::snprintf(h, 100, "zeros-%04d", index);
  octal(h + 100, 8, 0644);
  octal(h + 108, 8, 0);
  octal(h + 116, 8, 0);
  octal(h + 124, 12, size_);
  octal(h + 136, 12, 1'700'000'000);
  // The tar checksum is summed with its own field filled with spaces, so this must come before the
  // loop that adds up the bytes.
  std::memset(h + 148, ' ', 8);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  return std::string(h, sizeof h);
}

std::string_view ZeroBomb::Next() {
  static constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
  if (ended_) return {};
  if (file_ < 0) {
    file_ = 0;
    sent_ = -1;
    return {reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader};
  }
  if (file_ == count_) {
    ended_ = true;
    return tail_;
  }
  if (sent_ < 0) {
    sent_ = 0;
    return headers_[static_cast<std::size_t>(file_)];
  }
  // With files of 2 MiB, the header sets sent_ to 0, the first zeros piece makes it 1 and the
  // second makes it 2, which moves on to the next file.
  if (++sent_ == size_ / kMiB) {
    ++file_;
    sent_ = -1;
  }
  return zeros_;
}

std::int64_t ZeroBomb::Size() const {
  std::int64_t headers = 0;
  for (const auto& h : headers_) headers += static_cast<std::int64_t>(h.size());
  // The 10 is the length of the gzip header that Next sends first.
  return 10 + headers + count_ * (size_ / kMiB) * static_cast<std::int64_t>(zeros_.size()) +
         static_cast<std::int64_t>(tail_.size());
}

}  // namespace wendrix::testing
