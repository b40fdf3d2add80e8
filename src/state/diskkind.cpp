#include <climits>
#include <cstdlib>
#include <sstream>

#include "base/files.h"
#include "base/strings.h"
#include "state/state.h"

namespace wendrix::state {

namespace {

// The real path, or empty when it cannot be resolved.
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return "";
  return buf;
}

// The mount table writes a blank inside a mount point as "\040".
std::string unescapeMountPoint(std::string_view field) {
  return base::ReplaceAll(field, "\\040", " ");
}

bool under(const std::string& path, const std::string& mount_point) {
  if (path == mount_point || mount_point == "/") return true;
  std::string prefix(base::TrimRightView(mount_point, "/"));
  prefix += '/';
  return path.starts_with(prefix);
}

// The device of the longest mount point that holds the path; on equal length the later line.
std::string deviceOf(const std::string& path, const std::string& mounts_file) {
  auto table = base::ReadFile(mounts_file);
  if (!table) return "";
  std::string device;
  std::size_t best = 0;
  bool found = false;
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    auto fields = base::Fields(line);
    if (fields.size() < 2) continue;
    std::string mount_point = unescapeMountPoint(fields[1]);
    if (!under(path, mount_point)) continue;
    if (!found || mount_point.size() >= best) {
      found = true;
      best = mount_point.size();
      device = fields[0];
    }
  }
  return device;
}

}  // namespace

std::string DiskKind(const std::string& path) {
  return DiskKindFrom(path, "/proc/self/mounts", "/sys/class/block");
}

std::string DiskKindFrom(const std::string& path, const std::string& mounts_file,
                         const std::string& block_class_dir) {
  std::string abs = base::AbsPath(path);
  if (std::string real = realPath(abs); !real.empty()) abs = real;

  std::string device = deviceOf(abs, mounts_file);
  if (!device.starts_with("/dev/")) return "";
  if (std::string real = realPath(device); !real.empty()) device = real;
  std::string block = base::BaseName(device);

  std::string dir = realPath(base::JoinPath(block_class_dir, block));
  if (dir.empty()) return "";
  // A partition has no queue of its own: the whole disk one level up has it.
  for (const std::string& flag : {base::JoinPath(dir, "queue/rotational"),
                                  base::JoinPath(base::DirName(dir), "queue/rotational")}) {
    auto text = base::ReadFile(flag);
    if (!text) continue;
    return base::Trim(*text) == "1" ? "hdd" : "ssd";
  }
  return "";
}

}  // namespace wendrix::state
