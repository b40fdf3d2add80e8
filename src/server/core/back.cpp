#include "server/core/back.h"

#include "langpick/langpick.h"

namespace wendrix::server {

std::string localBack(std::string_view back, std::string_view fallback) {
  // SafeBack answers "/" for anything it refuses; a posted "/" itself is fine.
  std::string safe = langpick::SafeBack(back);
  if (safe == "/" && back != "/") return std::string(fallback);
  // Another site's address anywhere, a query's included, is taken for a way off the site.
  if (safe.find("://") != std::string::npos) return std::string(fallback);
  return safe;
}

}  // namespace wendrix::server
