/*
 * Looks up the link previews' state, which the server itself holds.
 */
#include "server/cards/cards_area.h"

#include "server/core/server.h"

namespace wendrix::server {

CardsArea& cardsArea(Server& srv) { return srv.area<CardsArea>(); }

}  // namespace wendrix::server
