// One push's own ref updates (push_record.cpp). A transport makes a record before it starts
// receive-pack and names it in the hook's environment; the pre-receive hook writes there the
// updates it accepted (WriteRecord), and once receive-pack has ended the transport keeps those
// that git applied (Landed). Two pushes to one repository at once thus never see each other's
// updates, and a refused push has none. Uses base and access.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/push.h"
#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"

namespace wendrix::gitrepo {

// The variable of the hook's environment that names the record's file.
inline constexpr std::string_view kPushRecordVar = "WENDRIX_PUSH_RECORD";

// The hook's side: the updates, one "old new ref" line each, written into a new file at path;
// an existing file or a symbolic link there is an error.
Status WriteRecord(const std::string& path, const std::vector<access::RefUpdate>& updates);

// Ref updates as the after-push processing takes them: the ids of the changed refs before and
// after the push (a created ref has no entry before, a deleted one none after).
struct RefChanges {
  std::unordered_map<std::string, std::string> before, after;
  bool empty() const { return before.empty() && after.empty(); }
};

// The transport's side of one push's record: a private folder of its own in TMPDIR (or /tmp)
// that lives as long as the object.
class PushRecord {
 public:
  static Result<PushRecord> Make();
  PushRecord(PushRecord&& other) noexcept;
  PushRecord& operator=(PushRecord&& other) noexcept;
  PushRecord(const PushRecord&) = delete;
  PushRecord& operator=(const PushRecord&) = delete;
  ~PushRecord();

  // Names the record in the hook's environment.
  void AddTo(base::Env& env) const;
  // The updates the hook accepted; none when it wrote no record (it refused the push, or git
  // had no update to ask it about).
  Result<std::vector<access::RefUpdate>> Updates() const;
  // Of those, the ones git applied, judged by the repository's refs once receive-pack has
  // ended: a ref that holds the update's new id (a deleted ref: that is gone). An update git
  // refused (a ref another push moved first, a failed lock) leaves the ref elsewhere and is
  // left out.
  Result<RefChanges> Landed(const base::Context& ctx, std::string_view git,
                            const std::string& dir) const;

 private:
  explicit PushRecord(std::string dir) : dir_(std::move(dir)) {}
  std::string file() const;

  std::string dir_;  // Empty once moved from.
};

}  // namespace wendrix::gitrepo
