// The one rule for "Retry-After" on an answer refused because a large git read found no place
// at the gate (gitrepo::ErrGitBusy): pages, plain answers and JSON answers all carry it. Uses
// base and http.
#pragma once

#include "base/error.h"
#include "http/fwd.h"

namespace wendrix::server {

// Sets "Retry-After" for a refusal at the gate of large git reads; nothing for any other error.
void retryAfterBusy(http::ResponseWriter& w, const Error& err);

}  // namespace wendrix::server
