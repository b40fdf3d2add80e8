// The allow-list of inline HTML: anchors with safe targets, line breaks, images, and a few
// wrappers whose tags are dropped; every other tag stays visible as text.
#include <algorithm>
#include <string>

#include "markdown/entities.h"
#include "markdown/internal.h"

namespace wendrix::markdown {
namespace {

// A tag whose ">" lies further away than this is text.
constexpr std::size_t kTagReach = 4000;

enum class TagKind { kUnknown, kAnchor, kBreak, kImage, kDropped };

// Compares in lower case, so DIV and div are the same kind. A wrapper of more than seven letters
// added to kDropped also needs a larger kLongestTagName, or htmlTag refuses it before asking here.
TagKind tagKind(std::string_view name) {
  std::string lower = lowerASCII(name);
  if (lower == "a") return TagKind::kAnchor;
  if (lower == "br") return TagKind::kBreak;
  if (lower == "img") return TagKind::kImage;
  static constexpr std::string_view kDropped[] = {"p",   "div",    "span",   "sub",
                                                  "sup", "center", "source", "picture"};
  for (std::string_view d : kDropped)
    if (lower == d) return TagKind::kDropped;
  return TagKind::kUnknown;
}
constexpr std::size_t kLongestTagName = 7;  // "picture"

bool isIdent(char c) { return isASCIIWord(c) || c == '-' || c == ':'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

// One step of the attribute grammar, shared by parseAttrs and attrOutcome so that both accept the
// same tags. A blank straight after = leaves the value empty, while a blank before = makes the tag
// fail, since = cannot begin a name. After a closing quote the next name may follow at once.
int attrStep(AttrState st, char c) {
  switch (st) {
    case kAttrSpace:
      if (isBlank(c)) return kAttrSpace;
      return isIdent(c) ? kAttrName : kAttrFail;
    case kAttrName:
      if (isIdent(c)) return kAttrName;
      if (c == '=') return kAttrEq;
      return isBlank(c) ? kAttrSpace : kAttrFail;
    case kAttrEq:
      if (c == '"') return kAttrDq;
      if (c == '\'') return kAttrSq;
      return isBlank(c) ? kAttrSpace : kAttrBare;
    case kAttrBare:
      return isBlank(c) ? kAttrSpace : kAttrBare;
    case kAttrDq:
      return c == '"' ? kAttrSpace : kAttrDq;
    case kAttrSq:
      return c == '\'' ? kAttrSpace : kAttrSq;
  }
  return kAttrFail;
}

// Collects lower-case names with decoded values, or returns nothing when the text breaks the
// grammar or ends inside a quote. A repeated name keeps its last value; a name without a value
// gets an empty one.
std::optional<Attrs> parseAttrs(std::string_view text) {
  Attrs attrs;
  AttrState st = kAttrSpace;
  std::size_t name_at = 0, name_end = 0, value_at = 0;
  auto store = [&](std::string_view value) {
    attrs[lowerASCII(text.substr(name_at, name_end - name_at))] = UnescapeAttr(value);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    int next = attrStep(st, text[i]);
    if (next == kAttrFail) return std::nullopt;
    auto ns = static_cast<AttrState>(next);
    switch (st) {
      case kAttrSpace:
        if (ns == kAttrName) name_at = i;
        break;
      case kAttrName:
        if (ns == kAttrName) break;
        name_end = i;
        if (ns == kAttrSpace) store({});
        break;
      case kAttrEq:
        if (ns == kAttrSpace) store({});
        value_at = ns == kAttrBare ? i : i + 1;
        break;
      case kAttrBare:
      case kAttrDq:
      case kAttrSq:
        if (ns == kAttrSpace) store(text.substr(value_at, i - value_at));
        break;
    }
    st = ns;
  }
  // The text may end without a blank, so an attribute still open is stored here.
  switch (st) {
    case kAttrSpace:
      break;
    case kAttrName:
      name_end = text.size();
      store({});
      break;
    case kAttrEq:
      store({});
      break;
    case kAttrBare:
      store(text.substr(value_at));
      break;
    case kAttrDq:
    case kAttrSq:
      return std::nullopt;
  }
  return attrs;
}

// Every "<" that shares one ">" parses its attributes up to the same end, and two such parses
// that meet in the same state at the same byte go on alike. Each (byte, state) pair is walked
// once per ">" and its outcome remembered, so a run of refused tags costs linear time.
std::int32_t SpanScan::attrOutcome(std::size_t from, std::size_t end, std::size_t gt) {
  if (memo_.empty()) memo_.resize((std::min(text_.size(), kTagReach + 96) + 1) * kAttrStates);
  // htmlTag admits no < further than kTagReach from its >, so the positions walked for one > never
  // share a slot modulo cap.
  const std::size_t cap = memo_.size() / kAttrStates;
  if (gt != memo_gt_) {
    memo_gt_ = gt;
    // A new > raises the generation, which voids older entries without clearing them. Only when
    // the counter wraps to 0 is the table wiped, so that long-outdated entries cannot match.
    if (++memo_gen_ == 0) {
      std::fill(memo_.begin(), memo_.end(), Memo{});
      memo_gen_ = 1;
    }
  }
  trail_.clear();
  std::size_t pos = from;
  AttrState st = kAttrSpace;
  // -2 means the attributes do not parse, -1 that they parse without an href; any other value is
  // the offset where the href name begins.
  std::int32_t result;
  for (;;) {
    std::size_t index = (pos % cap) * kAttrStates + st;
    if (memo_[index].gen == memo_gen_) {
      result = memo_[index].value;
      break;
    }
    if (pos == end) {
      trail_.push_back({index, pos, false});
      result = st == kAttrDq || st == kAttrSq ? -2 : -1;
      break;
    }
    int next = attrStep(st, text_[pos]);
    // Only a whole name counts: href-x, data-href and xlink:href set no mark.
    bool href = st == kAttrSpace && next == kAttrName && pos + 4 <= end &&
                startsWithFold(text_.substr(pos, 4), "href") &&
                (pos + 4 == end || !isIdent(text_[pos + 4]));
    trail_.push_back({index, pos, href});
    if (next == kAttrFail) {
      result = -2;
      break;
    }
    st = static_cast<AttrState>(next);
    ++pos;
  }
  // Going back from the end, each step stores the outcome as seen from its own byte. The first
  // href met this way is the last in the tag and stays, in line with parseAttrs, where a later
  // duplicate wins.
  for (auto it = trail_.rbegin(); it != trail_.rend(); ++it) {
    if (result == -1 && it->href) result = static_cast<std::int32_t>(it->pos);
    memo_[it->index] = Memo{memo_gen_, result};
  }
  return result;
}

// The trimmed, decoded value of the href attribute whose name begins at name_at, when an
// anchor may point there: a target without ":" or an http, https or mailto URL.
std::optional<std::string> SpanScan::anchorHref(std::size_t name_at, std::size_t end) {
  auto known = hrefs_.find(name_at);
  if (known != hrefs_.end()) return known->second;
  std::string_view t = text_.substr(0, end);
  std::size_t pos = name_at + 4;
  std::string_view value;
  if (pos < end && t[pos] == '=') {
    ++pos;
    if (pos < end && (t[pos] == '"' || t[pos] == '\'')) {
      std::size_t close = t.find(t[pos], pos + 1);  // There is one: the attributes parsed.
      value = t.substr(pos + 1, close - pos - 1);
    } else {
      std::size_t stop = t.find_first_of(" \t\n", pos);
      value = t.substr(pos, stop == std::string_view::npos ? end - pos : stop - pos);
    }
  }
  std::string decoded = UnescapeAttr(value);
  std::string href(trimSpace(decoded));
  std::string lower = lowerASCII(href);
  std::optional<std::string> verdict;
  // The test follows the decoding because javascript&#58;x shows no colon before it. A colon
  // anywhere counts, so the relative target notes/a:b is refused as well.
  if (lower.find(':') == std::string::npos || startsWith(lower, "https://") ||
      startsWith(lower, "http://") || startsWith(lower, "mailto:"))
    verdict = href;
  hrefs_.emplace(name_at, verdict);
  return verdict;
}

// Handles the tag from the < at p to the > at gt: appends its replacement to out and returns the
// length consumed, or returns 0 with out untouched when the tag is refused. anchors counts the
// links opened and not yet closed.
std::size_t SpanScan::htmlTag(std::size_t p, std::size_t gt, int& anchors, bool in_link,
                              std::string& out) {
  if (gt - p > kTagReach) return 0;
  std::size_t s = p + 1;
  bool closing = s < gt && text_[s] == '/';
  if (closing) ++s;
  // Every "<" before this ">" trims the same white space in front of it: once per ">".
  if (inside_gt_ != gt) {
    inside_gt_ = gt;
    inside_end_ = trimRightSpace(text_.substr(0, gt)).size();
  }
  std::size_t te = std::max(inside_end_, s);
  std::string_view inside = trimLeftSpace(text_.substr(s, te - s));
  std::size_t ts = static_cast<std::size_t>(inside.data() - text_.data());
  // Drops the slash of a self-closing tag; otherwise "br/" would be read as the name.
  if (te > ts && text_[te - 1] == '/') --te;
  std::size_t ne = ts;
  while (ne < te && ne - ts <= kLongestTagName && !isBlank(text_[ne])) ++ne;
  if (ne == ts || ne - ts > kLongestTagName) return 0;
  TagKind kind = tagKind(text_.substr(ts, ne - ts));
  if (kind == TagKind::kUnknown) return 0;
  // Closing and dropped tags must pass this too, so a wrapper with a broken attribute is refused.
  std::int32_t outcome = attrOutcome(ne, te, gt);
  if (outcome == -2) return 0;
  std::size_t length = gt - p + 1;
  switch (kind) {
    case TagKind::kAnchor: {
      if (closing) {
        // With no anchor open, the closing tag is swallowed and no unmatched </a> is written.
        if (anchors > 0) {
          --anchors;
          out += "</a>";
        }
        return length;
      }
      if (outcome < 0 || in_link) return 0;
      std::optional<std::string> href = anchorHref(static_cast<std::size_t>(outcome), te);
      if (!href) return 0;
      out += "<a href=\"";
      escapeTo(out, resolveLink(*href, lc_.base, lc_.revision));
      out += "\" rel=\"noopener noreferrer\">";
      ++anchors;
      return length;
    }
    case TagKind::kBreak:
      out += "<br>";
      return length;
    case TagKind::kImage: {
      if (closing) return length;
      // attrOutcome keeps only the place of an href, so an image is parsed again for its values.
      std::optional<Attrs> attrs = parseAttrs(text_.substr(ne, te - ne));
      if (!attrs) return 0;
      auto get = [&](const char* name) -> std::string_view {
        auto it = attrs->find(name);
        return it == attrs->end() ? std::string_view() : std::string_view(it->second);
      };
      imageTag(out, get("src"), get("alt"), get("title"), get("width"), get("height"), lc_);
      return length;
    }
    // Only the tag itself is consumed, without output; the text after it is not touched here.
    case TagKind::kDropped:
    case TagKind::kUnknown:
      return length;
  }
  return length;
}

}  // namespace wendrix::markdown
