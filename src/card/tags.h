// Link previews in HTML: the preview tags of a card for a page head, and the whole page a
// link-preview crawler gets for a page it may not see (the locked card, naming nothing of the
// page). Uses card.h and urls.h.
#pragma once

#include <string>
#include <string_view>

#include "card/card.h"

namespace wendrix::card {

// The 16 preview tags of the card (theme colour, description, Open Graph, summary card and the
// oEmbed link), one after another with nothing between them. Values from the card have "&",
// "'", "<", ">" and the double quotation mark replaced by entities; nothing else changes.
std::string metaHTML(const Meta& card);

// The locked page, one line of HTML: its title and paragraph are the locked card's title, its
// head carries the locked card's preview tags, built from the configured base URL.
std::string lockedPage(std::string_view base_url);

}  // namespace wendrix::card
