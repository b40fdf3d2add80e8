// The archives in which a job's inputs and artifacts travel to and from separate runners: a
// gzip stream (no name or time in its header) holding a POSIX tar of regular files only, mode
// 0644, owner 0, ustar form with PAX records only where a field does not fit. Neither side
// follows a symbolic link out of its folder or writes outside it. Uses base and libarchive
// (which needs a UTF-8 character type locale, set by the program at start).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wendrix::runner {

// Takes the next piece of the archive.
using ByteSink = std::function<Status(std::string_view)>;
// Fills the buffer with up to its size of bytes; 0 at the end.
using ByteSource = std::function<Result<std::size_t>(char* buf, std::size_t size)>;

// Writes the archive of the listed paths below root, or of every file below it (in lexical
// order of the walk) when no list is given. Paths that are absent, no regular file, or reach
// outside root through a link are left out.
Status WriteTar(const ByteSink& out, const std::string& root,
                const std::optional<std::vector<std::string>>& paths);

// An archive unpacks to at most kUnpackRatio bytes per compressed byte read, beyond a first
// kUnpackAllowance: well above what real files compress by (text ten to a few tens, the tar
// headers of many small files some fifty), far below the thousand that gzip reaches with long
// runs of one byte, the stuff of archive bombs. The bytes count as the decompressor yields
// them, tar headers and skipped entries included.
inline constexpr std::int64_t kUnpackRatio = 100;
inline constexpr std::int64_t kUnpackAllowance = std::int64_t{16} << 20;

// Unpacks the regular files of an archive into folder (only the listed paths when a list is
// given); other entries are skipped. "unsafe path %q" for a name that leaves the folder;
// "archive too large" once the bytes of all entries, kept or skipped, exceed a limit above 0,
// or once the archive unpacks to more than the ratio above allows. A skipped entry is read
// like a kept one, so it too stops at either bound.
Status ReadTar(const ByteSource& in, const std::string& folder,
               const std::optional<std::vector<std::string>>& paths, std::int64_t limit);

}  // namespace wendrix::runner
