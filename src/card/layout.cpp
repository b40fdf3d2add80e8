/*
 * Writes a card as SVG text from back to front: canvas, accent stripe, white panel, badge, then
 * the texts, because later elements paint over earlier ones. SVG chooses the badge and the body
 * layout from the card's fields and appends everything through one Writer, so the order of calls
 * is the order of the document. That text is also the cache key, so any change to the markup here
 * makes stored pictures miss. Site and Locked only fill in records; they draw nothing themselves.
 */
#include <locale.h>
#include <wctype.h>

#include <string>

#include "base/base64.h"
#include "base/utf8.h"
#include "card/card.h"
#include "card/text.h"

namespace wendrix::card {

namespace {

// glibc's built-in C.UTF-8 locale carries the simple Unicode case mappings; it is used through
// the _l functions so the process locale stays as it is.
char32_t toUpper(char32_t r) {
  // Made once, on first use, and kept for the life of the process.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Without the locale only ASCII letters change: 'a' becomes 'A', while 'é' stays as it is.
  if (!loc) return (r >= 'a' && r <= 'z') ? r - 'a' + 'A' : r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

// "site" and unknown kinds share the last return, which is how an unknown kind comes to be
// labelled as the site card.
std::string_view kindLabel(std::string_view kind) {
  if (kind == "file") return "File";
  if (kind == "user") return "User";
  if (kind == "group") return "Group";
  if (kind == "issue") return "Issue";
  if (kind == "commit") return "Commit";
  if (kind == "locked") return "Private";
  if (kind == "release") return "Release";
  if (kind == "pipeline") return "Pipeline";
  if (kind == "repository") return "Repository";
  if (kind == "merge_request") return "Merge request";
  return "Wendrix";
}

// The document is written by appending to one string; attributes in the fixed order.
class Writer {
 public:
  std::string out;

  void rect(long x, long y, long w, long h, long rx, std::string_view fill) {
    out += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
           std::to_string(w) + "\" height=\"" + std::to_string(h) + "\" rx=\"" +
           std::to_string(rx) + "\" fill=\"";
    out += fill;
    out += "\"/>";
  }
  void circle(long cx, long cy, long r, std::string_view fill) {
    out += "<circle cx=\"" + std::to_string(cx) + "\" cy=\"" + std::to_string(cy) + "\" r=\"" +
           std::to_string(r) + "\" fill=\"";
    out += fill;
    out += "\"/>";
  }
  // A text element; extra holds the attributes after fill (text-anchor), already written.
  void text(long x, long y, int size, std::string_view family, std::string_view fill,
            std::string_view content, std::string_view extra = {}) {
    out += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" font-size=\"" +
           std::to_string(size) + "\" font-family=\"";
    out += family;
    out += "\" fill=\"";
    out += fill;
    out += '"';
    out += extra;
    out += '>';
    // Only the content goes through xmlText; family, fill and extra are appended unchanged, so
    // they must already be valid attribute text.
    out += xmlText(content);
    out += "</text>";
  }
};

// The badge's icon for a card without avatar and initial, drawn from the origin (x, y).
void icon(Writer& w, std::string_view kind, long x, long y, std::string_view f) {
  // The canvas background colour, used for the dots inside the white shapes.
  constexpr std::string_view kHole = "#071526";
  if (kind == "file") {
    w.rect(x + 8, y + 4, 26, 32, 3, f);
  } else if (kind == "group") {
    w.circle(x + 6, y + 16, 8, f);
    w.circle(x + 22, y + 16, 8, f);
    w.circle(x + 14, y + 30, 8, f);
  } else if (kind == "issue") {
    w.circle(x + 18, y + 18, 16, "none");
    w.circle(x + 18, y + 18, 14, f);
    w.circle(x + 18, y + 18, 5, kHole);
  } else if (kind == "locked") {
    w.circle(x + 18, y + 10, 8, "none");
    w.rect(x + 7, y + 16, 22, 16, 3, f);
    w.circle(x + 18, y + 8, 7, f);
  } else if (kind == "release") {
    w.rect(x + 6, y + 10, 28, 20, 4, f);
    w.circle(x + 16, y + 20, 4, kHole);
  } else if (kind == "pipeline") {
    w.rect(x + 4, y + 4, 8, 28, 2, f);
    w.rect(x + 16, y + 14, 8, 18, 2, f);
    w.rect(x + 28, y + 8, 8, 24, 2, f);
  } else if (kind == "merge_request") {
    w.circle(x + 6, y + 8, 8, f);
    w.circle(x + 22, y + 8, 8, f);
    w.circle(x + 14, y + 28, 8, f);
  } else {
    // Kinds without a shape of their own, such as "repository", "commit" and "user", get this
    // plain block.
    w.rect(x + 6, y + 10, 30, 22, 3, f);
  }
}

}  // namespace

// The badge letter: the first code point after leading white space, in upper case, so " ada" gives
// "A". Blank text gives an empty string. The case mapping is one code point to one, so the result
// is never longer than a single character.
std::string clipInitial(std::string_view text) {
  text = base::TrimUnicodeSpace(text);
  if (text.empty()) return {};
  std::size_t len = 0;
  char32_t r = base::DecodeRune(text, &len);
  std::string out;
  base::AppendRune(out, toUpper(r));
  return out;
}

std::string SVG(const Render& card) {
  const std::string_view accent = card.Theme.empty() ? kDefaultTheme : card.Theme;
  constexpr std::string_view kInk = "#142033";
  Writer w;
  // Base64 writes 4 characters for every 3 bytes, so a 3000-byte avatar reserves 4000 on top of
  // 2048 for the rest. This only saves regrowth; a longer document still fits.
  w.out.reserve(2048 + card.Avatar.size() * 4 / 3);
  w.out +=
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1200\" height=\"630\" "
      "viewBox=\"0 0 1200 630\">";
  w.out += "<rect width=\"1200\" height=\"630\" fill=\"#071526\"/>";
  w.out += "<rect width=\"18\" height=\"630\" fill=\"";
  w.out += accent;
  w.out += "\"/>";
  w.rect(56, 48, 1088, 534, 28, "#ffffff");
  w.circle(150, 168, 52, accent);

  // The avatar wins over the initial, and the initial over the icon. The picture's square is the
  // bounding box of the circle above: 150 - 52 = 98, 168 - 52 = 116, and 2 * 52 = 104 a side. Move
  // or resize one and the other must follow.
  if (!card.Avatar.empty()) {
    w.out += "<image href=\"data:image/png;base64,";
    w.out += base::Base64Encode(card.Avatar);
    w.out += "\" x=\"98\" y=\"116\" width=\"104\" height=\"104\"/>";
  } else if (!card.Initial.empty()) {
    w.text(150, 184, 48, "sans", "#ffffff", clipInitial(card.Initial), " text-anchor=\"middle\"");
  } else {
    icon(w, card.Kind, 128, 144, "#ffffff");
  }

  w.text(224, 150, 28, "sans", "#5c6b80", "Wendrix");
  w.text(360, 150, 28, "sans", accent, kindLabel(card.Kind));
  auto title = wrap(card.Title, 32, 2);
  for (std::size_t i = 0; i < title.size(); ++i) {
    // Baselines are 58 apart: 214 for the first line, 272 for the second.
    w.text(224, 214 + 58 * static_cast<long>(i), 48, "sans", kInk, title[i]);
  }

  // A line feed marks a file card's text as source lines, which keep their breaks and are clipped
  // one by one. A file card without one is wrapped as prose like the other kinds.
  if (card.Kind == "file" && card.Description.find('\n') != std::string::npos) {
    std::string_view rest = card.Description;
    for (long i = 0; i < 8; ++i) {
      std::size_t nl = rest.find('\n');
      // On the last line nl is npos, and substr then takes all that remains, so the line is drawn
      // before the loop stops.
      w.text(100, 340 + 34 * i, 26, "mono", kInk, Clip(rest.substr(0, nl), 62));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  } else {
    auto body = wrap(card.Description, 52, 3);
    for (std::size_t i = 0; i < body.size(); ++i) {
      w.text(100, 340 + 42 * static_cast<long>(i), 30, "sans", kInk, body[i]);
    }
  }

  std::string facts;
  for (const auto& f : card.Facts) {
    // The separator goes in only once there is text before it, so the line never starts with a
    // dot.
    if (!facts.empty()) facts += "   \u00b7   ";
    facts += f;
  }
  // Written even when there are no facts, as an empty element, so the sequence of elements stays
  // the same. The line is neither wrapped nor clipped here; facts have to be short enough to fit.
  w.text(100, 540, 26, "sans", accent, facts);
  w.out += "</svg>";
  return w.out;
}

Meta Site(std::string page_url, std::string image_url, std::string oembed_url) {
  Meta m;
  m.Title = "Wendrix";
  m.Description = "Git hosting with merge requests, issues and pipelines.";
  m.URL = std::move(page_url);
  m.Image = std::move(image_url);
  m.OEmbed = std::move(oembed_url);
  m.Theme = std::string(kDefaultTheme);
  m.Kind = "site";
  m.Initial = "W";
  return m;
}

// Apart from the three URLs, the card takes nothing from the page it stands for. Initial stays
// empty, so without an avatar SVG falls through to the "locked" icon, whereas the site card shows
// its letter.
Meta Locked(std::string page_url, std::string image_url, std::string oembed_url) {
  Meta m;
  m.Title = "Wendrix \u2013 inloggen vereist";
  m.Description = "This page is not public.";
  m.URL = std::move(page_url);
  m.Image = std::move(image_url);
  m.OEmbed = std::move(oembed_url);
  m.Theme = "#142033";
  m.Kind = "locked";
  return m;
}

}  // namespace wendrix::card
