#include "runnercfg/tip.h"

namespace wendrix::runnercfg {
namespace {

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string Tip(const i18n::Lang& lang, std::string_view key) {
  std::string id = "tip-";
  for (char c : key) id += (c == '.' || c == '_') ? '-' : c;
  id = escape(id);
  const std::string label = escape(i18n::T(lang, "tip.info"));
  return R"(<span class="tip"><button type="button" class="tip-btn" aria-label=")" + label +
         R"(" title=")" + label + R"(" aria-describedby=")" + id +
         R"(" aria-expanded="false">i</button><span class="tip-text" role="tooltip" id=")" + id +
         R"(">)" + escape(i18n::T(lang, key)) + "</span></span>";
}

}  // namespace wendrix::runnercfg
