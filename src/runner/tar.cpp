#include "runner/tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "archivelib/archivelib.h"
#include "base/files.h"
#include "base/format.h"
#include "runner/workspace.h"

namespace wendrix::runner {

namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

Error archiveError(archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return Error(std::string(what) + ": " + (msg ? msg : "archive failure"));
}

struct WriteState {
  const ByteSink* out;
  Error failure{""};
  bool failed = false;
};

la_ssize_t writeCallback(archive*, void* data, const void* buf, size_t len) {
  auto* s = static_cast<WriteState*>(data);
  auto st = (*s->out)(std::string_view(static_cast<const char*>(buf), len));
  if (!st) {
    s->failure = st.error();
    s->failed = true;
    return -1;
  }
  return static_cast<la_ssize_t>(len);
}

struct ReadState {
  const ByteSource* in;
  archive* a = nullptr;
  std::int64_t compressed = 0;  // Bytes handed to the decompressor so far.
  std::vector<char> buf = std::vector<char>(65536);
  Error failure{""};
  bool failed = false;
};

const Error kTooLarge("archive too large");

// What the decompressor yielded so far against what it was given (decisions by the ratio of
// tar.h).
Status unpackRatio(const ReadState& s) {
  const std::int64_t unpacked = archive_filter_bytes(s.a, 0);
  if (unpacked > kUnpackAllowance + kUnpackRatio * s.compressed)
    return Fail(
        Errorf("archive too large: it unpacks to more than %d times its size", kUnpackRatio));
  return {};
}

la_ssize_t readCallback(archive*, void* data, const void** out) {
  auto* s = static_cast<ReadState*>(data);
  // Asked for more input: also where libarchive skips data on its own (padding, headers).
  if (auto ok = unpackRatio(*s); !ok) {
    s->failure = ok.error();
    s->failed = true;
    return -1;
  }
  auto n = (*s->in)(s->buf.data(), s->buf.size());
  if (!n) {
    s->failure = n.error();
    s->failed = true;
    return -1;
  }
  s->compressed += static_cast<std::int64_t>(*n);
  *out = s->buf.data();
  return static_cast<la_ssize_t>(*n);
}

// Every path below root that is not a folder, in lexical order; folders reached through a
// link are not entered.
Status walk(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  std::string dir = rel.empty() ? root : base::JoinPath(root, rel);
  auto names = TRY(base::ListDir(dir));
  for (const auto& name : names) {
    std::string sub = rel.empty() ? name : rel + "/" + name;
    auto info = TRY(base::Lstat(base::JoinPath(root, sub)));
    if (info.is_dir) {
      TRY(walk(root, sub, out));
    } else {
      out.push_back(sub);
    }
  }
  return {};
}

Status addFile(archive* a, const std::string& root, const std::string& rel) {
  auto file = openInside(root, rel);
  if (!file) {
    if (file.error().Is(base::ErrNotExist) || file.error().Is(ErrOutside)) return {};
    return Fail(file.error());
  }
  std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
  archive_entry_set_pathname(e.get(), rel.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  archive_entry_set_size(e.get(), file->size);
  archive_entry_set_mtime(e.get(), file->mtime, 0);
  archive_entry_set_uid(e.get(), 0);
  archive_entry_set_gid(e.get(), 0);
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) return Fail(archiveError(a, "tar header"));
  char buf[65536];
  std::int64_t left = file->size;
  while (left > 0) {
    ssize_t n = ::read(file->fd.get(), buf, sizeof buf);
    if (n < 0) return Fail(base::SysError("read", base::JoinPath(root, rel), errno));
    if (n == 0) break;  // The file shrank; the archive pads the entry.
    if (n > left) n = static_cast<ssize_t>(left);
    if (archive_write_data(a, buf, static_cast<size_t>(n)) < 0)
      return Fail(archiveError(a, "tar data"));
    left -= n;
  }
  return {};
}

std::string cleanName(std::string_view name) {
  std::string c = base::CleanPath(name);
  return c;
}

}  // namespace

Status WriteTar(const ByteSink& out, const std::string& root,
                const std::optional<std::vector<std::string>>& paths) {
  TRY(archivelib::Available());
  ArchivePtr a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_gzip(a.get());
  // No time in the gzip header.
  archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr);
  archive_write_set_bytes_in_last_block(a.get(), 1);
  WriteState state{&out};
  if (archive_write_open(a.get(), &state, nullptr, writeCallback, nullptr) != ARCHIVE_OK)
    return Fail(archiveError(a.get(), "tar"));
  std::vector<std::string> list;
  if (paths) {
    list = *paths;
  } else {
    TRY(walk(root, "", list));
  }
  for (const auto& rel : list) {
    if (!relativeInside(rel)) continue;
    auto st = addFile(a.get(), root, rel);
    if (!st) return state.failed ? Fail(state.failure) : st;
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return Fail(state.failed ? state.failure : archiveError(a.get(), "tar"));
  return {};
}

Status ReadTar(const ByteSource& in, const std::string& folder,
               const std::optional<std::vector<std::string>>& paths, std::int64_t limit) {
  TRY(archivelib::Available());
  ArchivePtr a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  ReadState state{&in, a.get()};
  if (archive_read_open(a.get(), &state, nullptr, readCallback, nullptr) != ARCHIVE_OK)
    return Fail(state.failed ? state.failure : archiveError(a.get(), "gzip"));
  // An archive without gzip around it is refused, as the format requires.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
    return Fail(Error("gzip: invalid header"));

  std::set<std::string> allowed;
  if (paths)
    for (const auto& p : *paths) allowed.insert(cleanName(p));

  std::int64_t declared = 0, unpacked = 0;
  // The rest of the current entry's data into sink, every byte counted against the limit
  // and the ratio.
  auto pump = [&](const std::function<Status(std::string_view)>& sink) -> Status {
    char buf[65536];
    while (true) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return Fail(state.failed ? state.failure : archiveError(a.get(), "tar data"));
      if (n == 0) return {};
      if (limit > 0 && n > limit - unpacked) return Fail(kTooLarge);
      unpacked += n;
      TRY(unpackRatio(state));
      TRY(sink(std::string_view(buf, static_cast<std::size_t>(n))));
    }
  };
  TRY(base::MakeDirs(folder, 0755));
  while (true) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return Fail(state.failed ? state.failure : archiveError(a.get(), "tar"));
    const bool regular = archive_entry_filetype(e) == AE_IFREG &&
                         archive_entry_hardlink(e) == nullptr &&
                         archive_entry_symlink(e) == nullptr;
    std::string name;
    if (regular) {
      const char* raw = archive_entry_pathname(e);
      std::string written = raw ? raw : "";
      name = cleanName(written);
      if (name == "." || name == ".." || name.starts_with("../") || name.starts_with("/") ||
          base::IsAbsPath(name))
        return Fail(Errorf("unsafe path %q", written));
    }
    // Every entry counts, kept or skipped: reaching the next one means unpacking this one. The
    // sizes the headers declare refuse an archive before its data is read; the bytes actually
    // unpacked are counted too, since an entry may yield more than its header says (sparse
    // maps, for one), and nothing is written past the limit.
    declared += std::max<std::int64_t>(archive_entry_size(e), 0);
    if (limit > 0 && declared > limit) return Fail(kTooLarge);
    if (!regular || (paths && !allowed.count(name))) {
      TRY(pump([](std::string_view) -> Status { return {}; }));
      continue;
    }
    // Parents made, a link at the name replaced, nothing written through a link.
    auto placed = placeInside(folder, name, 0644, [&](int fd) -> Status {
      return pump([fd](std::string_view piece) { return writeAll(fd, piece); });
    });
    if (!placed) return Fail(placed.error());
  }
  if (state.failed) return Fail(state.failure);
  return {};
}

}  // namespace wendrix::runner
