// Archives streamed from git archive.
#include "gitrepo/archive.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "base/exec.h"
#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/gate.h"
#include "gitrepo/internal.h"
#include "gitrepo/run.h"
#include "gitrepo/tags.h"

namespace wendrix::gitrepo {

namespace {

// How much of git's standard error is kept for the failure text.
constexpr std::size_t kMaxErrText = 64 << 10;

// A sink that took longer than this over one piece waits on its client, not on git.
constexpr auto kSlowSink = std::chrono::milliseconds(500);

bool usableRevision(std::string_view rev) {
  return !rev.empty() && !rev.starts_with('-') && !base::Contains(rev, "..") &&
         rev.find_first_of(" \t\r\n\\") == std::string_view::npos;
}

// Reads what is ready on fd; false at its end (or on a read error).
bool readSome(int fd, std::string& into) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into.assign(buf, static_cast<std::size_t>(n));
    return true;
  }
}

}  // namespace

namespace internal {

Status stream(const base::Context& ctx, const ByteSink& sink, std::string_view git,
              std::vector<std::string> args, Weight weight) {
  std::optional<base::Gate::Pass> turn;
  if (weight == Weight::kHeavy) turn = TRY(HeavyTurn(ctx));
  base::Command cmd;
  cmd.argv = GitArgv(git, args);
  cmd.env = base::Env::FromProcess().Set("LC_ALL", "C");
  auto proc = TRY(base::Process::Start(ctx, cmd, {.in = false, .out = true, .err = true}));
  base::CancelFd cancel(ctx);
  int out = proc.stdout_fd(), err = proc.stderr_fd();
  std::string chunk, err_text;
  auto stop = [&](Error why) {
    proc.Kill();
    proc.Wait();
    return Fail(std::move(why));
  };
  while (out >= 0 || err >= 0) {
    if (weight == Weight::kHeavy && !turn) {
      // git waits on its full pipe meanwhile.
      auto again = HeavyTurn(ctx);
      if (!again) return stop(again.error());
      turn = std::move(*again);
    }
    pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    int rc = ::poll(fds, 3, ctx.RemainingMs(-1));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return stop(base::SysError("poll", "", errno));
    if (fds[2].revents || ctx.Done()) {
      auto st = ctx.Err();
      return stop(st ? base::ErrCanceled : st.error());
    }
    if (out >= 0 && fds[0].revents) {
      if (!readSome(out, chunk)) {
        out = -1;  // poll() skips negative descriptors.
      } else {
        const auto began = std::chrono::steady_clock::now();
        if (auto st = sink(chunk); !st) return stop(st.error());
        if (std::chrono::steady_clock::now() - began > kSlowSink) turn.reset();
      }
    }
    if (err >= 0 && fds[1].revents) {
      if (!readSome(err, chunk))
        err = -1;
      else if (err_text.size() < kMaxErrText)
        err_text += chunk;
    }
  }
  base::Output res = proc.Wait();
  if (res.ok()) return {};
  std::string text = base::Trim(err_text);
  return Fail(Error(text.empty() ? base::ExitText(res) : text));
}

}  // namespace internal

Status ArchiveAt(const base::Context& ctx, const ByteSink& sink, std::string_view git,
                 const std::string& dir, std::string prefix, const std::string& revision,
                 const std::string& format) {
  if ((format != "zip" && format != "tar.gz") || !usableRevision(revision))
    return Fail(Error::Localised("err.notFound"));
  if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
  return internal::stream(
      ctx, sink, git,
      WithRevs({"-C", dir, "archive", "--format=" + format, "--prefix=" + prefix}, {revision}),
      internal::Weight::kHeavy);
}

Status Archive(const base::Context& ctx, const ByteSink& sink, std::string_view git,
               const std::string& dir, std::string prefix, const std::string& tag,
               const std::string& format) {
  TRY(usableTag(tag));
  if (!HasTag(ctx, git, dir, tag)) return Fail(Error::Localised("err.tagMissing", {tag}));
  // The full ref name, so a branch of the same name can never be archived instead.
  return ArchiveAt(ctx, sink, git, dir, std::move(prefix), "refs/tags/" + tag, format);
}

}  // namespace wendrix::gitrepo
