// Walks tests/tmpl/cases: each NAME.tmpl is parsed as a set of its own and its file template is
// executed with the data below; the output must equal NAME.html.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/files.h"
#include "base/strings.h"
#include "support/testutil.h"
#include "tmpl/tmpl.h"

namespace wendrix::tmpl {
namespace {

// One set of data serves all cases, so changing a value here can change the expected output of
// several of them. The letters that start the keys of "Truths" make alphabetical order the same as
// the order written here. Its "k-list" and "m-map" hold nothing but empty things, yet are not
// empty themselves. "Nul" passes its length because the text would otherwise end at the zero byte.
Value caseData() {
  // The second row carries characters that need escaping, "<" in the name and "&" in the address;
  // the first is plain.
  List rows = {Map{{"Name", "x"}, {"Href", "/x"}}, Map{{"Name", "y<"}, {"Href", "/y?a=1&b=2"}}};
  return Map{
      {"Name", "ann"},
      {"Title", "Tom & <Jerry>"},
      {"Empty", ""},
      {"Zero", 0},
      {"N", 3},
      {"F", 2.5},
      {"T", true},
      {"False", false},
      {"Null", nullptr},
      {"List", List{"a", "b", "c"}},
      {"EmptyList", List{}},
      {"Nested", List{List{1, 2}, List{"x", "y"}}},
      {"Counts", Map{{"b", 2}, {"a", 1}, {"c", 3}}},
      {"User", Map{{"Name", "Ann"}, {"Profile", Map{{"City", "Ghent"}}}}},
      {"Rows", rows},
      {"When", base::FromUnix(1700000000)},
      {"Epoch", base::Time{}},
      {"Truths", Map{{"a-null", nullptr},
                     {"b-false", false},
                     {"c-true", true},
                     {"d-zero", 0},
                     {"e-int", -1},
                     {"f-zero-float", 0.0},
                     {"g-float", 0.5},
                     {"h-empty-text", ""},
                     {"i-text", "0"},
                     {"j-empty-list", List{}},
                     {"k-list", List{nullptr}},
                     {"l-empty-map", Map{}},
                     {"m-map", Map{{"", nullptr}}},
                     {"n-zero-time", base::Time{}},
                     {"o-time", base::FromUnix(1)},
                     {"p-empty-html", TrustedHtml("")}}},
      {"Html", TrustedHtml("<b>bold</b>")},
      {"Evil", "<script>alert('x')</script>"},
      {"Quote", "\" onmouseover=\"alert(1)"},
      {"Single", "' onclick='alert(1)"},
      {"Nul", std::string("a\0b", 3)},
      {"JsUrl", "javascript:alert(1)"},
      {"JsUpper", "JavaScript:alert(1)"},
      {"SpacedJs", " java\tscript:alert(1)"},
      {"DataUrl", "data:text/html,<script>alert(1)</script>"},
      {"Url", "https://example.org/a b/é?x=1&y=\"2\"#top"},
      {"Mail", "mailto:ann@example.org"},
      {"Path", "ann/repo name?x"},
      {"Query", "a&b=c d/é#?"},
      {"Relative", "../up/x:y"},
      {"Seps", "line\u2028para\u2029end"},
  };
}

Funcs caseFuncs() {
  Funcs f;
  f["upper"] = [](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 1) return Fail(Error("upper takes 1 argument"));
    return Value(base::ToUpper(a[0].Text()));
  };
  // The separator comes first and the list second: "-" with the list a, b, c gives "a-b-c".
  f["join"] = [](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 2) return Fail(Error("join takes 2 arguments"));
    std::vector<std::string> parts;
    for (const auto& e : a[1].AsList()) parts.push_back(e.String());
    return Value(base::Join(parts, a[0].Text()));
  };
  // Any call ends the execution with an error, which fails the test. A case can therefore name
  // this function only where execution must not arrive.
  f["fail"] = [](std::span<const Value>) -> Result<Value> {
    return Fail(Error("fail was called"));
  };
  return f;
}

// getline drops the line feeds, so "a" and "a\n" give the same lines; diff has to tell these two
// apart by size.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The lines that differ, as "-want" / "+got" pairs with their line numbers.
std::string diff(const std::string& want, const std::string& got) {
  auto w = lines(want), g = lines(got);
  std::ostringstream out;
  for (std::size_t i = 0; i < std::max(w.size(), g.size()); ++i) {
    const std::string* a = i < w.size() ? &w[i] : nullptr;
    const std::string* b = i < g.size() ? &g[i] : nullptr;
    if (a && b && *a == *b) continue;
    out << "line " << i + 1 << ":\n";
    if (a) out << "  -" << *a << "\n";
    if (b) out << "  +" << *b << "\n";
  }
  // Without this, two texts that differ only in a line feed at the end would fail with an empty
  // explanation.
  if (want.size() != got.size() && out.str().empty()) out << "(differs in trailing new lines)\n";
  return out.str();
}

TEST(TemplateCases, OutputMatchesExpectedFiles) {
  std::string dir = testing::SourceDir() + "/tests/tmpl/cases";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".tmpl") names.push_back(e.path().stem().string());
  // A directory is listed in no fixed order; sorting makes the cases run in the same order
  // everywhere.
  std::sort(names.begin(), names.end());
  // Keeps the test from passing with nothing checked when the directory holds no or too few cases.
  ASSERT_GE(names.size(), 10u);
  Value data = caseData();
  Funcs funcs = caseFuncs();
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto text = base::ReadFile(dir + "/" + name + ".tmpl");
    ASSERT_TRUE(text) << text.error().Text();
    Source src{name + ".tmpl", *text};
    // The functions are given to the parser too, so a misspelt function name in a case fails here,
    // before anything is executed.
    auto set = Set::Parse(std::span(&src, 1), &funcs);
    ASSERT_TRUE(set) << set.error().Text();
    std::string got;
    auto st = set->Execute(got, src.name, data, funcs);
    ASSERT_TRUE(st) << st.error().Text();
    auto want = base::ReadFile(dir + "/" + name + ".html");
    if (!want) {
      // Printing the output lets the author of a new case compare it by eye and save it as the
      // expected file. The loop then goes on with the next case.
      ADD_FAILURE() << "missing " << name << ".html; the output was:\n" << got;
      continue;
    }
    EXPECT_EQ(*want, got) << diff(*want, got);
  }
}

}  // namespace
}  // namespace wendrix::tmpl
