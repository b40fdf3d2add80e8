// The HTML template engine: a set of named templates with the familiar {{ }} actions, parsed
// once and executed any number of times, on any number of threads at once.
//
// Output is escaped by the HTML context of each action, decided at parse time by a scanner over
// the template text: HTML text, quoted attribute values, URL attributes (unsafe schemes replaced,
// values percent-encoded) and JSON inside <script type="application/json">. Actions in any other
// script or style content, in on*=, style= or srcset= attributes, in unquoted attribute values or
// in HTML comments are refused when the set is parsed. A trusted-HTML value (TrustedHtml) is the
// one way past escaping, and only in HTML text.
//
// Functions are supplied when a template is executed, so one parsed set serves every language
// with its own bindings. The built-ins are eq ne lt le gt ge and or not len index print printf
// slice dict; a supplied function of the same name wins. Uses base only.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "tmpl/value.h"

namespace wendrix::tmpl {

// A text as a JSON string literal in double quotes, safe inside HTML and a <script> element too:
// besides what JSON needs, "<", ">", "&", "'", U+2028 and U+2029 are \u escapes; invalid UTF-8
// becomes U+FFFD. The escaping of the JSON context, for answers written without a template.
std::string JSONString(std::string_view s);

// One template file: its name (shown in errors as "layout.html:12: ...") and its text.
struct Source {
  std::string name;
  std::string text;
};

using Func = std::function<Result<Value>(std::span<const Value> args)>;
using Funcs = std::unordered_map<std::string, Func>;

namespace detail {
struct SetData;
}

class Set {
 public:
  // Parses the files into one set. Each file may define named templates ({{define "x"}});
  // its text outside definitions is a template named after the file. When funcs is given,
  // calling a function that is neither built in nor among funcs is a parse error.
  static Result<Set> Parse(std::span<const Source> files, const Funcs* funcs = nullptr);

  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;  // Sorted.

  // Executes the named template with data as its dot, appending to out. On failure the error
  // names file, line and template, and out holds what was written before it.
  Status Execute(std::string& out, std::string_view name, const Value& data,
                 const Funcs& funcs = {}) const;

  // Takes the output written so far and empties out (sends it on), so a long page is never
  // held whole; an error stops the execution and is returned as it is.
  using Flush = std::function<Status(std::string& out)>;
  // As Execute, but flush gets out whenever it holds flush_at bytes or more after a piece of
  // output; what is left at the end stays in out.
  Status Execute(std::string& out, std::string_view name, const Value& data, const Funcs& funcs,
                 const Flush& flush, std::size_t flush_at) const;

 private:
  std::shared_ptr<const detail::SetData> data_;
};

}  // namespace wendrix::tmpl
