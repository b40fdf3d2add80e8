// The card picture and oEmbed endpoints.
#include "server/cards/card_pages.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "card/card.h"
#include "card/raster.h"
#include "card/urls.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "logo/gate.h"
#include "server/cards/cards_area.h"
#include "server/cards/social.h"
#include "server/core/api.h"
#include "server/core/server.h"
#include "server/repo/logos.h"

namespace wendrix::server {

namespace {

// How long a card request waits for its turn before it is told to come back.
constexpr std::chrono::seconds kDrawWait{30};

// A scheme may not begin with a digit or punctuation, so in "1a:b" the scan stops at once and the
// colon is left for the relative-path check.
bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

std::optional<PageURL> parsePageURL(std::string_view url) {
  for (char c : url) {
    // Without the cast, a platform with signed char would see UTF-8 bytes as negative, hence below
    // 0x20, and refuse them.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  PageURL out;
  std::string_view rest = url;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = http::PathUnescape(rest.substr(hash + 1));
    if (!fragment) return std::nullopt;
    out.fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  bool scheme = false;
  // The scan ends at the first character no scheme can hold, so in "/a:b" the slash stops it and
  // the colon stays in the path. A colon in first place has no scheme before it and is refused.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == ':') {
      if (i == 0) return std::nullopt;
      scheme = true;
      rest.remove_prefix(i + 1);
      break;
    }
    if (!isSchemeChar(rest[i], i == 0)) break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    // "mailto:x" has no path to look at; a relative reference may not look like a scheme.
    if (scheme) return out;
    // Only the first segment counts: "1a:b/c" is refused, "a/b:c" passes with its path as written.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    // A host with nothing after it, as in "//h", leaves an empty path, which oembed answers with
    // 404.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Decoded only after all the cuts, so an escaped "%3F" or "%23" stays part of the path.
  auto path = http::PathUnescape(rest);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

void cardPNG(Server& s, http::ResponseWriter& w, http::Request& r) {
  const http::Values& q = r.Query();
  CardsArea& area = cardsArea(s);
  // A turn is taken before building a card and before drawing one, once.
  std::optional<base::Slots::Lease> turn;
  // Asking again while holding a turn succeeds at once. A second lease per request could leave
  // requests that each hold one slot waiting on one another.
  auto takeTurn = [&] {
    if (turn) return true;
    auto got = area.Drawing.Acquire(r.Context(), kDrawWait);
    if (got) turn.emplace(std::move(*got));
    return turn.has_value();
  };
  card::Render c;
  if (q.Get("locked") == "1") {
    c = card::lockedRender(s.Cfg.BaseURL);
  } else {
    const std::string path = q.Get("path");
    // ".." is refused anywhere in the path, so even a name like "/a..b" gets 404.
    if (path.empty() || !path.starts_with('/') || path.find("..") != std::string::npos ||
        path.find('\\') != std::string::npos) {
      return http::NotFound(w, r);
    }
    http::Values page;
    if (std::string l = q.Get("L"); !l.empty()) page.Add("L", std::move(l));
    if (std::string rev = q.Get("rev"); !rev.empty()) page.Add("rev", std::move(rev));
    // Comes before cardForPath because building the card already costs store and git reads.
    if (!takeTurn()) return answerPictureBusy(s, w, r);
    c = cardForPath(s, r.Context(), path, page.Encode(), "");
  }
  const std::string svg = card::SVG(c);
  // The whole SVG text is the key, so a card whose text changed misses here and is drawn anew,
  // with no invalidation needed.
  std::shared_ptr<const std::string> png = area.Pictures.Get(svg);
  const bool hit = png != nullptr;
  if (!hit) {
    // The first turn for a locked card, which built without one; a card built from a path already
    // has its turn.
    if (!takeTurn()) return answerPictureBusy(s, w, r);
    auto drawn = card::Raster(svg);
    // A busy rasteriser is a passing state, so it gets the same answer as a missed turn and not
    // the 500 below.
    if (!drawn && drawn.error().Is(logo::ErrBusy)) return answerPictureBusy(s, w, r);
    if (!drawn) {
      if (s.Log) s.Log->Error("card", {base::ErrAttr(drawn.error())});
      return http::WriteError(w, "card", 500);
    }
    // The response takes its copy before the bytes are moved into the cache; the other order would
    // send an empty picture.
    png = std::make_shared<const std::string>(*drawn);
    area.Pictures.Put(svg, std::move(*drawn));
  }
  // Released before the write, so a client that reads slowly does not keep a slot from others.
  turn.reset();
  http::Headers& h = w.Header();
  h.Set("Content-Type", "image/png");
  h.Set("Cache-Control", "public, max-age=300");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Card-Cache", hit ? "hit" : "miss");
  h.Set("Content-Length", std::to_string(png->size()));
  w.WriteHeader(200);
  (void)w.Write(*png);
}

void oembed(Server& s, http::ResponseWriter& w, http::Request& r) {
  const http::Values& q = r.Query();
  card::Render c;
  if (q.Get("locked") == "1") {
    c = card::lockedRender(s.Cfg.BaseURL);
  } else {
    auto page = parsePageURL(q.Get("url"));
    if (!page || page->path.empty()) return http::NotFound(w, r);
    // The lease lives to the end of this block: it covers building the card, not writing the JSON.
    // The locked card needs none.
    auto turn = cardsArea(s).Drawing.Acquire(r.Context(), kDrawWait);
    if (!turn) return answerPictureBusy(s, w, r);
    c = cardForPath(s, r.Context(), page->path, page->raw_query, page->fragment);
  }
  // Sorted keys: a plain JSON object.
  nlohmann::json doc = {
      {"description", c.Blurb()},
      {"provider_name", "Wendrix"},
      {"provider_url", card::absURL(s.Cfg.BaseURL, "/")},
      {"thumbnail_height", card::kCanvasHeight},
      {"thumbnail_url", c.Image},
      {"thumbnail_width", card::kCanvasWidth},
      {"title", c.Title},
      {"type", "link"},
      {"version", "1.0"},
  };
  writeJSON(w, 200, doc);
}

}  // namespace wendrix::server
