// The built-in help documents and their pages.
#include "server/help/help.h"

#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "embedded/embedded.h"
#include "http/request.h"
#include "http/response.h"
#include "markdown/markdown.h"
#include "server/core/server.h"
#include "server/core/view.h"

namespace wendrix::server {

namespace {

// The row order is what helpTable and helpList pass on. A new document needs its row here and the
// array size raised with it; a size larger than the rows would leave entries with an empty slug
// and name.
constexpr std::array<HelpEntry, 9> kHelpDocs{{
    {"runners", "runner"},
    {"agents", "agents"},
    {"ci", "CI"},
    {"beheer", "BEHEER"},
    {"ingress", "INGRESS"},
    {"auth", "AUTH"},
    {"aur", "AUR"},
    {"migratie", "MIGRATIE"},
    {"architecture", "ARCHITECTURE"},
}};

constexpr std::size_t kSummaryMax = 160;

// A missing document and an empty one both give an empty string, which the callers take as not
// available.
std::string fileText(std::string_view name) {
  auto data = embedded::Open("docs/" + std::string(name));
  return data ? std::string(*data) : std::string();
}

// A line that ends the summary paragraph (or is skipped before it).
bool breaksSummary(std::string_view line) {
  return line.empty() || line.starts_with("#") || line.starts_with("```") || line.starts_with("|");
}

// "[text](target)" becomes "text"; back quotes and "**" go.
std::string plainSummary(std::string_view s) {
  // A "[" without a complete "](...)" after it is copied as plain text. "See [CI](ci.md) and
  // **`x`**" leaves this pass as "See CI and **`x`**" and the next one as "See CI and x".
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '[') {
      std::size_t close = s.find(']', i + 1);
      if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == '(') {
        std::size_t end = s.find(')', close + 2);
        if (end != std::string_view::npos) {
          out.append(s.substr(i + 1, close - i - 1));
          i = end + 1;
          continue;
        }
      }
    }
    out += s[i++];
  }
  std::string clean;
  // Runs after the links are gone, so marks inside a link's text are dropped too. A single "*"
  // stays.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '`') continue;
    if (out[i] == '*' && i + 1 < out.size() && out[i + 1] == '*') {
      ++i;
      continue;
    }
    clean += out[i];
  }
  return clean;
}

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The comparison is exact, so the caller lower-cases first. The pointer goes into the static table
// and stays valid; null means no such page.
const HelpEntry* entryOfSlug(std::string_view slug) {
  for (const HelpEntry& e : kHelpDocs) {
    if (e.Slug == slug) return &e;
  }
  return nullptr;
}

void notFound404(http::ResponseWriter& w) { http::WriteError(w, "404 page not found", 404); }

tmpl::Value docValue(const HelpDoc& d) {
  return tmpl::Value(tmpl::Map{{"Slug", d.Slug},
                               {"Title", d.Title},
                               {"Summary", d.Summary},
                               {"HTML", tmpl::TrustedHtml(d.HTML)},
                               {"Fallback", d.Fallback},
                               {"On", d.On}});
}

tmpl::Value docList(const std::vector<HelpDoc>& docs) { return tmpl::ListOf(docs, docValue); }

}  // namespace

std::span<const HelpEntry> helpTable() { return kHelpDocs; }

// The candidates run from the reader's language to English to the bare name, which is the Dutch
// text. For "runner" in "de" these are "runner.de.md", "runner.en.md" and "runner.md"; a hit on
// either of the last two sets Fallback. When none has text the result is empty and not marked.
HelpSource helpSource(std::string_view doc, std::string_view lang) {
  std::string name(doc);
  std::vector<std::string> candidates;
  if (lang == "nl") {
    candidates = {name + ".md"};
  } else if (lang == "en") {
    candidates = {name + ".en.md", name + ".md"};
  } else {
    candidates = {name + "." + std::string(lang) + ".md", name + ".en.md", name + ".md"};
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::string text = fileText(candidates[i]);
    if (text.empty()) continue;
    return {std::move(text), i != 0 && lang != "nl"};
  }
  return {};
}

// Document names and slugs may differ: "Runner" gives "runners", the slug of the row whose name is
// "runner".
std::string helpSlugFor(std::string_view doc) {
  std::string lower = base::ToLower(doc);
  for (const HelpEntry& e : kHelpDocs) {
    if (base::ToLower(e.Doc) == lower) return std::string(e.Slug);
  }
  return lower;
}

// Walks the lines in three states: look for the "# " title, skip to the first paragraph, collect
// that paragraph. Blank lines, headings, fences and table rows are passed over before the
// paragraph and end it afterwards. A text without a title line gives an empty title and summary,
// since nothing is collected before the title.
HelpMeta helpMeta(std::string_view text) {
  HelpMeta meta;
  std::vector<std::string> collected;
  enum { kTitle, kSkip, kCollect } state = kTitle;
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string line = base::Trim(raw);
    if (state == kTitle) {
      if (!line.starts_with("# ")) continue;
      meta.Title = base::Trim(line.substr(2));
      if (!meta.Title.empty()) state = kSkip;
      continue;
    }
    if (breaksSummary(line)) {
      if (state == kCollect) break;
      continue;
    }
    state = kCollect;
    collected.push_back(line);
  }
  std::string summary = plainSummary(base::Join(collected, " "));
  // Counts characters after the markup is gone, not bytes, so a multi-byte letter is not cut in
  // half. A summary of 161 characters keeps 157 and gains the ellipsis, 158 in all.
  if (base::RuneCount(summary) > kSummaryMax) {
    summary = base::CutRunes(summary, kSummaryMax - 3) + "…";
  }
  meta.Summary = std::move(summary);
  return meta;
}

// The anchor of a heading's text: lower-case letters and digits, runs of anything else as one
// "-", none at either end.
std::string headingSlug(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The cast matters: a negative char passed to isalnum or tolower is undefined behaviour. "CI &
    // runners!" becomes "ci-runners": the three characters in the middle yield one "-", and the
    // one from "!" is popped at the end.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Gives every <h2> and <h3> an id the pages can link to: "{#anchor}" at the end of a heading
// names it (and is dropped), so a translated document keeps the anchors of the original;
// otherwise the heading's text makes it.
std::string anchorHeadings(const std::string& html) {
  std::string out;
  // Everything before pos has been copied to the output, so each branch must append up to its new
  // pos before moving on.
  std::size_t pos = 0;
  while (true) {
    std::size_t at = html.find("<h", pos);
    // The size check keeps the reads of at + 2 and at + 3 inside the string.
    if (at == std::string::npos || at + 4 > html.size()) break;
    char level = html[at + 2];
    // Only a bare "<h2>" or "<h3>" qualifies. For other tags just "<h" is copied and the search
    // resumes behind it.
    if ((level != '2' && level != '3') || html[at + 3] != '>') {
      out.append(html, pos, at + 2 - pos);
      pos = at + 2;
      continue;
    }
    const std::string close = std::string("</h") + level + ">";
    std::size_t end = html.find(close, at);
    if (end == std::string::npos) break;
    std::string inner = html.substr(at + 4, end - at - 4);
    std::string id;
    // For "Install {#setup}" open is 7 and the size 16, so the id is the 5 characters from 10,
    // "setup", and the heading shrinks to "Install".
    if (std::size_t open = inner.rfind(" {#"); open != std::string::npos && inner.ends_with("}")) {
      id = headingSlug(inner.substr(open + 3, inner.size() - open - 4));
      inner.resize(open);
    } else {
      id = headingSlug(inner);
    }
    out.append(html, pos, at - pos);
    out +=
        std::string("<h") + level + (id.empty() ? "" : " id=\"" + id + "\"") + ">" + inner + close;
    pos = end + close.size();
  }
  out.append(html, pos, std::string::npos);
  return out;
}

// Renders and anchors first, then rewrites links in the finished HTML. A link to
// "/help/runner.md#setup" becomes "/help/runners#setup"; the slug comes from helpSlugFor and the
// fragment is kept as it is.
std::string renderHelp(std::string_view text) {
  std::string html = anchorHeadings(markdown::Render(text, "/help/"));
  constexpr std::string_view kHref = "href=\"/help/";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = html.find(kHref, pos);
    if (at == std::string::npos) break;
    std::size_t name_start = at + kHref.size();
    std::size_t i = name_start;
    while (i < html.size() && nameChar(html[i])) ++i;
    std::size_t name_end = i;
    // The name stops at the first character nameChar refuses, so a dot must begin exactly ".md".
    // What follows has to be "#" or the closing quote, otherwise the link stays as it was.
    bool ok = name_end > name_start && html.compare(i, 3, ".md") == 0;
    std::size_t close = std::string::npos;
    if (ok) {
      i += 3;
      if (i < html.size() && html[i] == '#') {
        close = html.find('"', i);
      } else if (i < html.size() && html[i] == '"') {
        close = i;
      }
      ok = close != std::string::npos;
    }
    if (!ok) {
      // Copies through the prefix only; moving pos past it is what keeps the loop from finding the
      // same link again.
      out.append(html, pos, name_start - pos);
      pos = name_start;
      continue;
    }
    out.append(html, pos, name_start - pos);
    out += helpSlugFor(std::string_view(html).substr(name_start, name_end - name_start));
    out.append(html, i, close - i);  // The fragment, if any.
    // The closing quote is left for the next append.
    pos = close;
  }
  out.append(html, pos, std::string::npos);
  return out;
}

// Documents without text in any candidate language are left out. HTML stays empty here, and an
// empty open_slug marks nothing because no slug in the table is empty.
std::vector<HelpDoc> helpList(std::string_view lang, std::string_view open_slug) {
  std::vector<HelpDoc> docs;
  for (const HelpEntry& e : kHelpDocs) {
    HelpSource src = helpSource(e.Doc, lang);
    if (src.Text.empty()) continue;
    HelpMeta meta = helpMeta(src.Text);
    docs.push_back({.Slug = std::string(e.Slug),
                    .Title = std::move(meta.Title),
                    .Summary = std::move(meta.Summary),
                    .Fallback = src.Fallback,
                    .On = e.Slug == open_slug});
  }
  return docs;
}

void helpIndex(Server& srv, http::ResponseWriter& w, http::Request& r) {
  View v = srv.view(w, r, "title.help");
  v.Page = "help";
  v.Set("Help", true);
  v.Set("HelpDocs", docList(helpList(v.Lang, "")));
  srv.render(w, "help", std::move(v));
}

void helpPage(Server& srv, http::ResponseWriter& w, http::Request& r) {
  // Lower-casing lets "/help/CI" open the page "ci"; the same slug then marks the open document in
  // the list.
  std::string slug = base::ToLower(r.PathValue("doc"));
  const HelpEntry* e = entryOfSlug(slug);
  if (e == nullptr) return notFound404(w);
  const std::string lang(langOf(r).Code());
  HelpSource src = helpSource(e->Doc, lang);
  // A known slug whose document has no text gets the same 404 as an unknown one.
  if (src.Text.empty()) return notFound404(w);
  HelpMeta meta = helpMeta(src.Text);
  View v = srv.view(w, r, meta.Title);
  v.Page = "help";
  v.Set("Help", true);
  v.Set("HelpDocs", docList(helpList(v.Lang, slug)));
  v.Set("HelpDoc", docValue({.Slug = slug,
                             .Title = meta.Title,
                             .Summary = meta.Summary,
                             .HTML = renderHelp(src.Text),
                             .Fallback = src.Fallback,
                             .On = true}));
  srv.render(w, "helpdoc", std::move(v));
}

}  // namespace wendrix::server
