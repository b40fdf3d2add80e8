// Markdown that people write in a repository's issues and merge requests (markdown_preview.cpp):
// the live preview of the write/preview boxes, POST /{owner}/{repo}/-/markdown, and the task
// options under which the issue and merge-request pages render their texts, so each task box
// becomes a form posting to the repository's "/-/tasks". Uses the repository guard, i18n and
// markdown.
#pragma once

#include <string_view>

#include "http/fwd.h"
#include "markdown/markdown.h"

namespace wendrix::store {
struct Repo;
}

namespace wendrix::server {

class Server;

// The biggest part of a preview's "body" that is rendered, in bytes.
inline constexpr std::size_t kPreviewLimit = 20000;

// POST /{owner}/{repo}/-/markdown: the field "body" rendered for a signed-in reader, as
// "text/html"; 403 "err.forbidden" for a viewer the guard saw as nobody.
void previewMarkdown(Server& srv, http::ResponseWriter& w, http::Request& r);

// The task options of a page's text: boxes post kind and id to the repository's "/-/tasks";
// they are forms only when the page says the viewer may toggle and there is a form token (an
// anonymous viewer has none).
markdown::TaskOptions taskOpt(const http::Request& r, std::string_view csrf, std::string_view kind,
                              std::string_view id, bool editable, const store::Repo& repo);

}  // namespace wendrix::server
