// One push's own ref updates (push_record.cpp). A transport makes a record before it starts
// receive-pack and names it in the hooks' environment; the pre-receive hook writes there the
// updates it accepted (WriteRecord), the post-receive hook the ones git applied, as git gives
// them to it (WriteLanded), and once receive-pack has ended the transport reads those back
// (Landed). What landed is git's own word, never a later look at the refs: two pushes to one
// repository at once each report their own updates, even when the other moved the same ref
// right after, and a refused push has none. Uses base and access.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/push.h"
#include "base/error.h"
#include "base/exec.h"
#include "gitrepo/ref_changes.h"

namespace wendrix::gitrepo {

// The variable of the hook's environment that names the record's file.
inline constexpr std::string_view kPushRecordVar = "WENDRIX_PUSH_RECORD";

// The pre-receive hook's side: the updates, one "old new ref" line each, written into a new
// file at path (the record the environment names); an existing file or a symbolic link there
// is an error.
Status WriteRecord(const std::string& path, const std::vector<access::RefUpdate>& updates);

// The post-receive hook's side: the updates git applied, written alike into a new file beside
// the record at path.
Status WriteLanded(const std::string& path, const std::vector<access::RefUpdate>& landed);

// A record that a killed server left in its folder (PushRecord::MakeAt): the updates its hook
// accepted, and the ones git applied when its post-receive hook wrote them (none otherwise).
struct LeftRecord {
  std::vector<access::RefUpdate> accepted;
  std::optional<std::vector<access::RefUpdate>> landed;
};
Result<LeftRecord> ReadLeftRecord(const std::string& dir);

// The transport's side of one push's record: a private folder of its own in TMPDIR (or /tmp)
// that lives as long as the object.
class PushRecord {
 public:
  static Result<PushRecord> Make();
  // A record in a new folder made at path (its parent is there already), which lives as long
  // as the object: the push queue's journal, where a server killed while git moves the refs
  // leaves it for the next start. An existing file or folder there is an error.
  static Result<PushRecord> MakeAt(const std::string& path);
  // The record's folder.
  const std::string& Dir() const { return dir_; }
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
  // The updates git applied, as its post-receive hook wrote them; none when the hook wrote
  // nothing (git applied no update, or the hook did not run). An update git refused (a ref
  // another push moved first, a failed lock) is not among them; one that landed stays one even
  // when another push has moved its ref since.
  Result<RefChanges> Landed() const;

 private:
  explicit PushRecord(std::string dir) : dir_(std::move(dir)) {}
  std::string file() const;
  std::string landedFile() const;

  std::string dir_;  // Empty once moved from.
};

}  // namespace wendrix::gitrepo
