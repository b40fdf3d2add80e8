#include <fcntl.h>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"
#include "state/state.h"

namespace wendrix::state {

Inspection Inspect(std::string_view candidate) { return Inspect(candidate, diskusage::Usage); }

Inspection Inspect(std::string_view candidate, const UsageFunc& usage) {
  Inspection out;
  auto refuse = [&out](Error err) {
    out.error = std::move(err);
    return out;
  };

  std::string_view trimmed = base::TrimView(candidate);
  if (trimmed.empty()) return refuse(Error::Localised("err.pathMissing"));
  if (trimmed.find_first_of("\r\n") != std::string_view::npos)
    return refuse(Error::Localised("err.pathNewline"));
  if (!base::IsAbsPath(trimmed)) return refuse(Error::Localised("err.pathAbsolute"));
  out.path = base::CleanPath(trimmed);

  auto info = base::Stat(out.path);
  if (!info) return refuse(Error::Localised("err.pathRead", {info.error().Text()}));
  if (!info->exists) return refuse(Error::Localised("err.pathAbsent"));
  if (!info->is_dir) return refuse(Error::Localised("err.pathDir"));

  auto space = usage(out.path);
  if (!space) return refuse(Error::Localised("err.pathFree", {space.error().Text()}));
  out.space = *space;

  // Creating a file is the only honest test: permission bits say nothing about a read-only
  // mount, and root passes every bit check. A probe left behind by an earlier failure to
  // remove it makes this fail too, on purpose: the folder is not behaving.
  std::string probe = base::JoinPath(out.path, kProbeFile);
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return refuse(Error::Localised("err.pathWrite"));
  ::close(fd);
  ::unlink(probe.c_str());

  if (out.space.free < kMinFree)
    return refuse(Error::Localised("err.pathSpace", {Format(out.space.free), Format(kMinFree)}));
  return out;
}

}  // namespace wendrix::state
