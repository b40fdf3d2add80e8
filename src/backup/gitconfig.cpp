#include "backup/gitconfig.h"

#include "base/strings.h"

namespace wendrix::backup {

namespace {

bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Whether the value on this line goes on on the next one: a backslash right before the line's
// end that is not inside a comment.
bool continues(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\') {
      if (i + 1 == line.size()) return true;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if ((c == ';' || c == '#') && !quoted) {
      return false;
    }
  }
  return false;
}

struct Section {
  std::string name;  // Lower case.
  bool sub = false;  // Has a subsection ("[includeIf \"gitdir:x\"]", "[core.x]").
};

bool dropped(const Section& s, std::string_view key) {
  std::string k = base::ToLower(key);
  if (s.name == "core" && !s.sub) return k == "hookspath" || k == "fsmonitor";
  if (s.name == "include" && !s.sub) return k == "path";
  if (s.name == "includeif") return k == "path";
  return false;
}

// The key at the start of text (after blanks), "" when the text holds no variable.
std::string_view keyOf(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  std::size_t start = i;
  while (i < text.size() && isKeyChar(text[i])) ++i;
  if (i == start) return "";
  std::size_t end = i;
  while (i < text.size() && isBlank(text[i])) ++i;
  if (i < text.size() && text[i] != '=' && text[i] != '\n' && text[i] != '\r' && text[i] != ';' &&
      text[i] != '#')
    return "";
  return text.substr(start, end - start);
}

}  // namespace

std::string FilterGitConfig(std::string_view text) {
  std::string out;
  Section section;
  bool skipping = false;  // Inside the continued value of a dropped variable.
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl + 1);
    text.remove_prefix(line.size());
    if (skipping) {
      skipping = continues(line);
      continue;
    }
    std::size_t i = 0;
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i < line.size() && line[i] == '[') {
      // A section header; a variable may follow it on the same line.
      std::size_t j = i + 1;
      std::size_t name_start = j;
      while (j < line.size() && (isKeyChar(line[j]))) ++j;
      section.name = base::ToLower(line.substr(name_start, j - name_start));
      section.sub = j < line.size() && line[j] != ']';
      bool quoted = false;
      for (; j < line.size(); ++j) {
        if (line[j] == '\\' && quoted) {
          ++j;
        } else if (line[j] == '"') {
          quoted = !quoted;
        } else if (line[j] == ']' && !quoted) {
          break;
        }
      }
      if (j >= line.size()) {
        out.append(line);
        continue;
      }
      std::string_view rest = line.substr(j + 1);
      std::string_view key = keyOf(rest);
      if (!key.empty() && dropped(section, key)) {
        out.append(line.substr(0, j + 1));
        out += '\n';
        skipping = continues(rest);
        continue;
      }
      out.append(line);
      continue;
    }
    std::string_view key = keyOf(line);
    if (!key.empty() && dropped(section, key)) {
      skipping = continues(line);
      continue;
    }
    out.append(line);
  }
  return out;
}

}  // namespace wendrix::backup
