// The English text of a finding.
#include "ci/ci.h"
#include "i18n/i18n.h"

namespace wendrix::ci {

std::string Issue::Error() const { return i18n::T(i18n::Lang("en"), Key, Args); }

}  // namespace wendrix::ci
