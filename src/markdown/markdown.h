// The program's Markdown dialect, rendered to an HTML fragment: line-based blocks (code fences,
// tables, headings, flat bullet lists whose task boxes are small forms, paragraphs) and spans
// (code, strong, emphasis, links and images rewritten against the repository, an allow-list of
// inline HTML, bare image URLs, "#N" and "!N" references). Every byte of the source leaves
// escaped and the only markup is the renderer's own, so callers wrap the result as trusted
// HTML. Uses base.
#pragma once

#include <string>
#include <string_view>

namespace wendrix::markdown {

// What callers pass for the task boxes of a text; every field empty unless a caller sets it.
struct TaskOptions {
  std::string Action;       // URL every box form posts to; empty means no forms.
  std::string CSRF;         // Sent in the hidden field "csrf".
  std::string Kind;         // "issue", "issue-note", "mr" or "mr-note".
  std::string ID;           // Issue or merge-request number, or the comment's id.
  bool Editable = false;    // Boxes are forms (with a non-empty Action), else disabled boxes.
  std::string CountFmt;     // A list's count line, two "%d": done, then total.
  std::string ToggleLabel;  // Accessible label of a box button; empty means "Toggle task".
};

// Renders the text. The link base, revision and repository path place relative links and
// images and turn on "#N" and "!N" references (see the callers' table in the module's
// sources). Never fails; an empty text gives an empty result.
std::string RenderTasks(std::string_view source, std::string_view link_base,
                        std::string_view revision, std::string_view repo_path,
                        const TaskOptions& options);

// RenderTasks without revision, repository path or task options (the help pages).
std::string Render(std::string_view source, std::string_view link_base);

struct TaskEdit {
  std::string text;  // The whole text with "\n" line ends; the source as given when not found.
  bool found = false;
};

// Sets the box of task `number` (counted from 0 in text order, as rendered) to checked or
// unchecked and leaves the rest of its line as it was.
TaskEdit SetTask(std::string_view source, int number, bool checked);

}  // namespace wendrix::markdown
