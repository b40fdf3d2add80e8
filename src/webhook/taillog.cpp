// The job-log tail that pipeline payloads carry.
#include "ci/vars.h"
#include "webhook/event.h"

namespace wendrix::webhook {

namespace {

constexpr std::size_t kTailLines = 200;
constexpr std::size_t kTailBytes = 65536;

}  // namespace

std::string cutUTF8Tail(std::string_view text, std::size_t limit) {
  if (text.size() > limit) text.remove_prefix(text.size() - limit);
  while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80)
    text.remove_prefix(1);
  return std::string(text);
}

Tail TailLog(std::string_view log, const std::vector<std::string>& secrets) {
  std::string masked = ci::Mask(log, secrets);
  if (masked.empty()) return {};
  Tail t;
  // The pieces between line feeds, counted from the end: a final line feed leaves an empty
  // last piece, which counts as a line.
  std::size_t begin = 0;
  std::size_t pieces = 1;
  for (std::size_t i = masked.size(); i-- > 0;) {
    if (masked[i] != '\n') continue;
    if (pieces == kTailLines) {
      t.Truncated = true;
      begin = i + 1;
      break;
    }
    ++pieces;
  }
  std::string_view kept = std::string_view(masked).substr(begin);
  if (kept.size() > kTailBytes) {
    t.Text = cutUTF8Tail(kept, kTailBytes);
    t.Truncated = true;
  } else {
    t.Text = std::string(kept);
  }
  return t;
}

}  // namespace wendrix::webhook
