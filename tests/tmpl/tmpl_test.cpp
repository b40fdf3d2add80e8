// The engine's refusals and errors (at parse time and while executing), function bindings per
// execution, template overrides, and values. Output of each construct is in cases_test.cpp.
#include "tmpl/tmpl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace wendrix::tmpl {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// With funcs left null, function names are not checked while parsing, and an unknown one shows up
// only when it is called. The returned Set outlives src, so it must not refer back to it.
Result<Set> parseOne(std::string_view name, std::string_view text, const Funcs* funcs = nullptr) {
  Source src{std::string(name), std::string(text)};
  return Set::Parse(std::span(&src, 1), funcs);
}

// Parses and runs the file template; the output, or the error's text.
std::string run(std::string_view text, const Value& data = {}, const Funcs& funcs = {}) {
  // The functions are not handed to the parser, so a template that calls an unknown one still gets
  // as far as Execute.
  auto set = parseOne("x.html", text);
  if (!set) return "parse error: " + set.error().Text();
  std::string out;
  auto st = set->Execute(out, "x.html", data, funcs);
  // What was written before the error is dropped here; a test that wants to see it has to call
  // Execute itself.
  if (!st) return "error: " + st.error().Text();
  return out;
}

// The templates are only parsed and no data exists, so a refusal can depend on nothing but the
// place where an action stands.
TEST(Contexts, ActionsWhereNoEscapingIsSafeAreRefusedAtParseTime) {
  struct Case {
    std::string_view name, text, want;
  };
  // Some rows are refused because branches leave different contexts. In the "ambiguous URL" row
  // one branch ends in the path "/a" and the other behind the "?" of "/b?c", so no single way of
  // escaping would suit the {{.Y}} that follows. Attribute names are reported in lower case, as
  // ONMOUSEOVER shows.
  const Case kCases[] = {
      {"script", "<p>\n<script>var x = {{.X}};</script>", "bad.html:2: actions inside <script>"},
      {"script with typed code", "<script type=\"text/javascript\">{{.X}}</script>", "<script>"},
      {"control inside script", "<script>{{if .X}}a(){{end}}</script>", "<script>"},
      {"style", "<style>p { color: {{.C}} }</style>", "actions inside <style>"},
      {"event handler", "<a href=\"/\" onclick=\"go({{.X}})\">",
       "attribute \"onclick\" are refused"},
      {"upper-case handler", "<a ONMOUSEOVER='{{.X}}'>", "\"onmouseover\""},
      {"style attribute", "<p style=\"color: {{.C}}\">", "attribute \"style\" are refused"},
      {"srcset", "<img srcset=\"{{.U}} 2x\">", "\"srcset\""},
      {"unquoted URL", "<a href={{.U}}>", "unquoted attribute values are refused"},
      {"unquoted text", "<p title={{.T}}>", "unquoted attribute values are refused"},
      {"after an unquoted value", "<p title=x{{.T}}>", "must stand in a quoted attribute value"},
      {"HTML comment", "<!-- {{.X}} -->", "HTML comments are refused"},
      {"control in comment", "<!-- {{if .X}}{{end}} -->", "HTML comments are refused"},
      {"attribute from a value", "<a {{.Attrs}}>", "must stand in a quoted attribute value"},
      {"tag name from a value", "<{{.Tag}}>", "markup is cut by an action"},
      {"end tag", "</a {{.X}}>", "end tag"},
      {"script type", "<script type=\"{{.T}}\"></script>", "type of a <script>"},
      {"template in attribute", "<a title=\"{{template \"x\"}}\">", "{{template}} is allowed only"},
      {"template in title", "<title>{{template \"x\"}}</title>", "{{template}} is allowed only"},
      {"ambiguous URL", "<a href=\"{{if .X}}/a{{else}}/b?c{{end}}{{.Y}}\">", "ambiguous position"},
      {"branches disagree", "{{if .X}}<a href=\"{{end}}x\">", "end in different contexts"},
      {"range body changes context", "{{range .L}}<a title=\"{{end}}\">", "body of {{range}}"},
      {"tag name continued by a branch", "<scr{{if .X}}ipt{{end}}>", "may not continue"},
      {"attribute name continued", "<a hr{{if .X}}ef{{end}}=\"{{.U}}\">", "may not continue"},
      {"value after a split name", "<a href {{if .X}}{{end}}=\"{{.U}}\">", "'=' without"},
      {"partial end tag in JSON", "<script type=\"application/json\"></scr{{.X}}ipt>", "partial"},
      {"comment opener in JSON", "<script type=\"application/json\"><!-- {{.X}}</script>", "<!--"},
      {"SVG animation of a link", "<svg><a><set attributeName=\"href\" to=\"{{.U}}\"/></a></svg>",
       "attribute \"to\" are refused"},
      {"markup in a title", "<svg><title><a href=\"{{.U}}\">x</a></title></svg>",
       "markup inside <title>"},
      {"ends inside a tag", "a\n<a href=\"x", "ends inside the value of attribute \"href\""},
      {"ends inside script", "<script>", "ends inside <script>"},
  };
  for (const auto& c : kCases) {
    auto set = parseOne("bad.html", c.text);
    // This has to be an ASSERT, since the next lines read the error, which a successful result
    // doesn't have.
    ASSERT_FALSE(set) << c.name;
    EXPECT_THAT(set.error().Text(), StartsWith("bad.html:")) << c.name;
    EXPECT_THAT(set.error().Text(), HasSubstr(c.want)) << c.name;
  }
}

TEST(Contexts, AttackValuesStayInsideTheirContext) {
  Value data = Map{{"X", "\"><script>alert(1)</script>"},
                   {"U", "javascript:alert(document.cookie)"},
                   {"J", "</script><script>alert(1)</script>"}};
  std::string out =
      run("<p title=\"{{.X}}\">{{.X}}</p><a href=\"{{.U}}\">a</a><a href='{{.X}}'>b</a>"
          "<script type=\"application/json\">{{.J}}</script>",
          data);
  EXPECT_EQ(out,
            "<p title=\"&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">&#34;&gt;&lt;script&gt;"
            "alert(1)&lt;/script&gt;</p><a href=\"#ZgotmplZ\">a</a><a "
            "href='%22%3E%3Cscript%3Ealert%281%29%3C/script%3E'>b</a>"
            "<script type=\"application/json\">\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)"
            "\\u003c/script\\u003e\"</script>");
  // The template's own script tag carries a type attribute, so a bare "<script>" in the output
  // could only have come from a value.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("<script>")));
}

// The mark of trust counts for one context only. In the title the tags turn into entities, and in
// the query they are percent-encoded, where even "/" becomes %2F; the path of an href keeps its
// "/", as the test above shows.
TEST(Contexts, TrustedHtmlPassesOnlyInHtmlText) {
  Value data = Map{{"H", TrustedHtml("<em>hi</em>")}};
  EXPECT_EQ(run("<div>{{.H}}</div><p title=\"{{.H}}\"></p><a href=\"/x?q={{.H}}\">l</a>", data),
            "<div><em>hi</em></div><p title=\"&lt;em&gt;hi&lt;/em&gt;\"></p>"
            "<a href=\"/x?q=%3Cem%3Ehi%3C%2Fem%3E\">l</a>");
}

// A JSON document of our own goes into a JSON block as it stands, members in their order, with
// only what could end the element escaped; anywhere else it is text like any other.
TEST(Contexts, JsonTextKeepsItsOrderAndItsElement) {
  // U+2028 ends a line of script, so it is escaped too.
  Value data = Map{{"J", Value::Json("{\"z\":1,\"a\":\"</script>&\xe2\x80\xa8\"}")}};
  EXPECT_EQ(run("<script type=\"application/json\">{{.J}}</script><p>{{.J}}</p>", data),
            "<script type=\"application/json\">{\"z\":1,\"a\":\"\\u003c/script\\u003e\\u0026"
            "\\u2028\"}</script><p>{&#34;z&#34;:1,&#34;a&#34;:&#34;&lt;/script&gt;&amp;\xe2\x80\xa8"
            "&#34;}</p>");
}

TEST(Parse, ErrorsNameFileAndLine) {
  struct Case {
    std::string_view name, text, want;
  };
  const Case kCases[] = {
      {"unclosed action", "line one\n{{.X", "bad.html:2: unclosed action"},
      {"missing end", "{{if .X}}\nno end\n", "missing {{end}}"},
      {"stray end", "a\n\n{{end}}", "bad.html:3: unexpected {{end}}"},
      {"stray else", "{{else}}", "bad.html:1: unexpected {{else}}"},
      {"undefined variable", "\n{{$x}}", "bad.html:2: undefined variable \"$x\""},
      {"variable out of scope", "{{if .A}}{{$x := 1}}{{end}}{{$x}}", "undefined variable"},
      {"redefined", "{{define \"a\"}}x{{end}}\n{{define \"a\"}}y{{end}}",
       "bad.html:2: template \"a\" redefined (first at bad.html:1)"},
      {"bad number", "{{12abc}}", "bad number syntax"},
      {"break outside range", "{{if .X}}{{break}}{{end}}", "{{break}} outside {{range}}"},
      {"unterminated string", "{{\"abc}}", "unterminated quoted string"},
      {"piped into a field", "{{.X | .Y}}", "only a function can take a piped value"},
      {"arguments to a field", "{{.X 1}}", "can't give arguments"},
      {"unclosed parenthesis", "{{(.X}}", "unclosed left parenthesis"},
      {"empty if", "{{if}}{{end}}", "missing value for command"},
      {"template name not quoted", "{{template .X}}", "quoted template name"},
      {"nested define", "{{define \"a\"}}{{define \"b\"}}{{end}}{{end}}", "only at the top level"},
      {"unclosed comment", "{{/* no end", "unclosed comment"},
      {"assign to root", "{{$ := 1}}", "cannot declare or assign $"},
      {"field of a function", "{{len.X}}", "use parentheses"},
  };
  for (const auto& c : kCases) {
    auto set = parseOne("bad.html", c.text);
    ASSERT_FALSE(set) << c.name;
    EXPECT_THAT(set.error().Text(), StartsWith("bad.html:")) << c.name;
    EXPECT_THAT(set.error().Text(), HasSubstr(c.want)) << c.name;
  }
}

TEST(Parse, ErrorNamesTheFileItIsIn) {
  std::vector<Source> files = {
      {"layout.html", "{{define \"a\"}}\n<p>{{.X}}</p>\n{{end}}"},
      {"pages.html", "{{define \"b\"}}\n\n\n\n\n\n\n\n\n\n\n<p>{{.X</p>\n{{end}}"},
  };
  auto set = Set::Parse(files);
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error().Text(), StartsWith("pages.html:12: "));
}

TEST(Parse, UnknownFunctionIsAParseErrorWhenFunctionsAreGiven) {
  Funcs funcs{{"t", [](std::span<const Value>) -> Result<Value> { return Value("x"); }}};
  // len and dict are missing from funcs and still pass, because the built-in functions are known
  // to the parser without being given.
  EXPECT_TRUE(parseOne("a.html", "{{t \"k\"}} {{len .L}} {{dict}}", &funcs));
  auto set = parseOne("a.html", "\n{{tt \"k\"}}", &funcs);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "a.html:2: function \"tt\" not defined");
}

// Argument counts, types and indexes are checked only when an action runs, so each of these
// templates must parse. Where the message names a template, it is the one that holds the failing
// action: an error in a called template names "inner", not its caller.
TEST(Execute, ErrorsStopRenderingAndNameTheTemplate) {
  Value data = Map{{"L", List{1, 2}}, {"S", "text"}};
  struct Case {
    std::string_view name, text, want;
  };
  // In the "runaway recursion" row the template calls itself without end; a limit on the depth
  // must turn that into an error before the stack runs out.
  const Case kCases[] = {
      {"unknown function", "{{nosuch 1}}", "x.html:1: in \"x.html\": unknown function \"nosuch\""},
      {"wrong argument count", "{{len 1 2}}", "wrong number of arguments for len: want 1, got 2"},
      {"index out of range", "{{index .L 5}}", "index out of range: 5"},
      {"negative index", "{{index .L -1}}", "index out of range"},
      {"missing template", "\n{{template \"nope\" .}}",
       "x.html:2: in \"x.html\": no such template \"nope\""},
      {"dict with odd count", "{{$d := dict \"a\" 1 \"b\"}}", "dict"},
      {"dict key not text", "{{$d := dict 1 2}}", "dict"},
      {"range over a number", "{{range 3}}{{end}}", "range can't iterate over a int value"},
      {"field of text", "{{.S.Name}}", "can't read field Name of a text value"},
      {"incompatible comparison", "{{eq .S 1}}", "incompatible types for comparison"},
      {"ordering lists", "{{lt .L .L}}", "can't order list and list"},
      {"slice out of range", "{{slice .S 2 10}}", "slice indexes out of range"},
      {"printf without format", "{{printf 1}}", "format must be text"},
      {"runaway recursion", "{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\"}}",
       "too deeply"},
      {"error inside a called template",
       "{{define \"inner\"}}\n\n{{index .L 9}}{{end}}{{template \"inner\" .}}",
       "x.html:3: in \"inner\": calling index: index out of range"},
  };
  for (const auto& c : kCases) {
    std::string got = run(c.text, data);
    // run() starts a failure to parse with "parse error: ", so this prefix also proves that the
    // error came from executing.
    EXPECT_THAT(got, StartsWith("error: ")) << c.name;
    EXPECT_THAT(got, HasSubstr(c.want)) << c.name;
  }
}

// Here the failing dict is an argument of {{template}}, not the value of a variable. Its error
// must stop the call, or "p" would run without its data.
TEST(Execute, DictWithThreeArgumentsFailsWithDict) {
  auto set =
      parseOne("p.html", "{{define \"p\"}}{{.a}}{{end}}{{template \"p\" (dict \"a\" 1 \"b\")}}");
  ASSERT_TRUE(set);
  std::string out;
  auto st = set->Execute(out, "p.html", Value());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("dict"));
}

// Execute appends to out and takes nothing back on failure: "kept:" stays, and so does everything
// up to the failing action, with the blank before it. A caller that must not send half a page has
// to look at the status first.
TEST(Execute, KeepsWhatWasWrittenBeforeAnError) {
  auto set = parseOne("x.html", "before {{.A}} {{nosuch}} after");
  ASSERT_TRUE(set);
  std::string out = "kept:";
  EXPECT_FALSE(set->Execute(out, "x.html", Map{{"A", "<a>"}}));
  EXPECT_EQ(out, "kept:before &lt;a&gt; ");
}

// A long output is handed on in parts as it is written, never gathered whole; the parts make
// the same text as one run without them, and a part that cannot go on stops the run.
TEST(Execute, FlushHandsTheOutputOnInParts) {
  // Each item is written in small pieces, so the size of the output can be checked between them.
  auto set = parseOne("x.html", "<ul>{{range .}}<li>{{.}}</li>{{end}}</ul>");
  ASSERT_TRUE(set);
  List items;
  for (int i = 0; i < 1000; ++i) items.push_back(Value("item " + std::to_string(i)));
  const Value data(std::move(items));
  std::string whole;
  ASSERT_TRUE(set->Execute(whole, "x.html", data));

  std::string sent, out;
  std::size_t parts = 0, most = 0;
  // The callback takes the text and empties the string, and the execution goes on filling the same
  // string. The size is noted before clearing, to catch the largest part.
  Set::Flush flush = [&](std::string& o) -> Status {
    ++parts;
    most = std::max(most, o.size());
    sent += o;
    o.clear();
    return {};
  };
  ASSERT_TRUE(set->Execute(out, "x.html", data, {}, flush, 256));
  // The last piece may never reach the mark and then stays in out, so the whole text is what was
  // sent plus that rest.
  EXPECT_EQ(sent + out, whole);
  // The whole is 16,899 bytes, so more than 56 parts are demanded.
  EXPECT_GT(parts, whole.size() / 300);
  // The longest item, "<li>item 999</li>", has 17 bytes, so a part that goes out soon after
  // passing 256 stays well below 288.
  EXPECT_LT(most, 256u + 32u) << "a part is handed on as soon as it passes the mark";

  // Static, so the lambda can use it without a capture and Is() has one lasting error to compare
  // with.
  static const Error kGone("gone");
  std::size_t calls = 0;
  Set::Flush failing = [&](std::string& o) -> Status {
    ++calls;
    o.clear();
    return Fail(kGone);
  };
  // The rest of the successful run is still in out and would count towards the first part of this
  // one.
  out.clear();
  auto st = set->Execute(out, "x.html", data, {}, failing, 256);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kGone));
  // After a refusal the callback must not be called again, not even for what is left at the end.
  EXPECT_EQ(calls, 1u);
}

// The text gains the place and the name of the function in front, but Is() must still find the
// original error underneath, so that callers can act on the kind of error without reading its
// text.
TEST(Execute, FunctionErrorsKeepTheirIdentity) {
  static const Error kDenied("denied");
  Funcs funcs{{"check", [](std::span<const Value>) -> Result<Value> { return Fail(kDenied); }}};
  auto set = parseOne("x.html", "{{check}}");
  ASSERT_TRUE(set);
  std::string out;
  auto st = set->Execute(out, "x.html", Value(), funcs);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kDenied));
  EXPECT_EQ(st.error().Text(), "x.html:1: in \"x.html\": calling check: denied");
}

// No action is running when the first template is looked up, so the message has no file and line;
// a missing name inside {{template}} does get them.
TEST(Execute, UnknownTemplateNameIsAnError) {
  auto set = parseOne("x.html", "x");
  ASSERT_TRUE(set);
  std::string out;
  auto st = set->Execute(out, "y.html", Value());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no such template \"y.html\"");
}

Funcs langFuncs(std::string greeting) {
  Funcs f;
  // The greeting is captured by copy, because the function is called long after langFuncs has
  // returned. With no argument the result ends after the comma and blank.
  f["t"] = [greeting](std::span<const Value> a) -> Result<Value> {
    return Value(greeting + ", " + std::string(a.empty() ? "" : a[0].Text()));
  };
  return f;
}

// The set is parsed once without functions and gets them with each execution, so neither run
// leaves its language behind for the next. What a function returns is plain text and is escaped:
// "<Ann>" comes out as "&lt;Ann&gt;".
TEST(Execute, OneSetRunsWithEachLanguagesFunctions) {
  auto set = parseOne("x.html", "<p>{{t .Name}}</p>");
  ASSERT_TRUE(set);
  Value data = Map{{"Name", "<Ann>"}};
  std::string en, nl;
  ASSERT_TRUE(set->Execute(en, "x.html", data, langFuncs("Hello")));
  ASSERT_TRUE(set->Execute(nl, "x.html", data, langFuncs("Hallo")));
  EXPECT_EQ(en, "<p>Hello, &lt;Ann&gt;</p>");
  EXPECT_EQ(nl, "<p>Hallo, &lt;Ann&gt;</p>");
}

// The format is handed over like any other argument, so the replacement counts 2: "%d" and 1.
TEST(Execute, SuppliedFunctionWinsOverBuiltIn) {
  Funcs funcs{{"printf", [](std::span<const Value> a) -> Result<Value> {
                 return Value("custom " + std::to_string(a.size()));
               }}};
  EXPECT_EQ(run("{{printf \"%d\" 1}}", Value(), funcs), "custom 2");
}

// The set and the data are shared by eight threads without a lock, while output, functions and
// template variables belong to a single execution. The output of one run made beforehand is the
// measure for all of them.
TEST(Execute, ConcurrentRunsShareNothingMutable) {
  auto set = parseOne("x.html",
                      "{{range $i, $e := .L}}{{$n := $i}}<a href=\"/r/{{$e}}\">{{$n}} {{t $e}}</a>"
                      "{{end}}");
  ASSERT_TRUE(set);
  List items;
  for (int i = 0; i < 200; ++i) items.push_back("item " + std::to_string(i));
  Value data = Map{{"L", items}};
  std::string want;
  ASSERT_TRUE(set->Execute(want, "x.html", data, langFuncs("x")));
  // The vector has its full size before the first thread starts and isn't resized, so each thread
  // can write its own slot without a lock.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < got.size(); ++k) {
    // k is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, k] {
      Funcs funcs = langFuncs("x");
      for (int round = 0; round < 20; ++round) {
        std::string out;
        if (!set->Execute(out, "x.html", data, funcs)) return;
        if (round == 0 || out != got[k]) got[k] = out;
      }
    });
  }
  // All threads must have ended before got is read below, and before the locals they refer to go
  // away.
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// {{block}} both defines "side" and calls it in place, but its body is only a default: a
// {{define}} of the same name wins, even when its file was parsed earlier. Two {{define}}s of one
// name are an error instead.
TEST(Templates, DefineReplacesBlockWhicheverComesFirst) {
  std::vector<Source> block_first = {{"layout.html", "[{{block \"side\" .}}default {{.}}{{end}}]"},
                                     {"page.html", "{{define \"side\"}}page {{.}}{{end}}"}};
  std::vector<Source> define_first = {block_first[1], block_first[0]};
  for (const auto& files : {block_first, define_first}) {
    auto set = Set::Parse(files);
    ASSERT_TRUE(set) << set.error().Text();
    std::string out;
    ASSERT_TRUE(set->Execute(out, "layout.html", Value("x")));
    EXPECT_EQ(out, "[page x]");
  }
  // With the layout alone, the block's own body is used. The file itself counts as a template, so
  // Names() lists it beside "side".
  auto alone = Set::Parse(std::span(block_first).first(1));
  ASSERT_TRUE(alone);
  std::string out;
  ASSERT_TRUE(alone->Execute(out, "layout.html", Value("x")));
  EXPECT_EQ(out, "[default x]");
  EXPECT_EQ(alone->Names(), (std::vector<std::string>{"layout.html", "side"}));
  EXPECT_TRUE(alone->Has("side"));
  EXPECT_FALSE(alone->Has("page"));
}

// "start" leaves html, body and main open, and "end" closes them. This parses because both
// templates begin and end in plain HTML text; a context left open at the end is refused, an
// element is not.
TEST(Templates, LayoutStartAndEndCanOpenAndCloseElements) {
  std::vector<Source> files = {
      {"layout.html",
       "{{define \"start\"}}<html lang=\"{{.Lang}}\"><head><title>{{.Title}}</title></head>"
       "<body class=\"{{if .Cunei}}cunei{{end}}\"><main>{{end}}"
       "{{define \"end\"}}</main></body></html>{{end}}"},
      {"pages.html",
       "{{define \"home\"}}{{template \"start\" .}}<p>{{.Title}}</p>{{template \"end\"}}{{end}}"},
  };
  auto set = Set::Parse(files);
  ASSERT_TRUE(set) << set.error().Text();
  std::string out;
  // A template made by {{define}} is executed by its own name, without the file it stands in.
  // Cunei is false, so the class attribute comes out empty.
  ASSERT_TRUE(set->Execute(out, "home", Map{{"Lang", "en"}, {"Title", "a<b"}, {"Cunei", false}}));
  EXPECT_EQ(out,
            "<html lang=\"en\"><head><title>a&lt;b</title></head><body class=\"\"><main>"
            "<p>a&lt;b</p></main></body></html>");
}

TEST(Values, CopiesShareStorage) {
  List big(1000, Value("row"));
  Value a = Map{{"rows", std::move(big)}, {"name", "x"}};
  Value b = a;
  // Comparing addresses, not contents, shows that copying a Value doesn't copy the map, the list
  // or the text inside it. Holders of a copy see the same storage, so it must not be changed under
  // them.
  EXPECT_EQ(&a.AsMap(), &b.AsMap());
  EXPECT_EQ(&a.Get("rows").AsList(), &b.Get("rows").AsList());
  EXPECT_EQ(a.Get("name").Text().data(), b.Get("name").Text().data());
  // A missing key gives null, and so does asking a value that is no map; Get fails in neither
  // case.
  EXPECT_TRUE(a.Get("nope").IsNull());
  EXPECT_TRUE(Value("x").Get("nope").IsNull());
}

TEST(Values, BuildersAndAccessors) {
  struct Repo {
    std::string name;
    int stars;
  };
  std::vector<Repo> repos = {{"a", 1}, {"b", 2}};
  // ListOf calls the function once per element and keeps the order, so the second repo is found at
  // index 1.
  Value list = ListOf(repos, [](const Repo& r) {
    return Map{{"Name", r.name}, {"Stars", r.stars}};
  });
  ASSERT_EQ(list.kind(), Kind::kList);
  EXPECT_EQ(list.AsList()[1].Get("Name").Text(), "b");
  EXPECT_EQ(list.AsList()[1].Get("Stars").AsInt(), 2);
  EXPECT_EQ(list.String(), "[map[Name:a Stars:1] map[Name:b Stars:2]]");
  EXPECT_EQ(TrustedHtml("<b>").kind(), Kind::kHtml);
  EXPECT_EQ(Value(std::size_t{7}).AsInt(), 7);
  EXPECT_EQ(Value(base::FromUnix(5)).AsTime(), base::FromUnix(5));
  EXPECT_EQ(Value(1.5).AsFloat(), 1.5);
  EXPECT_EQ(Value(3).AsFloat(), 3.0);
  // Reading text as a number gives 0 instead of an error, so a caller that has to tell it from a
  // real 0 must look at kind() first. An int does convert to a float, as the line above shows.
  EXPECT_EQ(Value("x").AsInt(), 0);
  EXPECT_EQ(Value(List{1, "a"}), Value(List{1, "a"}));
  // Equality looks at the kind too: the same letters as text and as trusted HTML differ, because
  // they are escaped differently.
  EXPECT_FALSE(Value("a") == TrustedHtml("a"));
}

}  // namespace
}  // namespace wendrix::tmpl
