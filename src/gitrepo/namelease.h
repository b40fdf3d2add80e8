// A branch and a tag never share a name, also when two changes meet: a writer that makes a
// branch, or makes or moves a tag, checks the names and makes its change with no other such
// writer of that name in between. Each repository has a gate (a locked file, held while a writer
// checks the names and, for the server's own writes, while it makes its change) and leases:
// the pre-receive hook of a push takes the gate, checks, and leaves a lease on the names the
// push makes, held by the receive-pack that runs the hook until its post-receive hook returns
// it or the receive-pack ends; other writers of those names wait for the lease before they
// check. git itself applies a push's updates after the hook, so the hook cannot hold a lock
// until then. Uses base.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::gitrepo {

// The repository's folder of the gate and the leases.
inline constexpr std::string_view kNamesFolder = "wendrix-names";

// How long a writer waits for another's lease or for the gate before it gives up.
inline constexpr std::chrono::seconds kNameWait{30};

// A process as a lease knows it: its id and its start time (in clock ticks after boot), so a
// later process that gets the same id is another.
struct LeaseHolder {
  pid_t pid = 0;
  std::uint64_t start = 0;
  bool operator==(const LeaseHolder&) const = default;
};
// The process of that id as it runs now; none when there is none or it has ended (a zombie).
std::optional<LeaseHolder> HolderOf(pid_t pid);

// The repository's gate, held from Take to the end of the object.
class NameGate {
 public:
  // Takes the gate of the repository in dir once no living process leases any of names (the
  // short names of the branches and tags the writer makes); leases of processes that ended go
  // on the way. Waits at most wait, then fails with "err.refsBusy" and the first name still
  // leased; the context's end ends the wait with its error.
  static Result<NameGate> Take(const base::Context& ctx, const std::string& dir,
                               const std::vector<std::string>& names,
                               std::chrono::milliseconds wait = kNameWait);
  NameGate(NameGate&& other) noexcept;
  NameGate& operator=(NameGate&& other) noexcept;
  NameGate(const NameGate&) = delete;
  NameGate& operator=(const NameGate&) = delete;
  ~NameGate();

  // Leaves a lease on names for holder, which lasts until ReturnLease or the holder's end.
  Status Lease(const LeaseHolder& holder, const std::vector<std::string>& names);

 private:
  NameGate(int fd, std::string folder) : fd_(fd), folder_(std::move(folder)) {}
  int fd_ = -1;  // The locked gate file; -1 once moved from.
  std::string folder_;
};

// Ends holder's lease in the repository in dir; nothing when it holds none.
Status ReturnLease(const std::string& dir, const LeaseHolder& holder);

// Removes every lease of the repository in dir: for start-up, before any push runs. How many.
std::size_t RemoveLeases(const std::string& dir);

}  // namespace wendrix::gitrepo
