// Task lists: the pre-pass that numbers every task of a text, the boxes, and SetTask.
#include <string>

#include "markdown/internal.h"

namespace wendrix::markdown {

TaskMark taskMarker(std::string_view line) {
  std::string_view t = trimSpace(line);
  if (!isList(t)) return {};
  // isList has matched a two-byte marker, so this substr stays in range.
  std::string_view rest = t.substr(2);
  if (rest.size() < 3) return {};
  bool checked;
  if (startsWith(rest, "[ ]")) {
    checked = false;
  } else if (startsWith(rest, "[x]") || startsWith(rest, "[X]")) {
    checked = true;
  } else {
    return {};
  }
  // The box must end the line or be followed by a space: "- [x]" is a task, "- [x]y" is plain
  // text.
  if (rest.size() > 3 && rest[3] != ' ') return {};
  return {checked, true};
}

// Walking by blocks keeps lines inside code fences from being counted. RenderTasks and SetTask
// both number through here, so an index sent by a rendered form names the same task as long as the
// text is unchanged.
TaskMap indexTasks(const Lines& lines) {
  TaskMap tasks;
  int next = 0;
  std::size_t n = 0;
  while (n < lines.size()) {
    Block b = nextBlock(lines, n);
    if (b.kind == BlockKind::kList) {
      for (std::size_t j = b.begin; j < b.end; ++j) {
        TaskMark m = taskMarker(lines[j]);
        if (m.is_task) tasks[j] = TaskHit{next++, m.checked};
      }
    }
    n = b.end;
  }
  return tasks;
}

// The line must be a task line. trimSpace returns a view into it, so the pointer difference is the
// indent: for "  - [ ] a" it is 2, and the box starts at byte 4.
std::string rewriteTask(std::string_view line, bool checked) {
  std::string_view t = trimSpace(line);
  std::size_t box = static_cast<std::size_t>(t.data() - line.data()) + 2;
  std::string out(line);
  if (box + 3 <= out.size()) out.replace(box, 3, checked ? "[x]" : "[ ]");
  return out;
}

void writeHidden(std::string& out, std::string_view name, std::string_view value) {
  out += "<input type=\"hidden\" name=\"";
  escapeTo(out, name);
  out += "\" value=\"";
  escapeTo(out, value);
  out += "\">";
}

void taskBox(std::string& out, bool checked, int index, const TaskOptions& options) {
  // Without a form the box is shown disabled, with no index or hidden fields.
  if (!options.Editable || options.Action.empty()) {
    out += checked ? "<input class=\"tasktick\" type=\"checkbox\" disabled checked> "
                   : "<input class=\"tasktick\" type=\"checkbox\" disabled> ";
    return;
  }
  out += "<form class=\"taskform\" method=\"post\" action=\"";
  escapeTo(out, options.Action);
  out += "\">";
  writeHidden(out, "csrf", options.CSRF);
  writeHidden(out, "kind", options.Kind);
  writeHidden(out, "id", options.ID);
  writeHidden(out, "index", std::to_string(index));
  // Sends the state wanted after the click, the opposite of the current one: a ticked box posts
  // "0".
  writeHidden(out, "checked", checked ? "0" : "1");
  out += checked
             ? "<button type=\"submit\" class=\"taskbox on\" aria-pressed=\"true\" aria-label=\""
             : "<button type=\"submit\" class=\"taskbox\" aria-pressed=\"false\" aria-label=\"";
  escapeTo(out, options.ToggleLabel.empty() ? std::string_view("Toggle task")
                                            : std::string_view(options.ToggleLabel));
  out += checked ? "\">&#10003;</button></form>" : "\"></button></form>";
}

// Fills in the numbers by cutting the text at its first two "%d" instead of treating it as a
// printf format. For "%d/%d" with 1 and 3, first is 0, second is 3, the middle is "/" and the
// result is "1/3".
std::string taskCountFmt(std::string_view format, int done, int total) {
  std::size_t first = format.find("%d");
  std::size_t second = first == std::string_view::npos ? first : format.find("%d", first + 2);
  // A format with fewer than two "%d", the empty one included, is replaced by the English default.
  if (second == std::string_view::npos) {
    format = "%d of %d tasks completed";
    first = 0;
    second = format.find("%d", 2);
  }
  std::string text;
  text.append(format.substr(0, first));
  text += std::to_string(done);
  text.append(format.substr(first + 2, second - first - 2));
  text += std::to_string(total);
  text.append(format.substr(second + 2));
  // Escaped as a whole, which lets writeList append the result directly.
  return escapeHTML(text);
}

TaskEdit SetTask(std::string_view source, int number, bool checked) {
  // The answer when no task has this number: the source with its own line ends, unlike the edited
  // text.
  TaskEdit edit{std::string(source), false};
  if (number < 0) return edit;
  std::string text;
  text.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    // Drops the "\r" of each "\r\n" and keeps a lone one, matching what normalise does before
    // rendering, so the lines and task numbers agree.
    if (source[i] == '\r' && i + 1 < source.size() && source[i + 1] == '\n') continue;
    text += source[i];
  }
  // The lines point into text, so text must not change from here on.
  Lines lines = splitLines(text);
  TaskMap tasks = indexTasks(lines);
  for (const auto& [line, hit] : tasks) {
    if (hit.index != number) continue;
    std::string result;
    result.reserve(text.size());
    for (std::size_t j = 0; j < lines.size(); ++j) {
      if (j > 0) result += '\n';
      if (j == line) {
        result += rewriteTask(lines[j], checked);
      } else {
        result += lines[j];
      }
    }
    return {std::move(result), true};
  }
  return edit;
}

}  // namespace wendrix::markdown
