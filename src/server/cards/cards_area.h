// The link previews' own state (Server::area): the cache of drawn card pictures, made with the
// server, and the bound on how many cards the card picture and oEmbed endpoints build and draw
// at once. Uses card.
#pragma once

#include "base/slots.h"
#include "card/cache.h"

namespace wendrix::server {

class Server;

struct CardsArea {
  card::Cache Pictures{card::kCacheSize};  // PNG by the card's whole SVG text.
  // Anybody may ask for a card, and drawing one is costly: the endpoints build and draw one
  // per slot and wait their turn for one.
  base::Slots Drawing{card::MaxAtOnce()};
};
CardsArea& cardsArea(Server& srv);

}  // namespace wendrix::server
