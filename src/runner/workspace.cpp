#include "runner/workspace.h"

#include <fcntl.h>
#include <ftw.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace wendrix::runner {

const Error ErrOutside("path leaves its folder or is no regular file");

namespace {

bool segmentChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The length of the UTF-8 character at i; a byte that starts no valid character counts alone.
std::size_t charLen(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80           ? 1
                  : (c >> 5) == 0x6  ? 2
                  : (c >> 4) == 0xE  ? 3
                  : (c >> 3) == 0x1E ? 4
                                     : 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

std::string quoteSingle(std::string_view s) {
  return "'" + base::ReplaceAll(s, "'", "'\"'\"'") + "'";
}

std::string withNewline(std::string_view text) {
  std::string out(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

std::string orDefault(std::string_view text, std::string_view fallback) {
  std::string t = base::Trim(text);
  return t.empty() ? std::string(fallback) : t;
}

int openat2Call(int dirfd, const std::string& path, int flags, mode_t mode = 0) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how));
}

// openat2 below dirfd; on a kernel without it, a walk that refuses every symbolic link.
int openBeneath(int dirfd, const std::string& path, int flags) {
  int fd = openat2Call(dirfd, path, flags);
  if (fd >= 0 || errno != ENOSYS) return fd;
  std::vector<std::string> parts;
  for (auto& p : base::Split(path, "/"))
    if (!p.empty() && p != ".") parts.push_back(p);
  if (parts.empty()) return ::openat(dirfd, ".", flags | O_NOFOLLOW);
  int cur = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  for (std::size_t i = 0; cur >= 0 && i < parts.size(); ++i) {
    if (parts[i] == "..") {
      ::close(cur);
      errno = EXDEV;
      return -1;
    }
    bool last = i + 1 == parts.size();
    int next = ::openat(cur, parts[i].c_str(),
                        last ? flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    ::close(cur);
    if (next < 0) {
      errno = saved == ELOOP ? EXDEV : saved;
      return -1;
    }
    cur = next;
  }
  return cur;
}

Status readAll(int fd, const std::function<Status(std::string_view)>& sink) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::SysError("read", "", errno));
    }
    if (n == 0) return {};
    TRY(sink(std::string_view(buf, static_cast<std::size_t>(n))));
  }
}

}  // namespace

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::SysError("write", "", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

std::string tempName() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return base::Sprintf(".wendrix-tmp-%x", static_cast<unsigned long long>(rng()));
}

// Writes the content into dirfd under a temporary name and renames it over name.
Status writeAt(int dirfd, const std::string& name, const std::string& shown, mode_t mode,
               const std::function<Status(int)>& fill) {
  std::string tmp;
  int fd = -1;
  for (int tries = 0; tries < 8 && fd < 0; ++tries) {
    tmp = tempName();
    fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Fail(base::SysError("open", shown, errno));
  }
  if (fd < 0) return Fail(base::SysError("open", shown, EEXIST));
  Fd out(fd);
  Status st = fill(out.get());
  if (st && ::fchmod(out.get(), mode) != 0) st = Fail(base::SysError("chmod", shown, errno));
  if (st && ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0)
    st = Fail(base::SysError("rename", shown, errno));
  if (!st) ::unlinkat(dirfd, tmp.c_str(), 0);
  return st;
}

std::vector<std::string> parts(std::string_view rel) {
  std::vector<std::string> out;
  for (auto& p : base::Split(rel, "/"))
    if (!p.empty() && p != ".") out.push_back(p);
  return out;
}

int chmodFolder(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DNR || type == FTW_DP) ::chmod(path, 0755);
  return 0;
}

}  // namespace

Result<bool> placeInside(const std::string& root, std::string_view rel, mode_t mode,
                         const Filler& fill) {
  if (!relativeInside(rel)) return false;
  std::vector<std::string> comps = parts(rel);
  int rfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return Fail(base::SysError("open", root, errno));
  Fd rootFd(rfd);
  Fd dir(::fcntl(rfd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return Fail(base::SysError("dup", root, errno));
  std::string prefix;
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
    prefix = prefix.empty() ? comps[i] : prefix + "/" + comps[i];
    int fd = openBeneath(rfd, prefix, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(dir.get(), comps[i].c_str(), 0755) != 0 && errno != EEXIST)
        return Fail(base::SysError("mkdir", base::JoinPath(root, prefix), errno));
      fd = openBeneath(rfd, prefix, O_PATH | O_DIRECTORY | O_CLOEXEC);
      // A link that leads nowhere stands where the folder belongs.
      if (fd < 0 && errno == ENOENT) return false;
    }
    if (fd < 0) {
      if (errno == EXDEV || errno == ELOOP) return false;
      return Fail(base::SysError("open", base::JoinPath(root, prefix), errno));
    }
    dir = Fd(fd);
  }
  TRY(writeAt(dir.get(), comps.back(), base::JoinPath(root, rel), mode, fill));
  return true;
}

std::string safeSegment(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t n = charLen(name, i);
    unsigned char c = static_cast<unsigned char>(name[i]);
    out += n == 1 && segmentChar(c) ? static_cast<char>(c) : '_';
    i += n;
  }
  return out.empty() ? "job" : out;
}

std::string cacheKeyFolder(std::string_view key) {
  std::string out;
  for (char c : key)
    if (segmentChar(static_cast<unsigned char>(c))) out += c;
  if (out.empty() || out == "." || out == "..") return "default";
  return out;
}

std::vector<std::string> placeNote::lines() const {
  return {base::Sprintf("Running on %s via %s...", orDefault(runner, "Tovel"),
                        orDefault(host, "localhost")),
          base::Sprintf("Working directory: %s", orDefault(dir, "/workspace")),
          base::Sprintf("Pipeline #%d, job #%d", static_cast<long long>(pipeline),
                        static_cast<long long>(job))};
}

std::string shellScript(const placeNote& note, std::string_view before, std::string_view script,
                        std::string_view after) {
  std::string s = "#!/bin/sh\ncd /workspace\nrc=0\n";
  s += "echo \"section_start:before:Preparing environment\"\n";
  for (const auto& line : note.lines()) s += "echo " + quoteSingle(line) + "\n";
  if (!base::TrimView(before).empty()) {
    s += "(\nset -e\n" + withNewline(before) + ")\nbrc=$?\n";
  } else {
    s += "brc=0\n";
  }
  s += "echo \"section_end:before:Preparing environment\"\n";
  s += "echo \"section_start:script:Running script\"\n";
  s += "if [ \"$brc\" -eq 0 ]; then\n";
  s += "(\nset -e\n" + withNewline(script) + ")\nrc=$?\nelse\nrc=$brc\nfi\n";
  s += "echo \"section_end:script:Running script\"\n";
  s += "echo \"section_start:after:After script\"\n";
  if (!base::TrimView(after).empty()) s += "(\nset -e\n" + withNewline(after) + ")\n";
  s += "echo \"section_end:after:After script\"\n";
  s += "exit \"$rc\"\n";
  return s;
}

Status clearWorkDir(const std::string& dir) {
  if (base::RemoveAll(dir)) return {};
  ::nftw(dir.c_str(), chmodFolder, 16, FTW_PHYS);
  if (base::RemoveAll(dir)) return {};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string aside = base::Sprintf("%s.stale-%d", dir, static_cast<long long>(ns));
  TRY(base::Rename(dir, aside));
  // Files the container left with an owner we cannot remove must not block the next run; what
  // the removal achieves is of no further concern.
  std::thread([aside] { (void)base::RemoveAll(aside); }).detach();
  return {};
}

Result<std::string> execOut(const base::Context& ctx, const std::string& program,
                            const std::vector<std::string>& args,
                            const std::optional<base::Env>& env) {
  base::Command cmd;
  cmd.argv.push_back(program.empty() ? "git" : program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = env;
  auto out = base::Run(ctx, cmd);
  if (!out) return Fail(out.error());
  if (!out->ok()) {
    std::string err = base::Trim(out->err);
    return Fail(Error(err.empty() ? base::ExitText(*out) : err));
  }
  return std::move(out->out);
}

bool relativeInside(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  if (parts(rel).empty()) return false;
  for (auto& p : base::Split(rel, "/"))
    if (p == "..") return false;
  return true;
}

Status copyFile(const std::string& src, const std::string& dst) {
  TRY(base::MakeDirs(base::DirName(dst), 0755));
  int sfd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (sfd < 0) return Fail(base::SysError("open", src, errno));
  Fd in(sfd);
  int dfd = ::open(base::DirName(dst).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(base::SysError("open", base::DirName(dst), errno));
  Fd dir(dfd);
  return writeAt(dir.get(), base::BaseName(dst), dst, 0644, [&](int out) {
    return readAll(in.get(), [&](std::string_view b) { return writeAll(out, b); });
  });
}

Result<OpenFile> openInside(const std::string& root, std::string_view rel) {
  if (!relativeInside(rel)) return Fail(ErrOutside);
  int rfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return Fail(base::SysError("open", root, errno));
  Fd dir(rfd);
  std::string path = base::JoinPath(root, rel);
  // Not blocking, so that a FIFO planted at the path cannot stall the open.
  int fd = openBeneath(rfd, std::string(rel), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Fail(base::SysError("open", path, ENOENT));
    if (errno == EXDEV || errno == ELOOP) return Fail(Wrap(path, ErrOutside));
    return Fail(base::SysError("open", path, errno));
  }
  OpenFile f{Fd(fd)};
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0) return Fail(base::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Wrap(path, ErrOutside));
  ::fcntl(f.fd.get(), F_SETFL, ::fcntl(f.fd.get(), F_GETFL) & ~O_NONBLOCK);
  f.size = st.st_size;
  f.mtime = st.st_mtim.tv_sec;
  return f;
}

Result<bool> writeInside(const std::string& root, std::string_view rel, std::string_view data,
                         mode_t mode) {
  return placeInside(root, rel, mode, [&](int out) { return writeAll(out, data); });
}

Result<bool> copyInside(const std::string& src, const std::string& root, std::string_view rel) {
  int sfd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (sfd < 0) return Fail(base::SysError("open", src, errno));
  return copyInside(Fd(sfd), root, rel);
}

Result<bool> copyInside(const Fd& src, const std::string& root, std::string_view rel) {
  return placeInside(root, rel, 0644, [&](int out) {
    return readAll(src.get(), [&](std::string_view b) { return writeAll(out, b); });
  });
}

Result<std::int64_t> copyOutside(const std::string& root, std::string_view rel,
                                 const std::string& dst) {
  auto file = TRY(openInside(root, rel));
  TRY(base::MakeDirs(base::DirName(dst), 0755));
  int dfd = ::open(base::DirName(dst).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(base::SysError("open", base::DirName(dst), errno));
  Fd dir(dfd);
  TRY(writeAt(dir.get(), base::BaseName(dst), dst, 0644, [&](int out) {
    return readAll(file.fd.get(), [&](std::string_view b) { return writeAll(out, b); });
  }));
  return file.size;
}

}  // namespace wendrix::runner
