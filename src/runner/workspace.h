// A job's work folder and what goes into it: the folder names made from job names and cache
// keys, the job script, clearing a folder that the container may have filled with files we
// cannot remove, and the copies between the workspace (written by the job's own code) and the
// data disk, which never follow a symbolic link out of the workspace. Uses base.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"

namespace wendrix::runner {

// The job name with every character (a multi-byte one counts as one) other than an ASCII
// letter, digit, "-", "." or "_" replaced by "_"; "job" when that leaves nothing.
std::string safeSegment(std::string_view name);
// A cache key with those characters dropped; "default" for an empty result, "." or "..".
std::string cacheKeyFolder(std::string_view key);

// The placement note the job script prints.
struct placeNote {
  std::string runner;
  std::string host;
  std::string dir;
  std::int64_t pipeline = 0;
  std::int64_t job = 0;

  std::vector<std::string> lines() const;
};

// The job script: the before, script and after commands in sections, exiting with the status
// of the first failing before command, else of the script commands.
std::string shellScript(const placeNote& note, std::string_view before, std::string_view script,
                        std::string_view after);

// Makes the folder absent however hard: removes it, else opens up its folders' modes and
// removes it, else moves it aside to be removed in the background.
Status clearWorkDir(const std::string& dir);

// Runs the program ("git" when empty) with the arguments: standard output on success; on
// failure an error of standard error, trimmed, or of the exit status. env absent: the
// server's own environment.
Result<std::string> execOut(const base::Context& ctx, const std::string& program,
                            const std::vector<std::string>& args,
                            const std::optional<base::Env>& env = std::nullopt);

// Copies a file: parent folders made (0755), the destination written whole under a temporary
// name and renamed into place (mode 0644), so a reader never sees half a file.
Status copyFile(const std::string& src, const std::string& dst);

// A relative path that stays below its folder: not empty, not absolute, no ".." component.
bool relativeInside(std::string_view rel);

// Opens root/rel for reading when, with symbolic links resolved, it is a regular file inside
// root. Absent: ErrNotExist in the chain. Outside the root, or no regular file: ErrOutside.
extern const Error ErrOutside;
using base::Fd;
struct OpenFile {
  Fd fd;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // Unix seconds.
};
Result<OpenFile> openInside(const std::string& root, std::string_view rel);

// Writes a file at root/rel with the mode, never through a symbolic link: missing folders are
// made, a link at the destination is replaced by the file, and a path whose folder resolves
// outside the root is skipped (false). fill writes the content into the descriptor; the file
// appears under its name only when fill succeeded. A folder at the destination is an error.
using Filler = std::function<Status(int fd)>;
Result<bool> placeInside(const std::string& root, std::string_view rel, mode_t mode,
                         const Filler& fill);
Result<bool> writeInside(const std::string& root, std::string_view rel, std::string_view data,
                         mode_t mode);
// Copies the file src (on the data disk) to root/rel in that way, mode 0644.
Result<bool> copyInside(const std::string& src, const std::string& root, std::string_view rel);
// The same from a file the caller opened (and checked), read from where it stands.
Result<bool> copyInside(const Fd& src, const std::string& root, std::string_view rel);
// Copies root/rel, when it is a regular file inside root, to dst as copyFile does; ErrNotExist
// or ErrOutside in the chain otherwise. Returns the size copied.
Result<std::int64_t> copyOutside(const std::string& root, std::string_view rel,
                                 const std::string& dst);

// Writes all of data to the descriptor.
Status writeAll(int fd, std::string_view data);

}  // namespace wendrix::runner
