// Link previews: the card record, the short texts cards are made of (Markdown excerpts, clipped
// lines, source snippets) and the layout that turns a card into a fixed one-line 1200 by 630
// SVG document. The same card always gives the same document, byte for byte, so the drawn
// picture can be cached under the document's text (card/raster.h, card/cache.h). Uses base and
// RE2.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wendrix::card {

// What a card says; the texts are UTF-8. URL, Image and OEmbed are not drawn: they feed the
// page's preview tags and the oEmbed answer.
struct Meta {
  std::string Title;        // At most two lines of it reach the picture.
  std::string Description;  // Body text; a file card's selected source lines, joined by "\n".
  std::string URL;          // Absolute URL of the page the card describes.
  std::string Image;        // Absolute URL of the card's PNG.
  std::string OEmbed;       // Absolute URL of the page's oEmbed document.
  std::string Theme;        // Accent colour "#rrggbb"; empty means "#1f6feb".
  std::string Kind;  // "site", "user", "group", "repository", "file", "commit", "merge_request",
                     // "issue", "pipeline", "release" or "locked"; others are laid out as "site".
  std::vector<std::string> Facts;  // Short facts for the bottom line and the text summary.
  std::string Initial;  // Its first character is the badge's letter when there is no avatar.

  // One line for text previews: the description (line feeds as " / ", white space runs as one
  // blank, clipped to kDescriptionLimit characters) and the facts, joined by " · ".
  std::string Blurb() const;
};

// Descriptions are excerpts of this many characters, and the description in a text preview is
// clipped to it.
inline constexpr int kDescriptionLimit = 180;

// A card ready for drawing.
struct Render : Meta {
  std::string Avatar;  // PNG bytes of the owner's avatar or logo; empty when there is none.
};

// The accent colour of a card without a theme.
inline constexpr std::string_view kDefaultTheme = "#1f6feb";

// The first paragraph of a Markdown text as plain text (fenced code, images, HTML tags,
// headings, link targets and emphasis characters removed), clipped to n characters; "" when
// there is no paragraph.
std::string Excerpt(std::string_view markdown, int n);

// The text when it has at most n characters (or n <= 0); otherwise its first n - 1 characters,
// trimmed, and "…". Characters are code points; a byte that is not UTF-8 counts as one and is
// written back as U+FFFD when kept.
std::string Clip(std::string_view text, int n);

// A line range of a file card: lines Start to End, both included, counted from 1.
struct LineRange {
  std::int64_t Start = 0;
  std::int64_t End = 0;
  bool OK = false;  // False: no range was given, or the selector was not one.

  bool operator==(const LineRange&) const = default;
};

// Reads a line selector: "12", "L12", "l12-20", "#L12-20". A range of more than 12 lines is
// cut to 12; line 0, an end before the start or anything else gives a range that is not OK.
LineRange ParseLines(std::string_view selector);

// The lines of the range (lines 1 to 8 when the range is not OK) that the source has, joined
// by line feeds; carriage-return line-feed pairs count as line feeds.
std::string Snippet(std::string_view source, const LineRange& range);

// The card's SVG document: one line, no declaration, every element in fixed order.
std::string SVG(const Render& card);

// The two fixed cards, with the page, picture and oEmbed URLs they are to carry: the site card
// (the product itself) and the locked card (a page that is not public).
Meta Site(std::string page_url, std::string image_url, std::string oembed_url);
Meta Locked(std::string page_url, std::string image_url, std::string oembed_url);

}  // namespace wendrix::card
