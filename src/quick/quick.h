// Quick actions, the text side: Scan cuts an issue description or comment into lines and
// recognises the lines that are quick actions ("/label ~bug", "/assign @ann", "/due
// 2027-01-05", ...), with their parsed arguments. Lines inside a backtick fence are never
// commands. Nothing here knows the store or rights: applying the commands, dropping their
// lines and resolving names belong to the fold (issueops). Uses base.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendrix::quick {

enum class CommandKind { kConfidential, kDue, kLabel, kUnlabel, kAssign, kUnassign, kMilestone };

// "confidential", "due", "label", "unlabel", "assign", "unassign" or "milestone".
std::string_view KindText(CommandKind k);

// One recognised quick action.
struct Command {
  CommandKind Kind = CommandKind::kConfidential;
  // The arguments without their sigil, as written, repeats kept: label names, user names, or
  // exactly one milestone title; empty for "confidential" and "due".
  std::vector<std::string> Names;
  std::string Due;  // "due" only: YYYY-MM-DD as written (its form only, not checked as a date).

  bool operator==(const Command&) const = default;
};

// One line of a scanned text.
struct Piece {
  std::string Text;            // The line as it stood, without its line break, untrimmed.
  std::optional<Command> Cmd;  // Absent for every line that is no quick action.
};

// The pieces of the text in line order, one per line: a carriage return + line feed counts as
// one line break, a text ending in a line break gives a last empty line, and the empty text one
// empty line. Joining the Text fields with line feeds gives back the text with its line
// breaks normalised.
std::vector<Piece> Scan(std::string_view text);

}  // namespace wendrix::quick
