// Task-list toggles (tasks.cpp): POST /{owner}/{repo}/-/tasks flips one task box of an issue's
// description ("issue"), an issue comment ("issue-note"), a merge request's description ("mr")
// or a merge-request comment ("mr-note"), each with its own rights, and answers 303 back to the
// page. A toggle stores its text only while the stored text is still the one it read, and reads
// again once when it is not, so two toggles of one text at the same moment both land. Only a
// toggle of an issue's description raises an event ("updated"). Uses the store's issue,
// merge-request and note families, markdown's SetTask and the issue event.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/fwd.h"

namespace wendrix::server {

class Server;

void toggleTask(Server& srv, http::ResponseWriter& w, http::Request& r);

// The text with task `index` (from 0, as rendered) set or cleared, CRLF line ends made LF;
// "err.task" when the text has no such task.
Result<std::string> applyToggle(std::string_view text, std::int64_t index, bool checked);

}  // namespace wendrix::server
