// A file of a revision read as a stream (and a commit's whole message), for answers that serve it
// whole (the raw view, the API's file read), and its first bytes alone, for decisions that need no
// more (is it a picture). Neither holds the file in memory. Uses base and the byte sink of
// archive.h.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "gitrepo/archive.h"

namespace wendrix::gitrepo {

// Called once with the file's leading bytes (head bytes, or the whole file when it is shorter)
// before any byte reaches the sink; an error stops git.
using HeadSink = std::function<Status(std::string_view head)>;

// Streams the file at rev:path. begin sees the head first; then the sink gets every byte of the
// file, head included, in order. On a failure before begin was called nothing was passed on;
// after it, part of the file may have been.
Status StreamBlob(const base::Context& ctx, std::string_view git, const std::string& dir,
                  const std::string& rev, const std::string& path, std::size_t head,
                  const HeadSink& begin, const ByteSink& sink);

// As StreamBlob, but what git show prints for rev:path: a file's bytes, or for a directory
// git's listing of its tree.
Status StreamShow(const base::Context& ctx, std::string_view git, const std::string& dir,
                  const std::string& rev, const std::string& path, std::size_t head,
                  const HeadSink& begin, const ByteSink& sink);

// Streams the whole message of the commit (an object id), as its author wrote it and git
// prints it ("%B"), however long: begin is called once before the first byte reaches the sink
// (for an empty message too).
Status StreamMessage(const base::Context& ctx, std::string_view git, const std::string& dir,
                     const std::string& commit, const HeadSink& begin, const ByteSink& sink);

// The first n bytes of the file at rev:path (fewer for a shorter file); git is stopped there.
Result<std::string> BlobHead(const base::Context& ctx, std::string_view git, const std::string& dir,
                             const std::string& rev, const std::string& path, std::size_t n);

}  // namespace wendrix::gitrepo
