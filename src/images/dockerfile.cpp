#include "base/strings.h"
#include "images/images.h"

namespace wendrix::images {

namespace {

constexpr std::string_view kRuntimeComment = "# runtime:";

// The words after the first occurrence of the command, up to the next "&&".
void appendAfter(std::string_view line, std::string_view command, std::vector<std::string>* out) {
  std::size_t at = line.find(command);
  if (at == std::string_view::npos) return;
  std::string_view rest = line.substr(at + command.size());
  if (std::size_t end = rest.find("&&"); end != std::string_view::npos) rest = rest.substr(0, end);
  for (auto& word : packageTokens(rest)) out->push_back(std::move(word));
}

}  // namespace

std::vector<std::string> packageTokens(std::string_view text) {
  std::vector<std::string> out;
  for (auto& word : base::Fields(text))
    if (word.front() != '-') out.push_back(std::move(word));
  return out;
}

std::vector<std::string> packages(std::string_view line) {
  std::vector<std::string> out;
  appendAfter(line, "apk add", &out);
  appendAfter(line, "apt-get install", &out);
  return out;
}

// Lines are taken one by one: a line ending in a backslash is not joined with the next, so
// only the packages named on the RUN line itself count.
Result<DockerfileInfo> ParseDockerfile(std::string_view content) {
  DockerfileInfo info;
  std::string runtime;
  bool seenFrom = false;
  for (const auto& raw : base::Split(content, "\n")) {
    std::string_view line = base::TrimView(raw);
    if (line.empty()) continue;
    if (line.front() == '#') {
      if (line.size() >= kRuntimeComment.size() && line.starts_with(kRuntimeComment))
        runtime = base::Trim(line.substr(kRuntimeComment.size()));
      continue;
    }
    if (!seenFrom) {
      auto fields = base::Fields(line);
      if (fields.size() < 2 || !base::EqualFold(fields[0], "FROM"))
        return Fail(Error("dockerfile moet met FROM beginnen"));
      info.From = fields[1];
      seenFrom = true;
      continue;
    }
    for (auto& tool : packages(line)) info.Tools.push_back(std::move(tool));
  }
  if (!seenFrom) return Fail(Error("dockerfile mist FROM"));
  info.Runtime = runtime.empty() ? info.From : runtime;
  return info;
}

std::string rewriteFrom(std::string_view content, std::string_view from) {
  auto lines = base::Split(content, "\n");
  for (auto& line : lines) {
    std::string_view t = base::TrimView(line);
    if (t.empty() || t.front() == '#') continue;
    std::string upper = base::ToUpper(t);
    if (upper.size() > 4 && upper.starts_with("FROM ")) line = "FROM " + std::string(from);
    break;  // Only the first instruction is ever looked at.
  }
  return base::Join(lines, "\n");
}

}  // namespace wendrix::images
