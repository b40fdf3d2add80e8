/*
 * Passes update requests and results between processes as small files in one state directory, and
 * asks systemd to run the updater. Both writers go through one helper that creates the directory
 * and replaces the file whole. The readers take a missing file as nothing to report and keep
 * errors for files that exist but cannot be read. No call keeps state in memory, so each one sees
 * what lies on disk at that moment.
 */
#include "update/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/crypto.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/strings.h"
#include "names/names.h"

namespace wendrix::update {

namespace {

constexpr std::int64_t kTailBytes = 256 << 10;

const Error kNoStateDir("state-map ontbreekt");

// An empty dir is refused before any path is built from it. The atomic write means a reader finds
// the old content or the new, never half a file.
wendrix::Status writeState(const std::string& dir, const char* name, std::string_view data,
                           mode_t mode) {
  if (dir.empty()) return Fail(kNoStateDir);
  TRY(base::MakeDirs(dir, 0750));
  return base::WriteFileAtomic(base::JoinPath(dir, name), data, mode);
}

}  // namespace

std::string Token() {
  const char* v = std::getenv("WENDRIX_UPDATE_TOKEN");
  return v ? base::Trim(v) : "";
}

bool Equal(std::string_view a, std::string_view b) {
  // Two empty texts have equal digests, so without this check an unset token would match an empty
  // one.
  if (a.empty() || b.empty()) return false;
  const std::string da = base::Sha256Hex(a), db = base::Sha256Hex(b);
  unsigned char diff = 0;
  // Digests have one fixed length, so indexing db by da's size stays in range whatever the inputs.
  // Differences are gathered with OR and no early exit, so the time taken does not show where they
  // start.
  for (std::size_t i = 0; i < da.size(); ++i) diff |= static_cast<unsigned char>(da[i] ^ db[i]);
  return diff == 0;
}

bool ValidRef(std::string_view ref) {
  static const std::regex kRef("^[0-9A-Za-z][0-9A-Za-z._/-]{0,199}$");
  // Must come before the pattern, which asks for at least one character.
  if (ref.empty()) return true;
  return std::regex_match(ref.begin(), ref.end(), kRef) && names::GitRefName(ref);
}

std::string StatusJSON(const Status& s) {
  nlohmann::ordered_json j;
  j["time"] = s.Time;
  j["sha"] = s.SHA;
  j["result"] = s.Result;
  if (!s.Error.empty()) j["error"] = s.Error;
  // With the default handler dump throws on invalid UTF-8; here such bytes are replaced and the
  // record still gets written.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

wendrix::Status WriteRequest(const std::string& state_dir, std::string_view ref) {
  return writeState(state_dir, kRequestFile, std::string(ref) + "\n", 0640);
}

wendrix::Status WriteStatus(const std::string& state_dir, Status s) {
  if (s.Time.empty()) s.Time = base::FormatRFC3339(base::Now());
  return writeState(state_dir, kStatusFile, StatusJSON(s) + "\n", 0644);
}

Result<Status> ReadStatus(const std::string& state_dir) {
  if (state_dir.empty()) return Status{};
  auto text = base::ReadFile(base::JoinPath(state_dir, kStatusFile));
  if (!text) {
    // Asked only after the read failed, to tell a missing file from an unreadable one.
    if (!base::Exists(base::JoinPath(state_dir, kStatusFile))) return Status{};
    return Fail(text.error());
  }
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Status{};
  Status s;
  // A missing key or a value that is no string gives "", since get would throw on another type.
  auto text_of = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  s.Time = text_of("time");
  s.SHA = text_of("sha");
  s.Result = text_of("result");
  s.Error = text_of("error");
  return s;
}

// Walks back from the end to the n-th line break. For "a\nb\nc\n" and n = 2 the last break is
// dropped first, the scan stops at start = 2 and "b\nc" remains; with fewer than n lines start
// reaches 0 and the whole text is returned.
std::string lastLines(std::string_view text, int n) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() || n <= 0) return "";
  std::size_t start = text.size();
  for (int seen = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++seen == n) break;
  }
  return std::string(text.substr(start));
}

Result<std::string> ReadLogTail(const std::string& state_dir, int n) {
  if (state_dir.empty() || n <= 0) return std::string();
  const std::string path = base::JoinPath(state_dir, kLogFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return Fail(base::SysError("open", path, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(base::SysError("stat", path, errno));
  // A log of 300000 bytes is read from offset 37856, a shorter one than the window from 0.
  const std::int64_t from = st.st_size > kTailBytes ? st.st_size - kTailBytes : 0;
  if (::lseek(fd, from, SEEK_SET) < 0) return Fail(base::SysError("seek", path, errno));
  std::string text(kTailBytes + 1, '\0');
  std::size_t got = 0;
  // One read may return less than asked, so it repeats until end of file or a full buffer; the
  // buffer's size bounds the work if the log grows meanwhile.
  while (got < text.size()) {
    ssize_t r = ::read(fd, text.data() + got, text.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(base::SysError("read", path, errno));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  text.resize(got);
  std::string_view view = text;
  if (from > 0) {
    // The first line began before the window.
    std::size_t nl = view.find('\n');
    view = nl == std::string_view::npos ? std::string_view() : view.substr(nl + 1);
  }
  return lastLines(view, n);
}

bool FreshRunning(const Status& s, std::chrono::seconds max_age, base::Time now) {
  if (s.Result != "running" || s.Time.empty()) return false;
  auto at = base::ParseRFC3339(s.Time);
  if (!at) return false;
  auto age = now - *at;
  // With a max_age of 600 s, an age of 599 s is fresh and 600 s is not; a clock up to 59 s ahead
  // is tolerated.
  return age < max_age && age > -std::chrono::seconds(60);
}

// Because of --no-block, success means the start job was queued, not that the update ran or ended
// well.
wendrix::Status StartSystemd(const base::Context& ctx) {
  base::Command cmd;
  cmd.argv = {"systemctl", "start", "--no-block", "wendrix-update.service"};
  cmd.stderr_to_stdout = true;
  auto out = base::Run(ctx, cmd);
  if (!out) return Fail(out.error());
  if (out->ok()) return {};
  std::string text = base::Trim(out->out);
  if (text.size() > 200) text.resize(200);
  if (text.empty()) return Fail(Errorf("systemctl: exit status %d", out->exit_code));
  return Fail(Error("systemctl: " + text));
}

}  // namespace wendrix::update
