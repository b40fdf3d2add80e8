#include "gitrepo/backends.h"

#include <algorithm>
#include <thread>

namespace wendrix::gitrepo {

base::Slots& Backends(Backend service) {
  static const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  static const std::size_t uploads = std::clamp<std::size_t>(4 * cores, 8, 64);
  static const std::size_t pushes = std::clamp<std::size_t>(cores, 2, 16);
  static base::Slots upload(uploads, base::FairShare(uploads));
  static base::Slots push(pushes, base::FairShare(pushes));
  return service == Backend::kReceive ? push : upload;
}

}  // namespace wendrix::gitrepo
