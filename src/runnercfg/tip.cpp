#include "runnercfg/tip.h"

#include "base/strings.h"

namespace wendrix::runnercfg {

std::string Tip(const i18n::Lang& lang, std::string_view key) {
  std::string id = "tip-";
  for (char c : key) id += (c == '.' || c == '_') ? '-' : c;
  id = base::HTMLEscape(id);
  const std::string label = base::HTMLEscape(i18n::T(lang, "tip.info"));
  return R"(<span class="tip"><button type="button" class="tip-btn" aria-label=")" + label +
         R"(" title=")" + label + R"(" aria-describedby=")" + id +
         R"(" aria-expanded="false">i</button><span class="tip-text" role="tooltip" id=")" + id +
         R"(">)" + base::HTMLEscape(i18n::T(lang, key)) + "</span></span>";
}

}  // namespace wendrix::runnercfg
