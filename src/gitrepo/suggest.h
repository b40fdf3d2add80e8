// Review suggestions: the suggestion block of a note, and several line-range replacements
// applied to file texts at once (committed by the caller with CommitChanges). Pure functions on
// texts; no git runs here. Uses base.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wendrix::gitrepo {

// One suggestion to apply: lines Start to End (1-based, inclusive) of the file at Path, which
// read Base when the suggestion was made, become Replacement.
struct SuggestionEdit {
  std::string Path;
  std::string Base;         // The lines joined with newlines, no final newline.
  std::string Replacement;  // The new lines joined with newlines; empty deletes the range.
  std::int64_t Start = 0;
  std::int64_t End = 0;
};

// The text of the first "```suggestion" block of a note (CR LF read as LF); none without a
// complete block. An empty block gives an empty text: the lines are to be deleted.
std::optional<std::string> ParseSuggestion(std::string_view body);

// The lines of a text: none for the empty text; one final newline does not start a line.
std::vector<std::string> SplitLines(std::string_view text);

// Applies the edits to the texts (path to current text) and returns the texts that changed.
// Errors: "err.sugFile" (a file missing from the texts), "err.sugOverlap" with the path (two
// ranges of one file share a line), "err.sugConflict" with path, start and end (a range
// outside the file, or lines that no longer read as the suggestion's base), "err.sugSame"
// (nothing changed). A file keeps its final newline, or its lack of one.
Result<std::map<std::string, std::string>> ApplySuggestions(
    const std::map<std::string, std::string>& files, const std::vector<SuggestionEdit>& edits);

}  // namespace wendrix::gitrepo
