/*
 * Keeps one chosen path in a one-line text file and turns byte counts into readable text. Write
 * ends the path with a line feed and Read trims it off again.
 */
#include "state/state.h"

#include <iterator>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace wendrix::state {

Result<std::string> Read(const std::string& state_dir) {
  auto text = base::ReadFile(base::JoinPath(state_dir, kStorageFile));
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return std::string();
    return Fail(text.error());
  }
  return base::Trim(*text);
}

Status Write(const std::string& state_dir, std::string_view path) {
  TRY(base::MakeDirs(state_dir, 0750));
  std::string content(path);
  content += '\n';
  return base::WriteFileAtomic(base::JoinPath(state_dir, kStorageFile), content, 0640);
}

std::string Format(std::uint64_t bytes) {
  if (bytes < 1024) return base::Sprintf("%d B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  std::uint64_t divisor = 1024;
  // Whole quotients decide the unit: 1048576 / 1024 is 1024, giving "1.0 MiB", while 1048575
  // yields 1023 and stays in KiB. The second condition stops at TiB.
  while (bytes / divisor >= 1024 && unit + 1 < std::size(kUnits)) {
    divisor *= 1024;
    ++unit;
  }
  double value = static_cast<double>(bytes) / static_cast<double>(divisor);
  return base::Sprintf("%.1f %s", value, kUnits[unit]);
}

}  // namespace wendrix::state
