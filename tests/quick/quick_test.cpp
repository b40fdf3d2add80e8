// The quick-action scanner: one line at a time against the argument rules, and whole texts for
// fences, line breaks and the pieces' untouched text.
#include "quick/quick.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wendrix::quick {
namespace {

using ::testing::ElementsAre;

// "kind: name|name" or "kind: date" for a command, "-" for none.
std::string Describe(const std::optional<Command>& c) {
  // "-" cannot be mistaken for a command, because the description of a command always contains a
  // colon.
  if (!c) return "-";
  std::string out(KindText(c->Kind));
  out += ":";
  // A due command is described by its date alone; its names, if it had any, would not show up in
  // the result.
  if (c->Kind == CommandKind::kDue) return out + " " + c->Due;
  // A blank goes before the first name and a bar before the others, so a and b give "label: a|b".
  // Without names only "confidential:" remains.
  for (std::size_t i = 0; i < c->Names.size(); ++i) out += (i ? "|" : " ") + c->Names[i];
  return out;
}

TEST(Scan, Lines) {
  struct Case {
    std::string_view line, want;
  };
  // An unquoted name runs to the next blank, so "~a~b" is the single name "a~b", while a quoted
  // one ends at its quote and "~'a'~b" gives two. One bad argument voids the whole line, as in "~a
  // b". Dates are checked for shape only: 2027-13-45 is accepted here.
  const Case kCases[] = {
      {"/label ~urgent ~'needs review'", "label: urgent|needs review"},
      {"/label ~urgent ~\"needs review\"", "label: urgent|needs review"},
      {"/label ~urgent,~ui", "label: urgent,~ui"},
      {"/label ~a~b", "label: a~b"},
      {"/label ~'a'~b", "label: a|b"},
      {"/label ~\"it's\"", "label: it's"},
      {"/label ~' padded '", "label: padded"},
      {"/label ~urgent ~urgent", "label: urgent|urgent"},
      {"/label   ~a\t~b  ", "label: a|b"},
      {"/label ~Überfällig", "label: Überfällig"},
      {"/label urgent", "-"},
      {"/label ~", "-"},
      {"/label ~ urgent", "-"},
      {"/label ~'open", "-"},
      {"/label ~' '", "-"},
      {"/label ~a b", "-"},
      {"/label", "-"},
      {"/label\t~a", "-"},
      {"/labels ~a", "-"},
      {"/unlabel ~a ~b", "unlabel: a|b"},
      {"/assign @alice @bob", "assign: alice|bob"},
      {"/assign @alice bob", "-"},
      {"/assign ~alice", "-"},
      {"/unassign @ALICE", "unassign: ALICE"},
      {"/milestone %'Release 2'", "milestone: Release 2"},
      {"/milestone %v1.0", "milestone: v1.0"},
      {"/milestone %a %b", "-"},
      {"/milestone %", "-"},
      {"/due 2027-13-45", "due: 2027-13-45"},
      {"/due   2027-01-05  ", "due: 2027-01-05"},
      {"/due 2027-1-05", "-"},
      {"/due 2027-01-05x", "-"},
      {"/due 2027/01/05", "-"},
      {"/due2027-01-05", "-"},
      {"/due", "-"},
      {"/confidential", "confidential:"},
      {"  /confidential  ", "confidential:"},
      {"/Confidential", "-"},
      {"/confidential now", "-"},
      {"please /confidential", "-"},
      {"", "-"},
  };
  for (const auto& c : kCases) {
    auto pieces = Scan(c.line);
    // This must stop the test on failure, since the next lines read the first piece.
    ASSERT_EQ(pieces.size(), 1u) << c.line;
    EXPECT_EQ(Describe(pieces[0].Cmd), c.want) << c.line;
    // The text keeps its outer blanks even where the command was recognised without them, as in "
    // /confidential  ".
    EXPECT_EQ(pieces[0].Text, c.line);
  }
}

TEST(Scan, FencesHideCommands) {
  struct Case {
    std::string_view name, text;
    // One entry per line, with the fence lines themselves counted, so the length of the list
    // checks the splitting as well.
    std::vector<std::string> want;  // Describe of each piece.
  };
  // A line of three or more backticks switches the fence on or off, whether it is indented or
  // names a language. With no second such line, the commands below stay hidden to the end of the
  // text.
  const Case kCases[] = {
      {"closed fence", "```\n/confidential\n```\n/confidential", {"-", "-", "-", "confidential:"}},
      {"fence with a language", "```sh\n/label ~a\n```\n/label ~b", {"-", "-", "-", "label: b"}},
      {"four backticks flip too", "````\n/label ~a\n````\n/label ~b", {"-", "-", "-", "label: b"}},
      {"indented fence", "  ```\n/label ~a", {"-", "-"}},
      {"open fence runs to the end",
       "/label ~a\n```\n/label ~b\n/label ~c",
       {"label: a", "-", "-", "-"}},
      {"tildes are no fence", "~~~\n/label ~a\n~~~", {"-", "label: a", "-"}},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> got;
    for (const Piece& p : Scan(c.text)) got.push_back(Describe(p.Cmd));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Scan, PiecesKeepTheirLinesAndNormaliseBreaks) {
  auto texts = [](const std::vector<Piece>& pieces) {
    std::vector<std::string> out;
    for (const Piece& p : pieces) out.push_back(p.Text);
    return out;
  };
  // The carriage return goes only where a line feed follows it, so "b\rc" stays one piece.
  EXPECT_THAT(texts(Scan("a\r\n  /confidential\r\nb\rc")),
              ElementsAre("a", "  /confidential", "b\rc"));
  EXPECT_TRUE(Scan("a\r\n  /confidential\r\nb")[1].Cmd);
  // Pieces number one more than the line feeds: "x\n" gives two, the empty text one and "\n\n"
  // three. An empty last piece is therefore kept.
  EXPECT_THAT(texts(Scan("x\n")), ElementsAre("x", ""));
  EXPECT_THAT(texts(Scan("")), ElementsAre(""));
  EXPECT_THAT(texts(Scan("\n\n")), ElementsAre("", "", ""));
  // A carriage return alone stays in its line: the second command is part of the first name.
  auto lone_cr = Scan("/label ~a\r/label ~b");
  ASSERT_EQ(lone_cr.size(), 1u);
  EXPECT_EQ(Describe(lone_cr[0].Cmd), "label: a\r/label|b");
}

}  // namespace
}  // namespace wendrix::quick
