// The help pages (help.cpp): "/help" lists the built-in documents and "/help/{doc}" shows one,
// in the reader's language when a translation exists (else in another, marked as such), with
// links between documents pointing at the help routes. Uses embedded, markdown, i18n and the
// page model.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/fwd.h"

namespace wendrix::server {

class Server;

void helpIndex(Server& srv, http::ResponseWriter& w, http::Request& r);
void helpPage(Server& srv, http::ResponseWriter& w, http::Request& r);

// One document as the pages see it.
struct HelpDoc {
  std::string Slug;
  std::string Title;
  std::string Summary;
  std::string HTML;       // The rendered body; only for the open document.
  bool Fallback = false;  // Shown in another language than the reader's.
  bool On = false;        // The open document.
};

// One row of the help table: the slug of its page and the name of its document.
struct HelpEntry {
  std::string_view Slug;
  std::string_view Doc;
};
// The help table, in the order of the index and the side navigation.
std::span<const HelpEntry> helpTable();

struct HelpSource {
  std::string Text;  // Empty when the document is not available.
  bool Fallback = false;
};
// The text of the document ("runner", "CI", ...) for the reader's language.
HelpSource helpSource(std::string_view doc, std::string_view lang);
// The slug of a document name (any letter case); the name in lower case when it has none.
std::string helpSlugFor(std::string_view doc);
struct HelpMeta {
  std::string Title;
  std::string Summary;  // At most 160 characters.
};
HelpMeta helpMeta(std::string_view text);
// The Markdown as HTML, links to other documents rewritten to their help pages.
std::string renderHelp(std::string_view text);
// The available documents in table order, the one of open_slug marked.
std::vector<HelpDoc> helpList(std::string_view lang, std::string_view open_slug);

}  // namespace wendrix::server
