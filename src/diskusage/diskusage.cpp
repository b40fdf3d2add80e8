/*
 * Asks the system once for the block counts of the volume holding the path and turns them into
 * bytes.
 */
#include "diskusage/diskusage.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "base/files.h"

namespace wendrix::diskusage {

Result<Space> Usage(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return Fail(base::SysError("statfs", path, errno));
  const std::uint64_t unit = st.f_frsize;
  Space s;
  s.free = std::uint64_t{st.f_bavail} * unit;
  s.total = std::uint64_t{st.f_blocks} * unit;
  // The guard keeps the unsigned subtraction from wrapping around.
  if (st.f_bfree > st.f_bavail) s.reserved = std::uint64_t{st.f_bfree - st.f_bavail} * unit;
  return s;
}

}  // namespace wendrix::diskusage
