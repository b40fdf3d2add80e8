// Files of a revision as streams: the output of git cat-file or git show passed on as it comes.
#include "gitrepo/blobstream.h"

#include <utility>
#include <vector>

#include "gitrepo/internal.h"
#include "gitrepo/run.h"

namespace wendrix::gitrepo {

namespace {

// Runs git and passes its output on: the first head bytes to begin, then everything to the
// sink.
Status streamWithHead(const base::Context& ctx, std::string_view git, std::vector<std::string> args,
                      std::size_t head, const HeadSink& begin, const ByteSink& sink) {
  std::string pending;
  bool begun = false;
  auto start = [&]() -> Status {
    begun = true;
    // The first chunk may hold more than the head; begin sees the head alone.
    TRY(begin(std::string_view(pending).substr(0, head)));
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
  TRY(internal::stream(ctx, each, git, std::move(args)));
  if (!begun) return start();
  return {};
}

}  // namespace

Status StreamBlob(const base::Context& ctx, std::string_view git, const std::string& dir,
                  const std::string& rev, const std::string& path, std::size_t head,
                  const HeadSink& begin, const ByteSink& sink) {
  return streamWithHead(ctx, git, WithRevs({"-C", dir, "cat-file", "blob"}, {rev + ":" + path}),
                        head, begin, sink);
}

Status StreamShow(const base::Context& ctx, std::string_view git, const std::string& dir,
                  const std::string& rev, const std::string& path, std::size_t head,
                  const HeadSink& begin, const ByteSink& sink) {
  return streamWithHead(ctx, git, WithRevs({"-C", dir, "show"}, {rev + ":" + path}), head, begin,
                        sink);
}

Status StreamMessage(const base::Context& ctx, std::string_view git, const std::string& dir,
                     const std::string& commit, const HeadSink& begin, const ByteSink& sink) {
  // Peeled to its commit: git prints nothing for the id of a tree or a file, as for a commit
  // of an empty message.
  return streamWithHead(
      ctx, git, WithRevs({"-C", dir, "log", "-1", "--pretty=format:%B"}, {commit + "^{commit}"}), 0,
      begin, sink);
}

Result<std::string> BlobHead(const base::Context& ctx, std::string_view git, const std::string& dir,
                             const std::string& rev, const std::string& path, std::size_t n) {
  if (n == 0) return std::string();
  RunOptions opts;
  opts.output_limit = n;
  auto out =
      TRY(runWith(ctx, git, WithRevs({"-C", dir, "cat-file", "blob"}, {rev + ":" + path}), opts));
  if (out.out.size() > n) out.out.resize(n);
  return std::move(out.out);
}

}  // namespace wendrix::gitrepo
