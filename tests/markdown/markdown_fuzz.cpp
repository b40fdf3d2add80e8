// libFuzzer target (built by tests/fuzz): any text renders to clean markup under each
// caller's settings, and SetTask accepts exactly the task numbers whose boxes rendering shows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "html_check.h"
#include "markdown/markdown.h"

namespace {

using namespace wendrix;

// Each row is one set of page settings: base, rev and repo go to RenderTasks in that order, and
// forms decides whether filled task options go along.
struct Caller {
  const char *base, *rev, *repo;
  bool forms;
};
constexpr Caller kCallers[] = {
    {"/team/app/-/blob/docs/", "feature/x", "/team/app", false},
    {"/help/", "", "", false},
    {"", "", "/team/app", true},
    {"/team/app/-/blob/", "", "/team/app/", false},
};

[[noreturn]] void fail(const std::string& what, std::string_view text) {
  // The text is not zero-terminated, so the precision bounds the read; it must be an int, and 400
  // bytes are enough to recognise an input.
  std::fprintf(stderr, "%s\ninput (%zu bytes): %.*s\n", what.c_str(), text.size(),
               static_cast<int>(text.size() < 400 ? text.size() : 400), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks the settings and also stays part of the text: "-" is 45, and 45 % 4 gives
  // row 1. Empty input has no byte to read and takes row 0.
  const Caller& c = kCallers[size > 0 ? data[0] % std::size(kCallers) : 0];
  markdown::TaskOptions options;
  if (c.forms) {
    options = {"/team/app/-/tasks", "tok\"&", "issue", "7", true, "%d von %d", "Umschalten"};
  }
  std::string html = markdown::RenderTasks(text, c.base, c.rev, c.repo, options);
  if (std::string bad = testing::CheckMarkup(html); !bad.empty())
    fail("unclean markup: " + bad, text);

  testing::BoxCount boxes = testing::CountBoxes(html);
  // The range runs two past the last box: with 3 boxes k is 0 to 4, and 3 and 4 must be refused.
  // Adding 2 also keeps the divisor above zero when there are no boxes.
  int k = size > 1 ? data[1] % (boxes.total + 2) : 0;
  markdown::TaskEdit edit = markdown::SetTask(text, k, true);
  if (edit.found != (k < boxes.total)) fail("SetTask and rendering disagree on the tasks", text);
  if (edit.found) {
    testing::BoxCount after = testing::CountBoxes(markdown::Render(edit.text, ""));
    if (after.total != boxes.total) fail("SetTask changed the number of tasks", text);
  } else if (edit.text != text) {
    fail("SetTask changed a text it did not find a task in", text);
  }
  return 0;
}
