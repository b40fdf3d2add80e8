/*
 * Builds an info tip's HTML as one string, deriving from the message key both the tooltip's text
 * and the id that links button and tooltip.
 */
#include "runnercfg/tip.h"

#include "base/strings.h"

namespace wendrix::runnercfg {

std::string Tip(const i18n::Lang& lang, std::string_view key) {
  std::string id = "tip-";
  // "rui.err.pull" becomes "tip-rui-err-pull"; other characters pass unchanged, hence the escaping
  // next.
  for (char c : key) id += (c == '.' || c == '_') ? '-' : c;
  id = base::HTMLEscape(id);
  const std::string label = base::HTMLEscape(i18n::T(lang, "tip.info"));
  return R"(<span class="tip"><span class="tip-i" role="button" tabindex="0" )"
         R"(aria-expanded="false" aria-label=")" +
         label + R"(" aria-describedby=")" + id +
         R"(">i</span><span class="tip-b" role="tooltip" id=")" + id + R"(">)" +
         base::HTMLEscape(i18n::T(lang, key)) + "</span></span>";
}

}  // namespace wendrix::runnercfg
