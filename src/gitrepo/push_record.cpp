/*
 * Stores one push's ref updates in two text files, "updates" and "landed", inside a folder that a
 * PushRecord owns and deletes when it is destroyed. The writing side gets just the path of
 * "updates", which AddTo puts in the environment, and derives "landed" from it. Both files share
 * one format through writeNew and readUpdates. ReadLeftRecord needs no owning object: it reads
 * from a folder path and leaves the folder in place.
 */
#include "gitrepo/push_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "base/files.h"
#include "gitrepo/bare.h"
#include "gitrepo/run.h"

namespace wendrix::gitrepo {

namespace {

std::string tempParent() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

constexpr std::string_view kUpdatesName = "updates";
constexpr std::string_view kLandedName = "landed";

// A new file with the updates, one "old new ref" line each; never through a symbolic link.
Status writeNew(const std::string& path, const std::vector<access::RefUpdate>& updates) {
  std::string text;
  for (const access::RefUpdate& u : updates) text += u.old_id + " " + u.new_id + " " + u.ref + "\n";
  // O_EXCL makes a second write to the same path fail instead of replacing the first list.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::SysError("open", path, errno));
  std::string_view left = text;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(base::SysError("write", path, err));
    }
    // A write may take fewer bytes than asked: if 60 of 100 go out, the loop goes on with the last
    // 40.
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return Fail(base::SysError("close", path, errno));
  return {};
}

// The updates of a file writeNew made; none when there is no file.
Result<std::vector<access::RefUpdate>> readUpdates(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return std::vector<access::RefUpdate>{};
    return Fail(text.error());
  }
  std::istringstream in(*text);
  return ReadUpdates(in);
}

}  // namespace

Status WriteRecord(const std::string& path, const std::vector<access::RefUpdate>& updates) {
  return writeNew(path, updates);
}

Status WriteLanded(const std::string& path, const std::vector<access::RefUpdate>& landed) {
  // With path "/x/updates" this writes "/x/landed".
  return writeNew(base::JoinPath(base::DirName(path), kLandedName), landed);
}

Result<PushRecord> PushRecord::Make() {
  return PushRecord(TRY(base::MakeTempDir(tempParent(), "wendrix-push-")));
}

Result<LeftRecord> ReadLeftRecord(const std::string& dir) {
  LeftRecord left;
  left.accepted = TRY(readUpdates(base::JoinPath(dir, kUpdatesName)));
  const std::string landed = base::JoinPath(dir, kLandedName);
  // readUpdates gives an empty list for a missing file, so this test is what keeps "no file"
  // (nullopt) apart from "file with no updates".
  if (base::Exists(landed)) left.landed = TRY(readUpdates(landed));
  return left;
}

Result<PushRecord> PushRecord::MakeAt(const std::string& path) {
  // On failure no PushRecord is built, so no destructor removes a folder that was already there.
  if (::mkdir(path.c_str(), 0700) != 0) return Fail(base::SysError("mkdir", path, errno));
  return PushRecord(path);
}

// An empty dir_ means no ownership; the source's destructor then deletes nothing.
PushRecord::PushRecord(PushRecord&& other) noexcept : dir_(std::exchange(other.dir_, "")) {}

PushRecord& PushRecord::operator=(PushRecord&& other) noexcept {
  // Without this test a self-move would delete the object's own folder.
  if (this != &other) {
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
    dir_ = std::exchange(other.dir_, "");
  }
  return *this;
}

PushRecord::~PushRecord() {
  if (!dir_.empty()) (void)base::RemoveAll(dir_);
}

std::string PushRecord::file() const { return base::JoinPath(dir_, kUpdatesName); }

void PushRecord::AddTo(base::Env& env) const { env.Set(std::string(kPushRecordVar), file()); }

std::string PushRecord::landedFile() const { return base::JoinPath(dir_, kLandedName); }

Result<std::vector<access::RefUpdate>> PushRecord::Updates() const { return readUpdates(file()); }

Result<RefChanges> PushRecord::Landed() const {
  RefChanges out;
  for (const access::RefUpdate& u : TRY(readUpdates(landedFile())))
    out.Add(u.ref, u.old_id, u.new_id);
  return out;
}

}  // namespace wendrix::gitrepo
