// Image and cache cleanup, and the docker check.
#include "runnercfg/cleanup.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/exec.h"
#include "base/files.h"
#include "base/strings.h"

namespace wendrix::runnercfg {

namespace {

namespace fs = std::filesystem;

// Runs docker with the arguments; true when it exited with status 0. Its output is not kept.
bool docker(const base::Context& ctx, const std::string& program, std::vector<std::string> args) {
  base::Command cmd;
  cmd.argv = {program};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto out = base::Run(ctx, cmd);
  return out && out->ok();
}

// The bytes of every item below path that is not a folder; links are not followed.
std::int64_t sizeBelow(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec) return 0;
  if (!fs::is_directory(st)) {
    if (fs::is_symlink(st)) return 0;
    auto n = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(n);
  }
  std::int64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(
           path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto& e = *it;
    std::error_code ec2;
    if (e.is_symlink(ec2) || e.is_directory(ec2)) continue;
    auto n = e.file_size(ec2);
    if (!ec2) total += static_cast<std::int64_t>(n);
  }
  return total;
}

// A reference docker cannot take for an option or for two words.
bool plainRef(std::string_view ref) {
  if (ref.empty() || ref.front() == '-') return false;
  return std::none_of(ref.begin(), ref.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
}

}  // namespace

std::vector<std::string> TrimFolder(const std::string& dir, std::int64_t limit) {
  struct entry {
    std::string name;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
  };
  std::vector<entry> entries;
  std::error_code ec;
  std::int64_t total = 0;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    entry e;
    e.name = it->path().filename().string();
    e.size = sizeBelow(it->path());
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0)
      e.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    total += e.size;
    entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const entry& a, const entry& b) { return a.mtime_ns < b.mtime_ns; });
  std::vector<std::string> done;
  for (const auto& e : entries) {
    if (total <= limit) break;
    if (!base::RemoveAll((fs::path(dir) / e.name).string())) continue;
    total -= e.size;
    done.push_back("cache rm " + e.name);
  }
  return done;
}

std::vector<std::string> Cleanup(const base::Context& ctx, const std::string& program,
                                 Tracker* tracker, const std::string& cache_dir, const Settings& s,
                                 std::chrono::milliseconds deadline) {
  auto [c, cancel] = base::WithTimeout(ctx, deadline);
  std::vector<std::string> done;
  if (tracker && !program.empty()) {
    const auto known = tracker->Images();
    for (const std::string& ref : tracker->StaleImages(s.MaxImages)) {
      // A reference that docker could read as an option is left alone, and forgotten.
      if (!plainRef(ref)) continue;
      if (docker(c, program, {"image", "rm", "--", ref})) {
        done.push_back("image rm " + ref);
      } else if (auto it = known.find(ref); it != known.end()) {
        // Tried again at the next cleanup.
        tracker->Remember(ref, it->second);
      }
    }
  }
  if (s.PruneDangling && !program.empty() && docker(c, program, {"image", "prune", "-f"}))
    done.push_back("image prune");
  if (s.PruneCacheGB > 0 && !cache_dir.empty()) {
    auto trimmed = TrimFolder(cache_dir, s.PruneCacheGB << 30);
    done.insert(done.end(), trimmed.begin(), trimmed.end());
  }
  cancel();
  return done;
}

nlohmann::ordered_json DockerStatusJSON(const DockerStatus& d) {
  nlohmann::ordered_json o{{"reachable", d.Reachable}};
  if (!d.Error.empty()) o["error"] = d.Error;
  return o;
}

DockerStatus PingDocker(const base::Context& ctx, const std::string& program) {
  std::string p = base::Trim(program);
  if (p.empty()) p = "docker";
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(3));
  base::Command cmd;
  cmd.argv = {p, "info", "--format", "{{.ServerVersion}}"};
  cmd.stderr_to_stdout = true;
  auto out = base::Run(c, cmd);
  cancel();
  if (!out) return {false, out.error().Text()};
  if (!out->ok()) {
    std::string text = base::Trim(out->out);
    return {false, text.empty() ? base::ExitText(*out) : text};
  }
  return {true, ""};
}

}  // namespace wendrix::runnercfg
