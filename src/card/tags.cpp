/*
 * Writes a card as HTML. metaHTML escapes the card's values with tagText and appends one tag after
 * another through metaTag, which copies what it gets unchanged; lockedPage builds the locked card
 * and wraps the same tags in a small complete page. Card values are escaped once, before they are
 * put into the output.
 */
#include "card/tags.h"

#include "base/strings.h"
#include "card/urls.h"

namespace wendrix::card {

namespace {

// The escaping of the preview tags: exactly these five characters; the page frame's template
// engine writes the same tags with its own.
std::string tagText(std::string_view text) { return base::HTMLEscape(text); }

// key is the attribute that carries the name, "name" or, for the Open Graph tags, "property".
// content must arrive escaped, since a double quotation mark in it would end the attribute early.
void metaTag(std::string& out, std::string_view key, std::string_view name,
             std::string_view content) {
  out += "<meta ";
  out += key;
  out += "=\"";
  out += name;
  out += "\" content=\"";
  out += content;
  out += "\">";
}

}  // namespace

std::string metaHTML(const Meta& card) {
  const std::string title = tagText(card.Title), blurb = tagText(card.Blurb()),
                    image = tagText(card.Image);
  std::string out;
  metaTag(out, "name", "theme-color", tagText(card.Theme));
  metaTag(out, "name", "description", blurb);
  metaTag(out, "property", "og:site_name", "Wendrix");
  metaTag(out, "property", "og:type", "website");
  metaTag(out, "property", "og:title", title);
  metaTag(out, "property", "og:description", blurb);
  metaTag(out, "property", "og:url", tagText(card.URL));
  metaTag(out, "property", "og:image", image);
  metaTag(out, "property", "og:image:type", "image/png");
  // The same size as kCanvasWidth and kCanvasHeight in raster.h, written out again here, so a
  // change of the canvas has to be made in both places.
  metaTag(out, "property", "og:image:width", "1200");
  metaTag(out, "property", "og:image:height", "630");
  metaTag(out, "name", "twitter:card", "summary_large_image");
  metaTag(out, "name", "twitter:title", title);
  metaTag(out, "name", "twitter:description", blurb);
  metaTag(out, "name", "twitter:image", image);
  out += "<link rel=\"alternate\" type=\"application/json+oembed\" href=\"";
  out += tagText(card.OEmbed);
  out += "\" title=\"Wendrix\">";
  return out;
}

std::string lockedPage(std::string_view base_url) {
  const Render card = lockedRender(base_url);
  const std::string title = tagText(card.Title);
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title>" + metaHTML(card) +
         "<link rel=\"icon\" href=\"/assets/logo.svg\" type=\"image/svg+xml\"></head><body><p>" +
         title + "</p></body></html>";
}

}  // namespace wendrix::card
