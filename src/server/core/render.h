// Page rendering: the built-in page templates, parsed once into one set that every language
// shares, with the template functions bound to each language when a page is executed; and the
// rendering of a page model into a response. Uses tmpl, i18n, embedded and the page helpers.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "i18n/i18n.h"
#include "tmpl/tmpl.h"

namespace wendrix::server {

struct View;

// The template functions of the pages, bound to the language: tip, admintabs, adminpage,
// short, join, initial, tileHue, splitPath, iconOf, t, wxprotocol, wxminprotocol, date, tn,
// roleName, visName, pushedLabel, presetName, printf, mb and dict; and draftFor, draft and
// drafted, which read a form's draft (drafts.h) from the page model's "Draft".
tmpl::Funcs pageFuncs(const i18n::Lang& lang);

// The failure of dict with an odd number of arguments or a key that is not text.
extern const Error errDict;

// The page templates with one function map per language ("en", "nl", "de", "fr",
// "cuneiform"); read-only once made, so any number of requests may use them at once.
class Templates {
 public:
  // Parses the files into one set named "web"; a file that does not parse is an error that
  // names it and the line.
  static Result<std::shared_ptr<const Templates>> Parse(std::span<const tmpl::Source> files);
  // Every built-in "templates/*.html".
  static Result<std::shared_ptr<const Templates>> Builtin();

  bool Has(std::string_view name) const { return set_.Has(name); }

  // Executes the named template with the model's value tree and the functions of the
  // language (English for a language without its own map), appending to out.
  Status Execute(std::string& out, std::string_view name, const tmpl::Value& data,
                 std::string_view lang) const;
  // As Execute, handing the output to flush whenever flush_at bytes of it gathered.
  Status Execute(std::string& out, std::string_view name, const tmpl::Value& data,
                 std::string_view lang, const tmpl::Set::Flush& flush, std::size_t flush_at) const;

 private:
  tmpl::Set set_;
  std::map<std::string, tmpl::Funcs, std::less<>> byLang_;
};

}  // namespace wendrix::server
