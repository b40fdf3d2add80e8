// Archives of a commit's tree, as zip or tar.gz, streamed to the caller while git makes them:
// nothing of an archive is held in memory. Uses base and the tag guards of tags.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::gitrepo {

// Receives the archive piece by piece; an error (the client went away) stops git.
using ByteSink = std::function<Status(std::string_view chunk)>;

// Writes the archive of the revision to the sink. "err.notFound" without running git unless
// the format is exactly "zip" or "tar.gz" and the revision is not empty, does not begin with
// "-" and holds no "..", white space or backslash. A prefix that does not end with "/" gets
// one (an empty prefix stays empty). On failure part of the archive may have been written
// already; the error is git's standard error, trimmed.
Status ArchiveAt(const base::Context& ctx, const ByteSink& sink, std::string_view git,
                 const std::string& dir, std::string prefix, const std::string& revision,
                 const std::string& format);

// The same for a tag: "err.tag" for a name usableTag refuses, "err.tagMissing" when the tag
// does not exist.
Status Archive(const base::Context& ctx, const ByteSink& sink, std::string_view git,
               const std::string& dir, std::string prefix, const std::string& tag,
               const std::string& format);

}  // namespace wendrix::gitrepo
