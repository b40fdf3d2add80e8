// Files of a revision as streams: git cat-file's output passed on as it comes.
#include "gitrepo/blobstream.h"

#include "gitrepo/internal.h"
#include "gitrepo/run.h"

namespace wendrix::gitrepo {

Status StreamBlob(const base::Context& ctx, std::string_view git, const std::string& dir,
                  const std::string& rev, const std::string& path, std::size_t head,
                  const HeadSink& begin, const ByteSink& sink) {
  std::string pending;
  bool begun = false;
  auto start = [&]() -> Status {
    begun = true;
    TRY(begin(pending));
    Status st = sink(pending);
    pending.clear();
    return st;
  };
  auto each = [&](std::string_view chunk) -> Status {
    if (begun) return sink(chunk);
    pending.append(chunk);
    if (pending.size() < head) return {};
    return start();
  };
  TRY(internal::stream(ctx, each, git,
                       {"-C", dir, "cat-file", "blob", "--end-of-options", rev + ":" + path}));
  if (!begun) return start();
  return {};
}

Result<std::string> BlobHead(const base::Context& ctx, std::string_view git, const std::string& dir,
                             const std::string& rev, const std::string& path, std::size_t n) {
  if (n == 0) return std::string();
  RunOptions opts;
  opts.output_limit = n;
  auto out = TRY(runWith(
      ctx, git, {"-C", dir, "cat-file", "blob", "--end-of-options", rev + ":" + path}, opts));
  if (out.out.size() > n) out.out.resize(n);
  return std::move(out.out);
}

}  // namespace wendrix::gitrepo
