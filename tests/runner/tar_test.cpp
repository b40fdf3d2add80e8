// The archives of inputs and artifacts: what they hold, names that leave the folder, links,
// lists and limits.
#include "runner/tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstring>

#include "base/files.h"
#include "support/backup_double.h"
#include "support/testutil.h"
#include "support/zerobomb.h"

namespace wendrix::runner {
namespace {

using ::testing::ElementsAre;
using wendrix::testing::TempDir;

// libarchive converts names through the character type locale, which the program sets at start.
const bool kLocale = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;

// Collects what WriteTar hands to its sink into one string. Without st, a failed write fails the
// calling test, though the bytes gathered so far are still returned. With st, the status goes to
// the caller and nothing is expected here, which is how a test can ask for a failure.
std::string writeTar(const std::string& root, const std::optional<std::vector<std::string>>& paths,
                     Status* st = nullptr) {
  std::string out;
  Status s = WriteTar(
      [&](std::string_view b) -> Status {
        out.append(b);
        return {};
      },
      root, paths);
  if (st) *st = s;
  EXPECT_TRUE(st || s) << s.error().Text();
  return out;
}

// Serves data to ReadTar the way a stream would: each call copies at most size bytes and moves pos
// forward. Once pos reaches the end, n is 0, and that zero is the end of input. The default limit
// of 0 means the caller sets no limit of its own.
Status readTar(const std::string& data, const std::string& folder,
               const std::optional<std::vector<std::string>>& paths, std::int64_t limit = 0) {
  std::size_t pos = 0;
  return ReadTar(
      [&](char* buf, std::size_t size) -> Result<std::size_t> {
        std::size_t n = std::min(size, data.size() - pos);
        std::memcpy(buf, data.data() + pos, n);
        pos += n;
        return n;
      },
      folder, paths, limit);
}

// An archive made directly with libarchive, holding entries our writer never makes.
using wendrix::testing::ArchiveEntry;
using wendrix::testing::MakeTarGz;

// Walks root recursively and returns the paths below it, relative to root, of what is not a
// folder. Empty folders therefore leave no trace in the result. The tests compare the result in
// order, so they depend on the order in which ListDir gives the names.
std::vector<std::string> files(const std::string& root, const std::string& rel = "") {
  std::vector<std::string> out;
  auto names = base::ListDir(rel.empty() ? root : root + "/" + rel);
  for (const auto& n : names.value_or(std::vector<std::string>{})) {
    std::string sub = rel.empty() ? n : rel + "/" + n;
    // Lstat describes the name itself, so a link to a folder is listed as one name and the walk
    // does not go through it.
    if (base::Lstat(root + "/" + sub)->is_dir) {
      for (auto& f : files(root, sub)) out.push_back(f);
    } else {
      out.push_back(sub);
    }
  }
  return out;
}

// The tree holds the awkward cases: a name outside ASCII, a file of 200000 bytes, a path of 125
// bytes that is longer than the 100-byte name field of a tar header, an empty folder and a file
// with mode 0700. The archive is read back with our reader first, then directly with libarchive,
// so that a mistake shared by writer and reader would still show.
TEST(Tar, RoundTripOfATree) {
  ASSERT_TRUE(kLocale);
  TempDir src, dst;
  src.Write("b.txt", "bee");
  src.Write("a/\u00fcnicode name.txt", "u");
  src.Write("a/deep/x.bin", std::string(200000, '\x01'));
  src.Write(std::string(120, 'l') + "/long", "long name");
  ASSERT_TRUE(base::MakeDirs(src.Sub("empty"), 0755));
  ::chmod(src.Sub("b.txt").c_str(), 0700);
  std::string data = writeTar(src.path(), std::nullopt);

  // The gzip header carries no time and no name.
  ASSERT_GE(data.size(), 10u);
  // Bytes 0 and 1 are the gzip signature. Byte 3 holds the flags, where bit 0x08 announces a
  // stored file name, and bytes 4 to 7 hold the modification time, where zero means that none is
  // given.
  EXPECT_EQ(static_cast<unsigned char>(data[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(data[1]), 0x8b);
  EXPECT_EQ(data[3] & 0x08, 0) << "no file name";
  EXPECT_EQ(data.substr(4, 4), std::string(4, '\0')) << "no time";

  ASSERT_TRUE(readTar(data, dst.path(), std::nullopt));
  EXPECT_THAT(files(dst.path()), ElementsAre("a/deep/x.bin", "a/\u00fcnicode name.txt", "b.txt",
                                             std::string(120, 'l') + "/long"));
  EXPECT_EQ(*base::ReadFile(dst.Sub("a/deep/x.bin")), std::string(200000, '\x01'));
  // The source had mode 0700, so 0644 shows that the mode of the original file does not travel.
  EXPECT_EQ(base::Stat(dst.Sub("b.txt"))->mode & 0777, 0644u);

  // Every entry is a regular file of mode 0644 owned by 0, in walk order.
  archive* a = archive_read_new();
  // libarchive recognises only the filters and formats enabled here, so anything but a
  // gzip-compressed tar would fail to open or to yield a header. The reader works on the buffer of
  // data in place, so data must outlive it.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  ASSERT_EQ(archive_read_open_memory(a, data.data(), data.size()), ARCHIVE_OK);
  archive_entry* e;
  std::vector<std::string> names;
  // The entry belongs to the reader and is reused for the next header, which is why the name is
  // copied and e is never freed. Moving to the next header skips the contents of the current
  // entry.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    names.push_back(archive_entry_pathname(e));
    EXPECT_EQ(archive_entry_filetype(e), AE_IFREG);
    EXPECT_EQ(archive_entry_perm(e), 0644);
    EXPECT_EQ(archive_entry_uid(e), 0);
    // The owner name may come back as null, from which a std::string must not be built.
    EXPECT_EQ(std::string(archive_entry_uname(e) ? archive_entry_uname(e) : ""), "");
  }
  archive_read_free(a);
  EXPECT_THAT(names, ElementsAre("a/deep/x.bin", "a/\u00fcnicode name.txt", "b.txt",
                                 std::string(120, 'l') + "/long"));
}

// A link whose target lies outside the root is left out, whether it is absolute, relative or a
// folder. The link near points to ok inside the root, so it is archived under its own name. An
// explicit list gets no exemption: dirlink/secret passes through an outside folder and is dropped.
// The listed name missing is passed over without an error, since writeTar without a status expects
// success.
TEST(Tar, WritingNeverFollowsALinkOut) {
  TempDir outside, src, dst;
  outside.Write("secret", "server secret");
  src.Write("ok", "fine");
  ASSERT_EQ(::symlink(outside.Sub("secret").c_str(), src.Sub("abs").c_str()), 0);
  // Steps above the root folder stay at the root, so having more of them than the temporary folder
  // is deep does no harm.
  ASSERT_EQ(::symlink("../../../../../../../../etc/passwd", src.Sub("up").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), src.Sub("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("ok", src.Sub("near").c_str()), 0);
  std::string all = writeTar(src.path(), std::nullopt);
  ASSERT_TRUE(readTar(all, dst.path(), std::nullopt));
  EXPECT_THAT(files(dst.path()), ElementsAre("near", "ok"));

  TempDir listed;
  std::string some =
      writeTar(src.path(), std::vector<std::string>{"abs", "dirlink/secret", "missing", "ok"});
  ASSERT_TRUE(readTar(some, listed.path(), std::nullopt));
  EXPECT_THAT(files(listed.path()), ElementsAre("ok"));
}

// The list asks for only/this, which matches no entry, so the bad name belongs to an entry that
// would be skipped anyway. The read must still fail, which means that names are checked before the
// list is applied. The error quotes the name as it stands in the archive, not a cleaned form.
TEST(Tar, UnsafeNamesFailTheWholeArchive) {
  const std::string kUnsafe[] = {"a/../../b", "../x", "/etc/x", "..", "."};
  for (const auto& name : kUnsafe) {
    TempDir dst;
    std::string data = MakeTarGz({{"fine", "x"}, {name, "boom"}});
    Status st = readTar(data, dst.path(), std::vector<std::string>{"only/this"});
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Text(), "unsafe path " + base::Quote(name)) << name;
  }
}

// The symlink entry creates nothing, so link/escape makes an ordinary folder called link below
// dst, and the outside folder stays empty. Names are cleaned before use: ./x/y becomes x/y, and
// x//z and x/z become the same file, where the second content wins.
TEST(Tar, OtherEntryTypesAreIgnoredAndNamesCleaned) {
  TempDir outside, dst;
  std::string data = MakeTarGz({{"./x/y", "xy"},
                                {"dir/", "", ArchiveEntry::Kind::kDir},
                                {"link", outside.path(), ArchiveEntry::Kind::kSymlink},
                                {"link/escape", "through the link"},
                                {"hard", "x/y", ArchiveEntry::Kind::kHardlink},
                                {"x//z", "z1"},
                                {"x/z", "z2"}});
  ASSERT_TRUE(readTar(data, dst.path(), std::nullopt));
  EXPECT_THAT(files(dst.path()), ElementsAre("link/escape", "x/y", "x/z"));
  EXPECT_EQ(*base::ReadFile(dst.Sub("x/z")), "z2") << "a later entry of the name replaces";
  // If the folder cannot be listed, the fallback holds one name, so the check fails instead of
  // passing on an empty list.
  EXPECT_THAT(base::ListDir(outside.path()).value_or(std::vector<std::string>{"?"}),
              ::testing::IsEmpty());
}

// Here the links are in the target folder before reading starts, as an earlier job could leave
// them. The link file is replaced by a regular file while its target keeps its content, and
// nothing appears in the folder behind out. Neither case makes the read fail.
TEST(Tar, ReadingNeverWritesThroughALinkInTheFolder) {
  TempDir outside, dst;
  outside.Write("victim", "original");
  ASSERT_EQ(::symlink(outside.path().c_str(), dst.Sub("out").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Sub("victim").c_str(), dst.Sub("file").c_str()), 0);
  std::string data = MakeTarGz({{"out/new", "x"}, {"file", "replaced"}});
  ASSERT_TRUE(readTar(data, dst.path(), std::nullopt));
  EXPECT_FALSE(base::Exists(outside.Sub("new")));
  EXPECT_EQ(*base::ReadFile(outside.Sub("victim")), "original");
  EXPECT_EQ(*base::ReadFile(dst.Sub("file")), "replaced");
}

TEST(Tar, ListsAndLimits) {
  // The contents add up to 100 + 40 + 1 = 141 bytes. A limit of 141 passes and 140 fails, so the
  // limit itself is still allowed. The list keeps only 41 bytes, so the failure at 140 can come
  // only from counting the skipped dist/other. The entry dist/./app2 and the listed dist//app2
  // meet as dist/app2, so both sides are cleaned before they are compared.
  std::string data = MakeTarGz({{"dist/other", std::string(100, 'o')},
                                {"dist/app", std::string(40, 'a')},
                                {"dist/./app2", "b"}});
  // A skipped entry is unpacked to reach the next one, so it counts against the limit too.
  const std::vector<std::string> kList{"dist/app", "dist//app2"};
  TempDir one;
  Status skipped = readTar(data, one.path(), kList, 140);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().Text(), "archive too large");
  TempDir four;
  ASSERT_TRUE(readTar(data, four.path(), kList, 141));
  EXPECT_THAT(files(four.path()), ElementsAre("dist/app", "dist/app2"));

  TempDir two;
  Status st = readTar(data, two.path(), std::nullopt, 139);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "archive too large");
  TempDir three;
  EXPECT_TRUE(readTar(data, three.path(), std::nullopt, 141));
}

// A ustar header block of a regular file ('0') or a PAX extended header ('x').
std::string ustarHeader(const std::string& name, std::size_t size, char type) {
  // The block starts as zeros, so a field that is not set stays empty. The name must fit in the
  // first 100 bytes, because the replacement is not cut to the width of the field.
  std::string h(512, '\0');
  // Writes v as width - 1 octal digits with leading zeros and leaves the last byte of the field
  // alone. A size of 10 in a field of 12 becomes 00000000012 followed by the zero byte already
  // there. The digits must fit in width - 1, or the padding count would wrap around.
  auto octal = [&](std::size_t at, std::size_t width, std::uint64_t v) {
    std::string digits;
    for (; v > 0; v /= 8) digits.insert(digits.begin(), static_cast<char>('0' + v % 8));
    digits.insert(0, width - 1 - digits.size(), '0');
    h.replace(at, width - 1, digits);
  };
  h.replace(0, name.size(), name);
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 0);
  h[156] = type;
  // The literal is split because \0 followed by 00 would be read as a single octal escape. The
  // explicit length 8 keeps the zero byte inside the string.
  h.replace(257, 8,
            std::string("ustar\0"
                        "00",
                        8));
  // The checksum is defined over the header with its own field filled with spaces, so the spaces
  // must be in place before summing and the other fields must be final. The width of 7 then writes
  // six digits and leaves two of the spaces behind them. The largest possible sum, 512 * 255,
  // still fits in six octal digits.
  h.replace(148, 8, std::string(8, ' '));
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  octal(148, 7, sum);
  return h;
}

// Fills up to a multiple of 512 with zero bytes: 5 bytes gain 507. The outer remainder keeps a
// full block or an empty string from gaining another block.
std::string padded(std::string b) { return b.append((512 - b.size() % 512) % 512, '\0'); }

// One "length key=value" record of a PAX header; the length counts the whole record.
std::string paxRecord(const std::string& key, const std::string& value) {
  std::string rest = " " + key + "=" + value + "\n";
  // The length includes its own digits, so it is searched for upwards from the one-digit case. For
  // GNU.sparse.major=1 the rest is 20 bytes: 21 would need 2 + 20 = 22, and 22 fits, so the record
  // starts with 22.
  std::size_t n = rest.size() + 1;
  while (std::to_string(n).size() + rest.size() != n) ++n;
  return std::to_string(n) + rest;
}

// The bytes gzip-compressed, as the archive format wants them.
std::string gzipOf(const std::string& bytes) {
  std::string out;
  archive* a = archive_write_new();
  // The raw format writes the body of its single entry with no header around it, so the gzip
  // stream holds exactly the given bytes.
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* d, const void* b, size_t n) -> la_ssize_t {
        // The pointer d is the &out passed to archive_write_open. Returning n reports the whole
        // block as taken.
        static_cast<std::string*>(d)->append(static_cast<const char*>(b), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
  archive_write_header(a, e);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(e);
  // Closing flushes what the compressor still holds, so out is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A sparse entry (GNU sparse format 1.0 in PAX records) whose header says 10 bytes while its
// map puts 5 bytes at the given offset: the reader hands out zeros up to there. One block of
// archive unpacks to as much as the offset says.
std::string sparseBomb(const std::string& name, std::uint64_t offset) {
  std::string pax = paxRecord("GNU.sparse.major", "1") + paxRecord("GNU.sparse.minor", "0") +
                    paxRecord("GNU.sparse.name", name) + paxRecord("GNU.sparse.realsize", "10");
  // The data begins with the map: one region, its offset and its length of 5. The map fills a
  // block of its own, then the 5 bytes follow in the next one. For an offset of 64 MiB the map
  // reads 1, 67108864, 5.
  std::string data = padded("1\n" + std::to_string(offset) + "\n5\n") + padded("hello");
  // A PAX header applies to the entry after it, so it must come first. It also supplies the real
  // name, which is why the name in the second header does not matter. Two blocks of zeros end a
  // tar.
  return gzipOf(ustarHeader("PaxHeaders/x", pax.size(), 'x') + padded(pax) +
                ustarHeader("GNUSparseFile.0/x", data.size(), '0') + data +
                std::string(1024, '\0'));
}

// The bytes an entry yields count, not the size its header declares: writing stops at the
// limit, whatever the archive says.
TEST(Tar, AnEntryYieldingMoreThanItDeclaresStopsAtTheLimit) {
  // The limit is 1 MiB and the offset 64 MiB, so a reader that trusted the declared 10 bytes would
  // write far past the limit before reaching the data.
  constexpr std::int64_t kLimit = 1 << 20;
  const std::string bomb = sparseBomb("dist/app", 64 << 20);
  ASSERT_LE(bomb.size(), 10240u) << "one block of archive";
  TempDir dst;
  Status st = readTar(bomb, dst.path(), std::vector<std::string>{"dist/app"}, kLimit);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "archive too large");
  // The file must exist, which shows that the limit struck during writing and not before the entry
  // was opened.
  auto written = base::Lstat(dst.Sub("dist/app"));
  ASSERT_TRUE(written) << "the entry was begun";
  EXPECT_LE(written->size, kLimit);
}

// An archive that unpacks to far more than it is stops soon after the first allowance, whether
// its entries are kept or skipped, without a limit of its own, and long before its end.
TEST(Tar, AnArchiveUnpackingFarBeyondItsSizeStopsEarly) {
  constexpr std::int64_t kFile = std::int64_t{256} << 20;
  const struct {
    const char* name;
    std::optional<std::vector<std::string>> paths;
  } kCases[] = {{"kept", std::vector<std::string>{"zeros-0000"}},
                {"skipped", std::vector<std::string>{"other"}},
                {"no list", std::nullopt}};
  for (const auto& c : kCases) {
    wendrix::testing::ZeroBomb bomb(2, kFile);
    std::string piece;
    std::int64_t given = 0;
    TempDir dst;
    Status st = ReadTar(
        [&](char* buf, std::size_t size) -> Result<std::size_t> {
          // A new piece is fetched only when the last one is used up, and what does not fit in buf
          // waits for the next call. The counter given adds up the compressed bytes handed over,
          // which is the amount that the unpacked size is measured against.
          if (piece.empty()) piece = bomb.Next();
          std::size_t n = std::min(size, piece.size());
          std::memcpy(buf, piece.data(), n);
          piece.erase(0, n);
          given += static_cast<std::int64_t>(n);
          return n;
        },
        dst.path(), c.paths, 0);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), "archive too large: it unpacks to more than 100 times its size")
        << c.name;
    EXPECT_LT(given, bomb.Size() / 4) << c.name << ": read on to near the end";
    auto kept = base::Lstat(dst.Sub("zeros-0000"));
    if (kept && kept->exists) {
      // What reached the disk is held to the same bound as the unpacking: the fixed allowance plus
      // the ratio times the compressed bytes supplied so far.
      EXPECT_LE(kept->size, kUnpackAllowance + kUnpackRatio * given) << c.name;
    }
  }
}

TEST(Tar, NotGzip) {
  TempDir dst;
  EXPECT_FALSE(readTar("plain text, no archive at all", dst.path(), std::nullopt));
  std::string tar;
  archive* a = archive_write_new();
  // This archive has no entries and no compression filter. It is a well-formed tar, so the lack of
  // gzip is what makes the read fail.
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &tar, nullptr,
      [](archive*, void* d, const void* b, size_t n) -> la_ssize_t {
        static_cast<std::string*>(d)->append(static_cast<const char*>(b), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  archive_write_close(a);
  archive_write_free(a);
  EXPECT_FALSE(readTar(tar, dst.path(), std::nullopt)) << "a tar without gzip";
}

TEST(Tar, AMissingRootFailsTheWalk) {
  TempDir dir;
  Status st;
  // Passing st keeps writeTar from failing the test itself. A missing root is an error, unlike a
  // missing name in the list.
  writeTar(dir.Sub("missing"), std::nullopt, &st);
  EXPECT_FALSE(st);
}

}  // namespace
}  // namespace wendrix::runner
