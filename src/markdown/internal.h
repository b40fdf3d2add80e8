// Pieces of the Markdown renderer that its sources share and its tests reach; nothing outside
// the module includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "markdown/markdown.h"

namespace wendrix::markdown {

using Lines = std::vector<std::string_view>;

// The three values every span call carries unchanged from the caller.
struct LinkContext {
  std::string_view base;      // Link base: "/owner/repo/-/blob/folder/", "/help/" or empty.
  std::string_view revision;  // The revision being viewed, or empty.
  std::string_view repo;      // "/owner/repo", or empty (turns "#N" and "!N" off).
};

// Text helpers (text.cpp).
void escapeTo(std::string& out, std::string_view s);  // & < > " ' as &amp; &lt; &gt; &#34; &#39;
std::string escapeHTML(std::string_view s);
// White space in the Unicode sense removed from both ends (invalid UTF-8 is not white space).
std::string_view trimSpace(std::string_view s);
std::string_view trimLeftSpace(std::string_view s);
std::string_view trimRightSpace(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool startsWithFold(std::string_view s, std::string_view lower_prefix);  // ASCII case
bool endsWithFold(std::string_view s, std::string_view lower_suffix);
std::string lowerASCII(std::string_view s);
bool isASCIIWord(char c);  // Letter, digit or "_".

// Blocks (markdown.cpp, tasks.cpp, tables.cpp).
Lines splitLines(std::string_view text);  // At every "\n"; the text must outlive the views.
enum class BlockKind { kBlank, kFence, kTable, kHeading, kList, kParagraph };
struct Block {
  BlockKind kind;
  std::size_t begin, end;  // The lines [begin, end) that the block takes.
};
// The block that starts at line n; both the renderer and the task pre-pass walk with it.
Block nextBlock(const Lines& lines, std::size_t n);
bool isList(std::string_view trimmed);

struct TaskHit {
  int index;
  bool checked;
};
using TaskMap = std::unordered_map<std::size_t, TaskHit>;
TaskMap indexTasks(const Lines& lines);
struct TaskMark {
  bool checked = false;
  bool is_task = false;
};
TaskMark taskMarker(std::string_view line);
std::string rewriteTask(std::string_view line, bool checked);
void taskBox(std::string& out, bool checked, int index, const TaskOptions& options);
void writeHidden(std::string& out, std::string_view name, std::string_view value);
std::string taskCountFmt(std::string_view format, int done, int total);

std::vector<std::string_view> splitRow(std::string_view line);
bool isRule(std::string_view line);
bool isTableStart(const Lines& lines, std::size_t n);
// Writes the table that starts at line n and moves n past it.
void table(std::string& out, const Lines& lines, std::size_t& n, const LinkContext& lc);

// Spans (inline.cpp). The span renderer of every block.
void renderInline(std::string& out, std::string_view text, const LinkContext& lc);
std::string renderInline(std::string_view text, const LinkContext& lc);
// Nested spans deeper than this are written as plain text, so no text exhausts the stack.
inline constexpr int kMaxSpanDepth = 32;

struct TitleSplit {
  std::string_view url, title;
};
TitleSplit splitTitle(std::string_view target);
std::string plainText(std::string_view label);

// Links (links.cpp).
bool hasScheme(std::string_view lower);
std::string resolveLink(std::string_view url, std::string_view base, std::string_view revision);
struct BlobBase {
  std::string_view prefix, folder;  // Prefix up to and including the first "/-/blob/".
  bool found = false;
};
BlobBase splitBlobBase(std::string_view base);
struct RepoPath {
  std::string path, fragment;
};
RepoPath cleanRepoPathFrag(std::string_view folder, std::string_view ref);
std::string cleanRepoPath(std::string_view folder, std::string_view ref);
std::string queryEscape(std::string_view s);
std::string encodeOrdered(const std::vector<std::pair<std::string_view, std::string>>& query);

// Images (images.cpp).
struct RawBase {
  std::string prefix;
  std::string_view folder;
  bool found = false;
};
RawBase rawBase(std::string_view base, std::string_view repo);
std::string imageSrc(std::string_view source, const LinkContext& lc);
void imageTag(std::string& out, std::string_view source, std::string_view alt,
              std::string_view title, std::string_view width, std::string_view height,
              const LinkContext& lc);
std::string dimension(std::string_view value);
// Whether the text is an https URL with a non-empty host that parses as a URL.
bool parsesWithHost(std::string_view url);

// Inline HTML (html_tags.cpp).
using Attrs = std::map<std::string, std::string>;
std::optional<Attrs> parseAttrs(std::string_view text);

// One byte of the attribute grammar: the state before and after each byte.
enum AttrState : std::uint8_t { kAttrSpace, kAttrName, kAttrEq, kAttrBare, kAttrDq, kAttrSq };
inline constexpr int kAttrStates = 6;
inline constexpr int kAttrFail = -1;
int attrStep(AttrState st, char c);  // The next state, or kAttrFail.

// The state of one top-level span rendering, shared by its nested calls: the whole text and
// indexes over it built on first use, so that no rule scans the same bytes again and again
// (every rule runs in time linear in the text, whatever the input).
class SpanScan {
 public:
  SpanScan(std::string_view text, const LinkContext& lc) : text_(text), lc_(lc) {}
  std::string_view text() const { return text_; }
  const LinkContext& links() const { return lc_; }

  struct Link {
    std::size_t label_begin, label_end;    // Between "[" and "]".
    std::size_t target_begin, target_end;  // Trimmed, never empty.
    std::size_t end;                       // Just past ")".
  };
  // A link whose "[" is at p and whose ")" comes before e.
  std::optional<Link> bracketLink(std::size_t p, std::size_t e);

  // The inline-HTML tag whose "<" is at p and whose first ">" is at gt (before the span's
  // end): writes its markup and returns its length, or returns 0 when it is refused. Inside a
  // link (in_link) an anchor's opening tag is refused.
  std::size_t htmlTag(std::size_t p, std::size_t gt, int& anchors, bool in_link,
                      std::string& out);

  // A bare image URL at p (an "h"), up to e at most: writes the linked image (inside a link,
  // the image alone) and returns the length taken, or 0.
  std::size_t bareImage(std::size_t p, std::size_t e, bool in_link, std::string& out);

 private:
  void buildBrackets();
  // -2: the attributes from (pos, state) to end do not parse; -1: they parse without href;
  // otherwise the position where the last "href" attribute's name begins.
  std::int32_t attrOutcome(std::size_t from, std::size_t end, std::size_t gt);
  std::optional<std::string> anchorHref(std::size_t name_at, std::size_t end);
  bool urlBytesBad(std::size_t from, std::size_t end);
  // The first byte of the set at or after p (the text's size when none). Positions only move
  // forward during one rendering, so a cursor remembers the last answer.
  struct Cursor {
    std::size_t from = SIZE_MAX, at = 0;
  };
  std::size_t nextOf(Cursor& c, std::string_view set, std::size_t p);

  std::string_view text_;
  LinkContext lc_;

  bool brackets_built_ = false;
  std::vector<std::uint32_t> close_bracket_, close_paren_;
  std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> targets_;

  struct Memo {
    std::uint32_t gen = 0;
    std::int32_t value = 0;
  };
  std::vector<Memo> memo_;  // Indexed by position (modulo its size) and state.
  std::uint32_t memo_gen_ = 0;
  std::size_t memo_gt_ = SIZE_MAX;
  struct Step {
    std::size_t index, pos;
    bool href;
  };
  std::vector<Step> trail_;
  std::size_t inside_gt_ = SIZE_MAX, inside_end_ = 0;  // Where the inside of a tag ends, trimmed.
  std::unordered_map<std::size_t, std::optional<std::string>> hrefs_;

  // Bare image URLs that share an end share their checks (the end only moves forward).
  Cursor term_, query_;
  std::size_t strip_end_ = SIZE_MAX, stripped_ = 0;
  std::size_t ext_end_ = SIZE_MAX;
  bool ext_ok_ = false;
  std::size_t bad_end_ = SIZE_MAX, bad_low_ = 0, bad_at_ = SIZE_MAX;
};

}  // namespace wendrix::markdown
