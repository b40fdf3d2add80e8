// The link previews' own state (Server::area): the cache of drawn card pictures, made with the
// server, what git said behind the cards, and the bound on how many cards the card picture and
// oEmbed endpoints build and draw at once. Uses card.
#pragma once

#include <cstddef>

#include "base/slots.h"
#include "card/cache.h"
#include "server/cards/held_facts.h"

namespace wendrix::server {

class Server;

struct CardsArea {
  card::Cache Pictures{card::kCacheSize};  // PNG by the card's whole SVG text.
  // The git facts of the cards by repository and its git's generation: a card asked again is
  // built from the store and these, and its picture found by its SVG text, with no git run.
  static constexpr std::size_t kFactsBytes = std::size_t{16} << 20;
  HeldFacts Facts{kFactsBytes};
  // Anybody may ask for a card, and drawing one is costly: the endpoints build and draw one
  // per slot and wait their turn for one.
  base::Slots Drawing{card::MaxAtOnce()};
};
CardsArea& cardsArea(Server& srv);

}  // namespace wendrix::server
