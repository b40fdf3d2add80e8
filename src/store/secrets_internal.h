// Statement helpers of the secrets family that other families run inside their own
// transactions. Not for other modules.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/kinds.h"
#include "store/store.h"

namespace wendrix::store::detail {

// CopySecret on a connection the caller holds.
Status copySecret(Conn& c, const base::Context& ctx, ScopeKind from_kind, std::int64_t from_id,
                  std::string_view name, ScopeKind to_kind, std::int64_t to_id);

}  // namespace wendrix::store::detail
