// Masking secret values in log text.
#include "ci/parse.h"
#include "ci/vars.h"

namespace wendrix::ci {
namespace {

constexpr std::string_view kMasked = "[MASKED]";
constexpr std::size_t kMinMasked = 8;  // Shorter values are too likely to occur by chance.

void replaceAll(std::string& text, const std::string& value) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, from)) {
    out.append(text, from, at - from);
    out += kMasked;
    from = at + value.size();
  }
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

}  // namespace

std::string Mask(std::string_view text, const std::vector<std::string>& values) {
  std::string result(text);
  if (text.empty() || values.empty()) return result;

  // A log is written one line at a time, so a value of several lines never stands whole in a
  // line of it: its lines (without a carriage return at their end) are masked as well.
  std::vector<std::string> list = values;
  for (const std::string& v : values) {
    if (v.find('\n') == std::string::npos) continue;
    for (std::size_t start = 0; start <= v.size();) {
      std::size_t nl = v.find('\n', start);
      std::size_t end = nl == std::string::npos ? v.size() : nl;
      std::string line = v.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      list.push_back(std::move(line));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }

  // Longest first, so a value that contains another is masked whole.
  for (std::size_t i = 0; i < list.size(); ++i)
    for (std::size_t j = i + 1; j < list.size(); ++j)
      if (list[j].size() > list[i].size()) std::swap(list[i], list[j]);

  for (const std::string& v : list)
    if (v.size() >= kMinMasked && !isBlank(v)) replaceAll(result, v);
  return result;
}

}  // namespace wendrix::ci
