/*
 * Builds the language menu as one HTML string and judges the address to return to after a choice.
 * HTML joins a toggle button, which shows the current language's flag, to a hidden form holding
 * one submit button per other offered language. The hidden inputs travel with whichever button is
 * pressed. SafeBack works on its own, keeps no state and falls back to "/".
 */
#include "langpick/langpick.h"

#include "base/strings.h"
#include "base/utf8.h"

namespace wendrix::langpick {
namespace {

constexpr std::string_view kOffered[] = {"nl", "en", "de", "fr"};

// Later shapes paint over earlier ones, so their order matters. In the "nl" flag blue fills all 20
// units, white covers the top 13.34 and red the top 6.67, which leaves three stripes of about a
// third each.
std::string_view flagShapes(std::string_view code) {
  if (code == "nl") {
    return R"(<rect width="30" height="20" fill="#21468B"/>)"
           R"(<rect width="30" height="13.34" fill="#fff"/>)"
           R"(<rect width="30" height="6.67" fill="#AE1C28"/>)";
  }
  if (code == "de") {
    return R"(<rect width="30" height="20" fill="#FFCE00"/>)"
           R"(<rect width="30" height="13.34" fill="#DD0000"/>)"
           R"(<rect width="30" height="6.67" fill="#000"/>)";
  }
  if (code == "fr") {
    return R"(<rect width="30" height="20" fill="#ED2939"/>)"
           R"(<rect width="20" height="20" fill="#fff"/>)"
           R"(<rect width="10" height="20" fill="#002395"/>)";
  }
  if (code == "en") {
    // The clip keeps the diagonal strokes' ends inside the flag. The next piece needs its own raw
    // string delimiter because its text contains a bracket followed by a quote, which would end a
    // plain one.
    return R"(<clipPath id="ukc"><rect width="30" height="20"/></clipPath>)"
           R"svg(<g clip-path="url(#ukc)">)svg"
           R"(<rect width="30" height="20" fill="#012169"/>)"
           R"(<path d="M0 0L30 20M30 0L0 20" stroke="#fff" stroke-width="4"/>)"
           R"(<path d="M0 0L30 20M30 0L0 20" stroke="#C8102E" stroke-width="1.6"/>)"
           R"(<path d="M15 0V20M0 10H30" stroke="#fff" stroke-width="6"/>)"
           R"(<path d="M15 0V20M0 10H30" stroke="#C8102E" stroke-width="3.4"/>)"
           R"(</g>)";
  }
  // Cuneiform, and any code without a flag of its own: a dark tile with the sign AN.
  return R"(<rect width="30" height="20" rx="2" fill="#142033"/>)"
         R"(<text x="15" y="14.5" font-size="12" text-anchor="middle" fill="#fff">)"
         "\xF0\x92\x80\xAD"
         R"(</text>)";
}

std::string flag(std::string_view code) {
  return std::string(
             R"(<svg class="flag" viewBox="0 0 30 20" width="24" height="16" aria-hidden="true" focusable="false">)") +
         std::string(flagShapes(code)) + "</svg>";
}

void hiddenInput(std::string& out, std::string_view name, std::string_view value) {
  out += R"(<input type="hidden" name=")" + base::HTMLEscape(name) + R"(" value=")" +
         base::HTMLEscape(value) + R"(">)";
}

// Control characters (C0, DEL, C1), Unicode white space and the byte-order mark.
bool refused(char32_t r) {
  // The second range also takes in U+00A0, the no-break space. U+FEFF is tested by itself because
  // Unicode does not class it as white space.
  return r <= 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xFEFF || base::IsUnicodeSpace(r);
}

}  // namespace

std::string HTML(const i18n::Lang& current, std::string_view action, std::string_view back,
                 std::string_view hidden_name, std::string_view hidden_value) {
  const std::string name(current.Name());
  const std::string pick = i18n::T(current, "lang.pick");
  std::string out = R"(<div class="langpick" data-langpick>)";
  out += R"(<button type="button" class="langpick-btn" aria-haspopup="true" aria-expanded="false")";
  out += R"( aria-label=")" + base::HTMLEscape(pick + ": " + name) + R"(" title=")" +
         base::HTMLEscape(name) + R"(">)";
  out += flag(current.Code());
  out += "<span class=\"langpick-caret\" aria-hidden=\"true\">\xE2\x96\xBE</span></button>";
  out += R"(<form class="langpick-menu" method="post" action=")" + base::HTMLEscape(action) +
         R"(" role="menu" aria-label=")" + base::HTMLEscape(pick) + R"(" hidden>)";
  if (!hidden_name.empty()) hiddenInput(out, hidden_name, hidden_value);
  hiddenInput(out, "back", back);
  for (std::string_view code : kOffered) {
    // A current language outside kOffered matches nothing here, so the menu then lists all four.
    if (code == current.Code()) continue;
    const std::string item = base::HTMLEscape(i18n::Lang(std::string(code)).Name());
    out += R"(<button type="submit" role="menuitem" name="lang" value=")" + std::string(code) +
           R"(" lang=")" + std::string(code) + R"(" title=")" + item + R"(" aria-label=")" + item +
           R"(">)";
    out += flag(code);
    out += "<span>" + item + "</span></button>";
  }
  out += "</form></div>";
  return out;
}

std::string SafeBack(std::string_view back) {
  if (back.size() < 1 || back[0] != '/') return "/";
  if (back.size() >= 2 && (back[1] == '/' || back[1] == '\\')) return "/";
  // Steps by whole characters, not bytes: "à" is stored as C3 A0, and its second byte taken alone
  // would fall in the refused range, while the decoded U+00E0 passes.
  for (std::size_t i = 0; i < back.size();) {
    std::size_t len = 0;
    char32_t r = base::DecodeRune(back.substr(i), &len);
    if (r == '\\' || refused(r)) return "/";
    i += len;
  }
  return std::string(back);
}

}  // namespace wendrix::langpick
