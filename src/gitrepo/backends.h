// The git backends that serve clients' fetches and pushes, over HTTP and SSH alike: one pool per
// service, shared out by client network and bounded per signed-in user, in which a holder whose
// input falls behind may lose its backend to a waiter. Uses base.
#pragma once

#include "base/slots.h"

namespace wendrix::gitrepo {

enum class Backend { kUpload, kReceive };

// The pool of one service. Fetches mostly wait on the network and on their client, so several
// per core; a push's index-pack already uses every core. One client network holds at most a
// quarter of either, fewer while more networks want one; holders whose clients have sent
// nothing for a few seconds hold at most half of either, over all networks.
base::Slots& Backends(Backend service);

}  // namespace wendrix::gitrepo
