// Staging a restore archive: the gzip stream is inflated here (zlib), the tar entries are read
// with libarchive's tar reader, and every file is created by this code after its own checks,
// so nothing in the archive decides where a file lands or what kind of file it becomes.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "archivelib/archivelib.h"
#include "backup/fd.h"
#include "backup/gitconfig.h"
#include "backup/restore.h"
#include "backup/tree.h"
#include "base/files.h"
#include "base/strings.h"
#include "http/reader.h"

namespace wendrix::backup {

namespace {

constexpr std::size_t kBlock = 1 << 16;
constexpr std::int64_t kReserveFloor = 256LL << 20;
// How much may be written between two looks at the free space.
constexpr std::int64_t kSpaceCheckEvery = 1 << 20;
// A repository's config or alternates file is small; a larger one is not what git or this
// system wrote.
constexpr std::size_t kMaxGitConfig = 1 << 20;
// What a new file costs at least: a block of the disk.
constexpr std::int64_t kFileCost = 4096;

// Inflates a gzip stream (several members one after another, as "gzip -c a b" makes).
class Gunzip {
 public:
  explicit Gunzip(http::Reader& in) : in_(in), inbuf_(kBlock), outbuf_(kBlock) {}
  ~Gunzip() {
    if (ready_) inflateEnd(&zs_);
  }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Checks the gzip header and inflates the first piece, so that a stream that is not gzip
  // fails here, before the tar reader sees it.
  Status Start() {
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return Fail(Error("gzip: geen geheugen"));
    ready_ = true;
    auto first = fillInput();
    if (!first) return Fail(Errorf("geen gzip: %w", first.error()));
    if (zs_.avail_in < 2 && !eof_) {
      auto more = fillInput();
      if (!more) return Fail(Errorf("geen gzip: %w", more.error()));
    }
    if (zs_.avail_in == 0) return Fail(Error("geen gzip: EOF"));
    if (zs_.avail_in < 2 || zs_.next_in[0] != 0x1f || zs_.next_in[1] != 0x8b)
      return Fail(Error("geen gzip: gzip: invalid header"));
    auto n = inflateSome();
    if (!n) return Fail(Errorf("geen gzip: %w", n.error()));
    pending_ = *n;
    return {};
  }

  // The next inflated piece; an empty one at the end of the stream.
  Result<std::string_view> Next() {
    if (pending_ > 0) return std::string_view(outbuf_.data(), std::exchange(pending_, 0));
    std::size_t n = TRY(inflateSome());
    return std::string_view(outbuf_.data(), n);
  }

 private:
  Result<bool> fillInput() {
    if (eof_) return false;
    for (;;) {
      std::size_t n = TRY(in_.Read(inbuf_.data(), inbuf_.size()));
      if (n == 0) {
        eof_ = true;
        return false;
      }
      zs_.next_in = reinterpret_cast<Bytef*>(inbuf_.data());
      zs_.avail_in = static_cast<uInt>(n);
      return true;
    }
  }

  // Inflates into outbuf_ until something came out or the stream ended.
  Result<std::size_t> inflateSome() {
    for (;;) {
      if (done_) return 0;
      if (zs_.avail_in == 0) TRY(fillInput());
      zs_.next_out = reinterpret_cast<Bytef*>(outbuf_.data());
      zs_.avail_out = static_cast<uInt>(outbuf_.size());
      int rc = inflate(&zs_, Z_NO_FLUSH);
      std::size_t made = outbuf_.size() - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        // Another member may follow; the stream ends where the input does.
        if (zs_.avail_in == 0) TRY(fillInput());
        if (zs_.avail_in == 0)
          done_ = true;
        else
          inflateReset(&zs_);
        if (made > 0 || done_) return made;
        continue;
      }
      if (rc == Z_OK || (rc == Z_BUF_ERROR && zs_.avail_in == 0 && !eof_)) {
        if (made > 0) return made;
        continue;
      }
      if (rc == Z_BUF_ERROR) return Fail(Error("gzip: unexpected EOF"));
      return Fail(Errorf("gzip: %s", zs_.msg ? zs_.msg : "ongeldige gegevens"));
    }
  }

  http::Reader& in_;
  z_stream zs_{};
  bool ready_ = false;
  bool eof_ = false;
  bool done_ = false;
  std::vector<char> inbuf_;
  std::vector<char> outbuf_;
  std::size_t pending_ = 0;
};

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

struct Source {
  Gunzip* gz;
  std::optional<Error> failure;
};

la_ssize_t readCallback(archive*, void* data, const void** out) {
  auto* s = static_cast<Source*>(data);
  auto piece = s->gz->Next();
  if (!piece) {
    s->failure = piece.error();
    return -1;
  }
  *out = piece->data();
  return static_cast<la_ssize_t>(piece->size());
}

// The free-space reserve of one staging disk.
class Room {
 public:
  Room(std::string root, std::int64_t min_free) : root_(std::move(root)), min_free_(min_free) {}

  // Fails when writing n more bytes would leave the disk with less than its reserve.
  Status Take(std::int64_t n) {
    since_ += n;
    if (checked_ && since_ < kSpaceCheckEvery) return {};
    checked_ = true;
    since_ = 0;
    struct statvfs vfs;
    if (::statvfs(root_.c_str(), &vfs) != 0) return Fail(base::SysError("statvfs", root_, errno));
    const std::int64_t unit = static_cast<std::int64_t>(vfs.f_frsize);
    const std::int64_t free = static_cast<std::int64_t>(vfs.f_bavail) * unit;
    std::int64_t reserve = min_free_;
    if (reserve < 0)
      reserve = std::max(kReserveFloor, static_cast<std::int64_t>(vfs.f_blocks) * unit / 100);
    if (free - std::max<std::int64_t>(n, kSpaceCheckEvery) < reserve)
      return Fail(
          Errorf("te weinig schijfruimte voor de restore: %s zou minder dan %d bytes vrij houden",
                 root_, reserve));
    return {};
  }

 private:
  std::string root_;
  std::int64_t min_free_;
  std::int64_t since_ = 0;
  bool checked_ = false;
};

// What an entry of "data/" is to a repository.
enum class RepoPart {
  kNone,        // Not below "data/repos".
  kPlain,       // A file of a repository, staged as it is.
  kLeftOut,     // Never restored: hooks (program code) and info/attributes (which names filter
                // and diff drivers).
  kStray,       // Below "data/repos" but in no repository folder: left out, and told.
  kConfig,      // Read by git as settings: written afresh from the allowed ones.
  kAlternates,  // Names further object folders: they must lie inside the repository.
  kRefused,     // A ".git" or "commondir" entry, through which git would take another folder
                // as the repository, its settings included.
};

struct Placement {
  RepoPart part = RepoPart::kNone;
  // For kAlternates: how many folders the object folder lies below the repository.
  int depth = 0;
};

bool isAlternates(const std::vector<std::string>& parts) {
  const std::size_t n = parts.size();
  return n >= 2 && parts[n - 1] == "alternates" && parts[n - 2] == "info";
}

// Repositories lie at data/repos/<owner>/<name>.git; git looks for one upwards from a folder
// that is none, so nothing else below "data/repos" is restored.
Placement repoPart(const std::vector<std::string>& parts) {
  if (parts.size() < 2 || parts[0] != "data" || parts[1] != "repos") return {};
  for (std::size_t i = 2; i < parts.size(); ++i)
    if (parts[i] == ".git") return {RepoPart::kRefused};
  if (parts.size() < 5 || parts[3].size() <= 4 || !parts[3].ends_with(".git"))
    return {RepoPart::kStray};
  const std::vector<std::string> rest(parts.begin() + 4, parts.end());
  if (rest == std::vector<std::string>{"commondir"}) return {RepoPart::kRefused};
  if (rest[0] == "hooks") return {RepoPart::kLeftOut};
  if (rest == std::vector<std::string>{"info", "attributes"}) return {RepoPart::kLeftOut};
  if (rest == std::vector<std::string>{"config"} ||
      rest == std::vector<std::string>{"config.worktree"})
    return {RepoPart::kConfig};
  // Every object folder of the chain lies inside the repository (each link is checked), so
  // every alternates file that git can reach is one of the repository's own, at any depth.
  if (isAlternates(rest)) return {RepoPart::kAlternates, static_cast<int>(rest.size()) - 2};
  return {RepoPart::kPlain};
}

// Whether a file of "data/" may be one that tells git to run something or to read another
// folder, once it turns out to lie in a folder that git would take for a repository.
bool gitMeaningful(const std::vector<std::string>& parts) {
  const std::string& last = parts.back();
  if (last == "config" || last == "config.worktree" || last == "commondir" ||
      last == "attributes" || isAlternates(parts))
    return true;
  return std::find(parts.begin(), parts.end() - 1, "hooks") != parts.end() - 1;
}

std::string joinParts(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += "/";
    out += parts[i];
  }
  return out;
}

mode_t stagedMode(mode_t archived) {
  mode_t mode = archived & 0755;
  if (mode == 0) mode = 0640;
  return mode | 0600;
}

// The name of the entry as the archive holds it, or the error of a name that cannot be read.
Result<std::string> entryName(archive_entry* e) {
  if (const char* raw = archive_entry_pathname(e)) return std::string(raw);
  if (const char* utf8 = archive_entry_pathname_utf8(e)) return std::string(utf8);
  return Fail(Error("naam in archief onleesbaar"));
}

class Stager {
 public:
  explicit Stager(const Tree& t)
      : t_(t),
        state_root_(base::JoinPath(t.StateDir, kRestoreDir)),
        data_root_(t.DataDir.empty() ? "" : base::JoinPath(t.DataDir, kRestoreDir)),
        state_room_(t.StateDir, t.MinFree),
        data_room_(t.DataDir, t.MinFree) {}

  void Clear() const {
    (void)base::RemoveAll(state_root_);
    if (!data_root_.empty()) (void)base::RemoveAll(data_root_);
  }

  Result<std::int64_t> Run(http::Reader& stream) {
    Gunzip gz(stream);
    TRY(gz.Start());
    TRY(archivelib::Available());
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    archive_read_support_format_tar(a.get());
    Source src{&gz, std::nullopt};
    if (archive_read_open(a.get(), &src, nullptr, readCallback, nullptr) != ARCHIVE_OK)
      return Fail(archiveError(a.get(), src));
    TRY(base::MakeDirs(base::JoinPath(state_root_, "state"), 0750));
    if (!data_root_.empty()) TRY(base::MakeDirs(base::JoinPath(data_root_, "data"), 0750));
    for (;;) {
      archive_entry* e = nullptr;
      int rc = archive_read_next_header(a.get(), &e);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(archiveError(a.get(), src));
      TRY(entry(a.get(), e, src));
    }
    if (!saw_db_ || !saw_key_)
      return Fail(Error("het archief mist state/wendrix.db of state/secret.key"));
    TRY(judgeNested());
    if (t_.CheckDatabase) {
      const std::string db = base::JoinPath(state_root_, "state/wendrix.db");
      // The check may write a new copy of the database beside it.
      TRY(state_room_.Take(TRY(base::Lstat(db)).size));
      auto judged = t_.CheckDatabase(db);
      if (!judged) return Fail(Errorf("state/wendrix.db: %w", judged.error()));
    }
    TRY(flush());
    nlohmann::ordered_json ready;
    ready["data_dir"] = t_.DataDir;
    ready["at"] = FormatInstant(NowInstant());
    ready["files"] = count_;
    TRY(base::WriteFileAtomic(
        base::JoinPath(state_root_, kReadyMarker),
        ready.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 0600));
    return count_;
  }

 private:
  static Error archiveError(archive* a, const Source& src) {
    if (src.failure) return *src.failure;
    const char* msg = archive_error_string(a);
    return Error(std::string("tar: ") + (msg ? msg : "onleesbaar archief"));
  }

  Status entry(archive* a, archive_entry* e, const Source& src) {
    std::string name = TRY(entryName(e));
    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFDIR && !archive_entry_hardlink(e) && !archive_entry_symlink(e)) return {};
    if (type != AE_IFREG || archive_entry_hardlink(e) || archive_entry_symlink(e))
      return Fail(Errorf("%s: alleen gewone bestanden", name));
    std::string logical = name.starts_with("./") ? name.substr(2) : name;
    if (!CleanLogical(logical)) return Fail(Errorf("ongeldig pad in archief: %q", name));
    std::vector<std::string> parts = base::Split(logical, "/");
    std::string target;
    Placement place;
    const RepoPart& part = place.part;
    Room* room = &state_room_;
    if (parts[0] == "state") {
      target = base::JoinPath(state_root_, logical);
    } else {
      if (data_root_.empty())
        return Fail(
            Error("het archief bevat repositories, maar deze Wendrix heeft nog geen datadisk"));
      place = repoPart(parts);
      if (part == RepoPart::kRefused) return Fail(Errorf("ongeldig pad in archief: %q", name));
      // A restore brings no program code into place: the start writes every repository's
      // hook itself.
      if (part == RepoPart::kLeftOut) return {};
      if (part == RepoPart::kStray) {
        tell(logical, "");
        return {};
      }
      target = base::JoinPath(data_root_, logical);
      room = &data_room_;
      if (parts.back() == "HEAD") heads_.insert(joinParts(parts, 0, parts.size() - 1));
      if ((part == RepoPart::kNone || part == RepoPart::kPlain) && gitMeaningful(parts))
        marked_.push_back(logical);
    }
    TRY(makeParents(base::DirName(target)));
    TRY(room->Take(kFileCost));
    int raw = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) return Fail(base::SysError("open", target, errno));
    Fd fd(raw);
    if (::fchmod(fd.get(), stagedMode(archive_entry_perm(e))) != 0)
      return Fail(base::SysError("chmod", target, errno));
    if (part == RepoPart::kConfig) {
      std::string text = TRY(readAll(a, src, logical));
      auto filtered = FilterGitConfig(t_.Git, text);
      if (!filtered) return Fail(Errorf("%s: %w", logical, filtered.error()));
      for (const std::string& key : filtered->Dropped) tell(logical, key);
      TRY(writeAll(fd.get(), filtered->Text, target, *room));
      // git knows a repository by its objects and refs folders, which a copy of files alone
      // loses while they hold none (a new repository, or one whose refs are all packed).
      if (parts.back() == "config") {
        TRY(makeParents(base::JoinPath(base::DirName(target), "objects")));
        TRY(makeParents(base::JoinPath(base::DirName(target), "refs")));
      }
    } else if (part == RepoPart::kAlternates) {
      std::string text = TRY(readAll(a, src, logical));
      if (!AlternatesInside(text, place.depth))
        return Fail(Errorf("%s: objecten buiten de repository", logical));
      TRY(writeAll(fd.get(), text, target, *room));
    } else {
      TRY(copy(a, src, fd.get(), target, *room));
    }
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = archive_entry_mtime(e);
    times[0].tv_nsec = times[1].tv_nsec = archive_entry_mtime_nsec(e);
    (void)::futimens(fd.get(), times);
    if (::close(fd.release()) != 0) return Fail(base::SysError("close", target, errno));
    if (logical == "state/wendrix.db") saw_db_ = true;
    if (logical == "state/secret.key") saw_key_ = true;
    ++count_;
    return {};
  }

  void tell(std::string_view logical, std::string_view key) const {
    if (t_.LeftOut) t_.LeftOut(logical, key);
  }

  // The files of folders that git would take for a repository (they hold HEAD) other than the
  // repositories themselves, once the whole archive is known: what would run a program or
  // read another folder is treated as in a repository. Alternates are checked against the
  // outermost such folder, so that no link of a chain leads out of it.
  Status judgeNested() {
    for (const std::string& logical : marked_) {
      const std::vector<std::string> parts = base::Split(logical, "/");
      std::optional<std::size_t> outer;
      bool done = false;
      for (std::size_t k = 2; k < parts.size() && !done; ++k) {
        if (!heads_.contains(joinParts(parts, 0, k))) continue;
        if (!outer) outer = k;
        const std::vector<std::string> rel(parts.begin() + static_cast<std::ptrdiff_t>(k),
                                           parts.end());
        if (rel == std::vector<std::string>{"commondir"})
          return Fail(Errorf("ongeldig pad in archief: %q", logical));
        if (rel[0] == "hooks" || rel == std::vector<std::string>{"info", "attributes"}) {
          TRY(leaveOut(logical, false));
          done = true;
        } else if (rel == std::vector<std::string>{"config"} ||
                   rel == std::vector<std::string>{"config.worktree"}) {
          TRY(rewriteConfig(logical));
          done = true;
        }
      }
      // Those of the repositories were checked while the archive streamed.
      if (done || !outer || !isAlternates(parts) || parts[1] == "repos") continue;
      const std::string path = base::JoinPath(data_root_, logical);
      auto text = base::ReadFileLimited(path, kMaxGitConfig);
      if (!text) return Fail(Errorf("%s: %w", logical, text.error()));
      if (!AlternatesInside(*text, static_cast<int>(parts.size() - 2 - *outer)))
        return Fail(Errorf("%s: objecten buiten de repository", logical));
    }
    return {};
  }

  // Removes a staged file that the restore leaves out.
  Status leaveOut(const std::string& logical, bool told) {
    TRY(base::RemoveAll(base::JoinPath(data_root_, logical)));
    --count_;
    if (told) tell(logical, "");
    return {};
  }

  // A configuration in a folder that git would take for a repository, written afresh from its
  // allowed settings; one that git cannot read is left out whole.
  Status rewriteConfig(const std::string& logical) {
    const std::string path = base::JoinPath(data_root_, logical);
    auto text = base::ReadFileLimited(path, kMaxGitConfig);
    if (!text) return leaveOut(logical, true);
    auto filtered = FilterGitConfig(t_.Git, *text);
    if (!filtered) return leaveOut(logical, true);
    for (const std::string& key : filtered->Dropped) tell(logical, key);
    auto info = TRY(base::Lstat(path));
    return base::WriteFileAtomic(path, filtered->Text, info.mode & 0777);
  }

  Status makeParents(const std::string& dir) {
    if (made_.contains(dir)) return {};
    TRY(base::MakeDirs(dir, 0750));
    made_.insert(dir);
    return {};
  }

  static Status writeAll(int fd, std::string_view data, const std::string& path, Room& room) {
    TRY(room.Take(static_cast<std::int64_t>(data.size())));
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(base::SysError("write", path, errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status copy(archive* a, const Source& src, int fd, const std::string& path, Room& room) {
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf_.data(), buf_.size());
      if (n < 0) return Fail(archiveError(a, src));
      if (n == 0) return {};
      TRY(writeAll(fd, std::string_view(buf_.data(), static_cast<std::size_t>(n)), path, room));
    }
  }

  Result<std::string> readAll(archive* a, const Source& src, const std::string& logical) {
    std::string text;
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf_.data(), buf_.size());
      if (n < 0) return Fail(archiveError(a, src));
      if (n == 0) return text;
      text.append(buf_.data(), static_cast<std::size_t>(n));
      if (text.size() > kMaxGitConfig) return Fail(Errorf("%s: te groot", logical));
    }
  }

  // Every staged file and folder reaches the disk before READY says the staging is whole.
  Status flush() const {
    for (const std::string& root : {state_root_, data_root_}) {
      if (root.empty()) continue;
      Fd dir = TRY(OpenDir(root));
      if (::syncfs(dir.get()) != 0) return Fail(base::SysError("sync", root, errno));
    }
    return {};
  }

  const Tree& t_;
  const std::string state_root_;
  const std::string data_root_;
  Room state_room_;
  Room data_room_;
  std::set<std::string> made_;
  std::vector<char> buf_ = std::vector<char>(kBlock);
  std::set<std::string> heads_;      // Folders of "data/" that hold a HEAD file.
  std::vector<std::string> marked_;  // Files of "data/" that gitMeaningful marks.
  bool saw_db_ = false;
  bool saw_key_ = false;
  std::int64_t count_ = 0;
};

}  // namespace

Result<std::int64_t> Tree::Stage(http::Reader& stream) const {
  Stager stager(*this);
  stager.Clear();
  auto staged = stager.Run(stream);
  if (!staged) stager.Clear();
  return staged;
}

}  // namespace wendrix::backup
