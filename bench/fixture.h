// What every bench fixture program does first: a state folder with a fresh instance key and
// its store opened.
#pragma once

#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "store/store.h"

namespace wendrix::bench {

// Makes the state folder (0750), writes a new instance key into it and opens its store.
inline Result<std::unique_ptr<store::Store>> NewState(const std::string& state) {
  TRY(base::MakeDirs(state, 0750));
  std::string key = TRY(base::RandomBytes(32));
  TRY(base::WriteFileExclusive(state + "/secret.key", key, 0600));
  return store::Store::Open(state + "/wendrix.db", key);
}

}  // namespace wendrix::bench
