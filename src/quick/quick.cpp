// The quick-action scanner: lines, fences, and the argument rules of each command.
#include "quick/quick.h"

#include "base/strings.h"
#include "base/utf8.h"

namespace wendrix::quick {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The names of an argument list in which each name starts with the sigil: bare up to the next
// blank, or quoted with ' or " (and then trimmed). Anything else anywhere voids the whole
// list. Works on bytes: the sigil, quotes and blanks are ASCII, so no byte of another script's
// character is taken for them.
std::vector<std::string> sigils(std::string_view args, char sigil) {
  std::vector<std::string> names;
  std::size_t i = 0;
  const std::size_t n = args.size();
  while (i < n) {
    char c = args[i];
    if (blank(c)) {
      ++i;
      continue;
    }
    if (c != sigil || i + 1 == n) return {};
    char next = args[i + 1];
    if (next == '"' || next == '\'') {
      std::size_t close = args.find(next, i + 2);
      if (close == std::string_view::npos) return {};
      std::string_view name = base::TrimUnicodeSpace(args.substr(i + 2, close - (i + 2)));
      if (name.empty()) return {};
      names.emplace_back(name);
      i = close + 1;  // Another sigil may follow at once.
      continue;
    }
    if (blank(next)) return {};
    std::size_t end = i + 1;
    while (end < n && !blank(args[end])) ++end;
    names.emplace_back(args.substr(i + 1, end - (i + 1)));
    i = end;
  }
  return names;
}

bool dateForm(std::string_view s) {
  if (s.size() != 10) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

struct NamedRule {
  std::string_view prefix;  // The word and one space.
  CommandKind kind;
  char sigil;
};

constexpr NamedRule kNamedRules[] = {
    {"/label ", CommandKind::kLabel, '~'},         {"/unlabel ", CommandKind::kUnlabel, '~'},
    {"/assign ", CommandKind::kAssign, '@'},       {"/unassign ", CommandKind::kUnassign, '@'},
    {"/milestone ", CommandKind::kMilestone, '%'},
};

// One trimmed line. A line that begins with a command's word but breaks its argument rule is
// plain text.
std::optional<Command> parse(std::string_view line) {
  if (line == "/confidential") return Command{CommandKind::kConfidential, {}, ""};
  if (line.starts_with("/due ")) {
    std::string_view date = base::TrimUnicodeSpace(line.substr(5));
    if (!dateForm(date)) return std::nullopt;
    return Command{CommandKind::kDue, {}, std::string(date)};
  }
  for (const NamedRule& rule : kNamedRules) {
    if (!line.starts_with(rule.prefix)) continue;
    std::vector<std::string> names =
        sigils(base::TrimUnicodeSpace(line.substr(rule.prefix.size())), rule.sigil);
    if (names.empty()) return std::nullopt;
    if (rule.kind == CommandKind::kMilestone && names.size() != 1) return std::nullopt;
    return Command{rule.kind, std::move(names), ""};
  }
  return std::nullopt;
}

}  // namespace

std::string_view KindText(CommandKind k) {
  switch (k) {
    case CommandKind::kConfidential:
      return "confidential";
    case CommandKind::kDue:
      return "due";
    case CommandKind::kLabel:
      return "label";
    case CommandKind::kUnlabel:
      return "unlabel";
    case CommandKind::kAssign:
      return "assign";
    case CommandKind::kUnassign:
      return "unassign";
    case CommandKind::kMilestone:
      return "milestone";
  }
  return "";
}

std::vector<Piece> Scan(std::string_view text) {
  std::vector<Piece> pieces;
  bool fenced = false;
  for (std::string& line : base::Split(base::ReplaceAll(text, "\r\n", "\n"), "\n")) {
    std::string_view trimmed = base::TrimUnicodeSpace(line);
    Piece p;
    if (trimmed.starts_with("```")) {
      // Only backtick fences count; one left open runs to the end of the text.
      fenced = !fenced;
    } else if (!fenced) {
      p.Cmd = parse(trimmed);
    }
    p.Text = std::move(line);
    pieces.push_back(std::move(p));
  }
  return pieces;
}

}  // namespace wendrix::quick
