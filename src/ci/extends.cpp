// Templates (`extends`), inheritance from the default section and the final checks of a parsed
// file.
#include "ci/parse.h"

namespace wendrix::ci {

// FIXME: Templates and inheritance from the default are not resolved yet: drafts keep exactly
// what their own keys wrote.
void applyExtends(std::vector<draft>&, const draft&, Issues&) {}

// FIXME: The final checks (stages, names, images, scripts, paths, needs and their cycles) and
// the completion of stage list, images and when are not built yet.
void validate(Pipeline&, Issues&) {}

}  // namespace wendrix::ci
