// Sizing a diff before git runs it. git's diff holds every changed path of a range in memory
// before it prints the first line (a few hundred bytes each, and kilobytes each while it matches
// renamed files by their base names), so a change of a hundred thousand files costs git its own
// hundreds of megabytes however little of the diff is read. The count here reads only the trees
// that differ, one object at a time through "git cat-file --batch", and stops past its bound, so
// it costs what the first changed paths cost.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/exec.h"
#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/internal.h"
#include "gitrepo/run.h"

namespace wendrix::gitrepo::internal {

namespace {

// The largest tree object the count reads: a folder of some hundred thousand entries. A larger
// one counts as a change past any bound.
constexpr std::size_t kTreeMax = 8 << 20;

const Error kTreeTooLarge("map te groot om te tellen");

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string hexOf(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// git cat-file --batch, asked for one object at a time. Its standard error is not read.
class Objects {
 public:
  static Result<Objects> Start(const base::Context& ctx, std::string_view git,
                               const std::string& dir) {
    base::Command cmd;
    cmd.argv = GitArgv(git, {"-C", dir, "cat-file", "--batch"});
    cmd.env = base::Env::FromProcess().Set("LC_ALL", "C");
    cmd.death_signal = SIGTERM;
    return Objects(ctx,
                   TRY(base::Process::Start(ctx, cmd, {.in = true, .out = true, .err = false})));
  }

  // The tree that the name (an object name or a revision with "^{tree}") gives: its id in hex
  // and its raw content. Fails for an object that is missing or no tree, and with
  // kTreeTooLarge for a tree of more than kTreeMax bytes.
  Result<std::pair<std::string, std::string>> Tree(std::string_view name) {
    if (name.empty() || name.find_first_of("\n\r") != std::string_view::npos)
      return Fail(Error("ongeldige objectnaam"));
    TRY(send(std::string(name) + "\n"));
    const std::string header = TRY(line());
    // "<id> tree <size>", or "<name> missing" / "<name> ambiguous".
    const std::vector<std::string> fields = base::Fields(header);
    if (fields.size() != 3) return Fail(Error("geen object: " + std::string(name)));
    const std::int64_t size = parseInt(fields[2]);
    if (fields[1] != "tree" || size < 0) return Fail(Error("geen map: " + std::string(name)));
    if (static_cast<std::size_t>(size) > kTreeMax) {
      // Read past it, so the next answer is read from its start.
      TRY(skip(static_cast<std::size_t>(size) + 1));
      return Fail(kTreeTooLarge);
    }
    std::string content = TRY(bytes(static_cast<std::size_t>(size) + 1));
    content.pop_back();  // The line feed after the content.
    return std::pair{fields[0], std::move(content)};
  }

  // Ends git: no more questions. After a failure git may still be writing an answer no one
  // reads, so it is killed.
  void Close(bool failed) {
    if (failed) proc_.Kill();
    proc_.CloseStdin();
    proc_.Wait();
  }

 private:
  Objects(const base::Context& ctx, base::Process proc) : ctx_(&ctx), proc_(std::move(proc)) {}

  Status send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(proc_.stdin_fd(), text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(base::SysError("write", "git cat-file", errno));
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Reads more of git's output into the buffer; fails at its end or when the context ends.
  Status more() {
    base::CancelFd cancel(*ctx_);
    while (true) {
      pollfd fds[2] = {{proc_.stdout_fd(), POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
      const int rc = ::poll(fds, 2, ctx_->RemainingMs(-1));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Fail(base::SysError("poll", "git cat-file", errno));
      if (fds[1].revents || ctx_->Done()) {
        proc_.Kill();
        auto st = ctx_->Err();
        return Fail(st ? base::ErrCanceled : st.error());
      }
      if (!fds[0].revents) continue;
      char chunk[65536];
      const ssize_t n = ::read(proc_.stdout_fd(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(base::SysError("read", "git cat-file", errno));
      if (n == 0) return Fail(Error("git cat-file stopped"));
      buf_.append(chunk, static_cast<std::size_t>(n));
      return {};
    }
  }

  Result<std::string> line() {
    std::size_t nl;
    while ((nl = buf_.find('\n', at_)) == std::string::npos) {
      if (buf_.size() - at_ > 4096) return Fail(Error("git cat-file: unreadable answer"));
      TRY(more());
    }
    std::string out = buf_.substr(at_, nl - at_);
    consume(nl + 1 - at_);
    return out;
  }

  Result<std::string> bytes(std::size_t n) {
    while (buf_.size() - at_ < n) TRY(more());
    std::string out = buf_.substr(at_, n);
    consume(n);
    return out;
  }

  Status skip(std::size_t n) {
    while (n > 0) {
      if (buf_.size() == at_) TRY(more());
      const std::size_t step = std::min(n, buf_.size() - at_);
      consume(step);
      n -= step;
    }
    return {};
  }

  void consume(std::size_t n) {
    at_ += n;
    if (at_ == buf_.size()) {
      buf_.clear();
      at_ = 0;
    } else if (at_ > (1 << 16)) {
      buf_.erase(0, at_);
      at_ = 0;
    }
  }

  const base::Context* ctx_;
  base::Process proc_;
  std::string buf_;  // What git wrote and was not taken yet, from at_.
  std::size_t at_ = 0;
};

// One entry of a raw tree object: "<mode> <name>\0" and the raw object id.
struct Entry {
  std::string_view name;
  std::string_view id;
  std::string_view mode;
  bool tree = false;
};

// The entries of a raw tree whose ids are id_size bytes, read one at a time; they end early at a
// damaged entry.
class Entries {
 public:
  Entries(std::string_view raw, std::size_t id_size) : raw_(raw), id_size_(id_size) { Next(); }

  bool Done() const { return done_; }
  const Entry& operator*() const { return entry_; }
  void Next() {
    const auto blank = raw_.find(' ');
    const auto nul = raw_.find('\0');
    if (blank == std::string_view::npos || nul == std::string_view::npos || blank > nul ||
        raw_.size() < nul + 1 + id_size_) {
      done_ = true;
      return;
    }
    entry_.mode = raw_.substr(0, blank);
    entry_.name = raw_.substr(blank + 1, nul - blank - 1);
    entry_.id = raw_.substr(nul + 1, id_size_);
    entry_.tree = entry_.mode == "40000";
    raw_.remove_prefix(nul + 1 + id_size_);
  }

 private:
  std::string_view raw_;
  std::size_t id_size_;
  Entry entry_;
  bool done_ = false;
};

// git's order of the entries of two trees: by name, a folder's name read with a "/" after it.
int compareEntries(const Entry& a, const Entry& b) {
  const std::size_t n = std::min(a.name.size(), b.name.size());
  if (int c = a.name.substr(0, n).compare(b.name.substr(0, n)); c != 0) return c;
  const auto next = [n](const Entry& e) -> unsigned char {
    if (e.name.size() > n) return static_cast<unsigned char>(e.name[n]);
    return e.tree ? '/' : '\0';
  };
  const unsigned char ca = next(a), cb = next(b);
  return ca < cb ? -1 : (ca > cb ? 1 : 0);
}

// Two trees to compare, by hex id; an empty id is a side without the folder.
struct Pair {
  std::string old_id, new_id;
};

class Count {
 public:
  Count(Objects& objects, std::size_t max) : objects_(objects), max_(max) {}

  Status Run(const std::string& old_tree, const std::string& new_tree) {
    auto old_root = objects_.Tree(old_tree + "^{tree}");
    auto new_root = old_root ? objects_.Tree(new_tree + "^{tree}") : old_root;
    if (!new_root && new_root.error().Is(kTreeTooLarge)) {
      size_.over = true;
      return {};
    }
    if (!new_root) return Fail(new_root.error());
    auto& [old_id, old_raw] = *old_root;
    auto& [new_id, new_raw] = *new_root;
    id_size_ = old_id.size() / 2;
    if (old_id == new_id) return {};
    walk(old_raw, new_raw);
    while (!pending_.empty() && !size_.over) {
      Pair p = std::move(pending_.back());
      pending_.pop_back();
      std::string old_content, new_content;
      if (!p.old_id.empty()) old_content = TRY(read(p.old_id));
      if (!p.new_id.empty()) new_content = TRY(read(p.new_id));
      if (size_.over) break;
      walk(old_content, new_content);
    }
    return {};
  }

  const ChangeSize& size() const { return size_; }
  // The ids of the changed files, both sides, while the change is within kLightPaths paths.
  const std::vector<std::string>& blobs() const { return blobs_; }

 private:
  // A tree's content; a tree too large to read makes the change one past any bound.
  Result<std::string> read(const std::string& id) {
    auto tree = objects_.Tree(id);
    if (!tree && tree.error().Is(kTreeTooLarge)) {
      size_.over = true;
      return std::string();
    }
    if (!tree) return Fail(tree.error());
    return std::move(tree->second);
  }

  // The entries of two trees of one folder merged in git's order: a changed file counts, a
  // folder on one side only or changed on both waits to be read. A folder holds one changed file
  // at least (git stores no empty folders), so waiting folders count towards the bound too.
  void walk(std::string_view old_raw, std::string_view new_raw) {
    Entries olds(old_raw, id_size_), news(new_raw, id_size_);
    while ((!olds.Done() || !news.Done()) && !size_.over) {
      const int c = olds.Done() ? 1 : news.Done() ? -1 : compareEntries(*olds, *news);
      if (c < 0) {
        gone(*olds);
        olds.Next();
      } else if (c > 0) {
        came(*news);
        news.Next();
      } else {
        const Entry& o = *olds;
        const Entry& n = *news;
        if (o.id != n.id || o.mode != n.mode) {
          if (o.tree && n.tree) {
            wait({hexOf(o.id), hexOf(n.id)});
          } else {
            add(size_.modified);
            weigh(o);
            weigh(n);
          }
        }
        olds.Next();
        news.Next();
      }
    }
  }

  void gone(const Entry& e) {
    if (e.tree) {
      wait({hexOf(e.id), ""});
    } else {
      add(size_.deleted);
      weigh(e);
    }
  }
  void came(const Entry& e) {
    if (e.tree) {
      wait({"", hexOf(e.id)});
    } else {
      add(size_.added);
      weigh(e);
    }
  }
  // A changed file's side (a folder on the other side included) to be weighed; a submodule's
  // commit is no object of this repository and weighs nothing.
  void weigh(const Entry& e) {
    if (e.tree || e.mode == "160000" || size_.paths() > kLightPaths) return;
    blobs_.push_back(hexOf(e.id));
  }

  void add(std::size_t& n) {
    ++n;
    check();
  }
  void wait(Pair p) {
    pending_.push_back(std::move(p));
    check();
  }
  void check() {
    if (size_.paths() + pending_.size() > max_) size_.over = true;
  }

  Objects& objects_;
  const std::size_t max_;
  std::size_t id_size_ = 20;
  ChangeSize size_;
  std::vector<Pair> pending_;
  std::vector<std::string> blobs_;
};

// The bytes of the objects together, read from their headers only; stops counting once past
// kLightBytes.
Result<std::uint64_t> weightOfBlobs(const base::Context& ctx, std::string_view git,
                                    const std::string& dir, const std::vector<std::string>& ids) {
  RunOptions ro;
  for (const std::string& id : ids) ro.input += id + "\n";
  const RunOutput out =
      TRY(runWith(ctx, git, {"-C", dir, "cat-file", "--batch-check=%(objectsize)"}, ro));
  std::uint64_t bytes = 0;
  for (const std::string& line : base::Split(out.out, "\n")) {
    if (line.empty()) continue;
    // A missing object ("<id> missing") cannot be weighed: the change counts as large.
    if (line.find_first_not_of("0123456789") != std::string::npos) return kLightBytes + 1;
    bytes += static_cast<std::uint64_t>(parseInt(line));
    if (bytes > kLightBytes) break;
  }
  return bytes;
}

}  // namespace

Result<ChangeSize> changeSize(const base::Context& ctx, std::string_view git,
                              const std::string& dir, const std::vector<std::string>& revs,
                              std::size_t max) {
  std::string old_rev, new_rev;
  if (revs.size() == 2) {
    old_rev = revs[0];
    new_rev = revs[1];
  } else if (revs.size() == 1 && revs[0].find("...") != std::string::npos) {
    // "a...b": b against the merge base, as git diff reads it. Branch names hold no "..".
    const std::string& both = revs[0];
    const std::size_t dots = both.find("...");
    const std::string a = both.substr(0, dots), b = both.substr(dots + 3);
    const std::string out =
        TRY(run(ctx, git, std::nullopt, WithRevs({"-C", dir, "merge-base"}, {a, b})));
    old_rev = base::Trim(out);
    new_rev = b;
    if (old_rev.empty() || !std::all_of(old_rev.begin(), old_rev.end(), hexDigit))
      return Fail(Error(both + ": geen gemeenschappelijke basis"));
  } else {
    return Fail(Error("onbekend diffbereik"));
  }
  Objects objects = TRY(Objects::Start(ctx, git, dir));
  Count count(objects, max);
  Status counted = count.Run(old_rev, new_rev);
  objects.Close(!counted);
  TRY(counted);
  ChangeSize size = count.size();
  if (!size.over && size.paths() <= kLightPaths && !count.blobs().empty())
    size.bytes = TRY(weightOfBlobs(ctx, git, dir, count.blobs()));
  return size;
}

std::string renameOption(const ChangeSize& size) {
  // The counts stop at the bound, far below where their product could overflow.
  const bool within = !size.over && size.added * size.deleted <= kRenameLimit * kRenameLimit;
  return within ? "--find-renames" : "--find-renames=100%";
}

Weight weightOf(const ChangeSize& size) {
  const bool light = !size.over && size.paths() <= kLightPaths && size.bytes <= kLightBytes;
  return light ? Weight::kLight : Weight::kHeavy;
}

DiffPlan planOf(const ChangeSize& size) { return {renameOption(size), weightOf(size)}; }

Result<DiffPlan> planOfRevs(const base::Context& ctx, std::string_view git, const std::string& dir,
                            const std::vector<std::string>& revs) {
  return planOf(TRY(changeSize(ctx, git, dir, revs, kSizeWalk)));
}

}  // namespace wendrix::gitrepo::internal
