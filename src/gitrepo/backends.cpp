#include "gitrepo/backends.h"

#include <algorithm>
#include <thread>

namespace wendrix::gitrepo {

base::Slots& Backends(Backend service) {
  static const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  static const std::size_t uploads = std::clamp<std::size_t>(4 * cores, 8, 64);
  static const std::size_t pushes = std::clamp<std::size_t>(cores, 2, 16);
  // Clients that have sent nothing their git waits for hold half of either at most, over all
  // networks together: the other half stays for those that talk.
  static base::Slots upload(uploads, base::FairShare(uploads), std::chrono::seconds(5),
                            std::chrono::seconds(1), uploads / 2);
  static base::Slots push(pushes, base::FairShare(pushes), std::chrono::seconds(5),
                          std::chrono::seconds(1), pushes / 2);
  return service == Backend::kReceive ? push : upload;
}

}  // namespace wendrix::gitrepo
