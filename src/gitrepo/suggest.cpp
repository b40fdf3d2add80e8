// Review suggestions on file texts.
#include "gitrepo/suggest.h"

#include <algorithm>

#include "base/strings.h"

namespace wendrix::gitrepo {

namespace {

Error conflict(const SuggestionEdit& e) {
  return Error::Localised("err.sugConflict", {e.Path, e.Start, e.End});
}

// The changed text of one file, or an error.
Result<std::string> applyToFile(const std::string& path, const std::string& text,
                                std::vector<SuggestionEdit> edits) {
  // Once sorted by start, checking neighbours is enough: a range that reaches a later one also
  // reaches the one right after it.
  std::stable_sort(edits.begin(), edits.end(),
                   [](const auto& a, const auto& b) { return a.Start < b.Start; });
  for (std::size_t i = 1; i < edits.size(); ++i) {
    // Ranges that share a line overlap; ranges that only adjoin do not.
    if (edits[i - 1].End >= edits[i].Start) return Fail(Error::Localised("err.sugOverlap", {path}));
  }
  std::vector<std::string> lines = SplitLines(text);
  const bool final_newline = text.empty() || text.back() == '\n';
  // From the bottom up, so the line numbers of the edits above stay valid.
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
    const SuggestionEdit& e = *it;
    // This must come before the iterator arithmetic below, which would otherwise leave the vector.
    if (e.Start <= 0 || e.End < e.Start || e.End > static_cast<std::int64_t>(lines.size()))
      return Fail(conflict(e));
    // The 1-based inclusive range becomes a half-open one: Start 3 and End 4 give offsets 2 up to,
    // not including, 4.
    auto first = lines.begin() + (e.Start - 1);
    auto last = lines.begin() + e.End;
    // Edits already applied lie below this range, so these are still the file's original lines.
    if (base::Join(std::vector<std::string>(first, last), "\n") != e.Base) return Fail(conflict(e));
    std::vector<std::string> repl;
    if (!e.Replacement.empty()) repl = base::Split(e.Replacement, "\n");
    // Erasing invalidates both iterators; the returned one marks where the new lines go, even at
    // the end.
    first = lines.erase(first, last);
    lines.insert(first, repl.begin(), repl.end());
  }
  std::string out = base::Join(lines, "\n");
  // A file whose lines are all deleted becomes the empty text, not a lone newline.
  if (!lines.empty() && final_newline) out += '\n';
  return out;
}

}  // namespace

std::optional<std::string> ParseSuggestion(std::string_view body) {
  const std::string text = base::ReplaceAll(body, "\r\n", "\n");
  auto open = text.find("```suggestion");
  if (open == std::string::npos) return std::nullopt;
  auto nl = text.find('\n', open);
  if (nl == std::string::npos) return std::nullopt;
  // Searching from nl + 1 lets an empty block match, with the closing fence directly on the next
  // line.
  auto close = text.find("```", nl + 1);
  if (close == std::string::npos) return std::nullopt;
  std::string_view inner = std::string_view(text).substr(nl + 1, close - nl - 1);
  // The newline before the closing fence ends the last line, so "a\nb\n" gives "a\nb", the form
  // Replacement takes.
  if (inner.ends_with('\n')) inner.remove_suffix(1);
  return std::string(inner);
}

std::vector<std::string> SplitLines(std::string_view text) {
  if (text.empty()) return {};
  // Only one newline goes: "a\n\n" still gives "a" and an empty line.
  if (text.ends_with('\n')) text.remove_suffix(1);
  return base::Split(text, "\n");
}

Result<std::map<std::string, std::string>> ApplySuggestions(
    const std::map<std::string, std::string>& files, const std::vector<SuggestionEdit>& edits) {
  std::map<std::string, std::vector<SuggestionEdit>> by_file;
  for (const auto& e : edits) by_file[e.Path].push_back(e);
  std::map<std::string, std::string> changed;
  for (auto& [path, list] : by_file) {
    auto it = files.find(path);
    if (it == files.end()) return Fail(Error::Localised("err.sugFile"));
    // The first failure, in path order, discards the results of files already done, so the caller
    // gets all changes or none.
    auto text = TRY(applyToFile(path, it->second, std::move(list)));
    if (text != it->second) changed.emplace(path, std::move(text));
  }
  // An empty list of edits ends here too.
  if (changed.empty()) return Fail(Error::Localised("err.sugSame"));
  return changed;
}

}  // namespace wendrix::gitrepo
