// URL-encoded forms, percent-encoding, multipart forms (with hostile bodies) and cookies.
#include "http/form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/files.h"
#include "http/cookie.h"
#include "http/multipart.h"
#include "http/request.h"
#include "http/response.h"
#include "support/testutil.h"

namespace wendrix::http {
namespace {

using ::testing::HasSubstr;

// The two encodings differ over spaces: in a query a space becomes '+' and '+' reads as a space,
// while in a path a space becomes %20 and '+' stands for itself. Non-ASCII text is escaped byte by
// byte, so é gives %C3%A9. Lower-case hex is accepted on reading.
TEST(Escape, RoundTripsAndRejectsBadEscapes) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(PathEscape("a b+c"), "a%20b%2Bc");
  EXPECT_EQ(*QueryUnescape("a+b%26%c3%a9"), "a b&é");
  EXPECT_EQ(*PathUnescape("a+b%20"), "a+b ");
  // Escapes that are cut short or hold a character that is not hex. In "%%41" the first '%' is
  // followed by "%4", which is no hex pair, so the whole text is refused instead of being partly
  // decoded.
  for (const char* bad : {"%", "%4", "%zz", "a%g1", "%%41"}) {
    EXPECT_FALSE(QueryUnescape(bad)) << bad;
    EXPECT_FALSE(PathUnescape(bad)) << bad;
  }
  std::string all;
  // Built byte by byte so that the zero byte is included; a plain string literal would end there.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(*QueryUnescape(QueryEscape(all)), all);
  EXPECT_EQ(*PathUnescape(PathEscape(all)), all);
}

TEST(ParseQuery, Cases) {
  struct Case {
    const char* name;
    const char* query;
    const char* encoded;  // The good pairs, re-encoded (keys sorted).
    bool ok;
  };
  // For "b=2&a=1&b=3" the result is "a=1&b=2&b=3": keys are sorted, and the values of one key keep
  // their order of arrival. A semicolon does not separate pairs; it spoils the pair it stands in,
  // so "a=1;b=2" is dropped as a whole.
  const Case kCases[] = {
      {"plain", "a=1&b=2", "a=1&b=2", true},
      {"repeated key keeps order", "b=2&a=1&b=3", "a=1&b=2&b=3", true},
      {"no value", "flag&x=", "flag=&x=", true},
      {"empty pairs", "&&a=1&", "a=1", true},
      {"plus and escapes", "q=a+b%2Bc", "q=a+b%2Bc", true},
      {"equals in value", "a=b=c", "a=b%3Dc", true},
      {"semicolon refused, rest kept", "a=1;b=2&c=3", "c=3", false},
      {"bad escape refused, rest kept", "a=%zz&b=1", "b=1", false},
      {"bad escape in key", "%g=1&c=2", "c=2", false},
      {"empty", "", "", true},
  };
  for (const auto& c : kCases) {
    Values v;
    // The status and the values are both meaningful: a bad pair makes the call fail, yet v still
    // receives the good ones, also those that come after it.
    Status s = ParseQueryInto(c.query, v);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.name;
    EXPECT_EQ(v.Encode(), c.encoded) << c.name;
  }
}

// Every text a browser's number field sends reads as the number it is; a fraction, a text that
// is no number and a number past 64 bits are told apart.
TEST(FormInt, ReadsWhatNumberFieldsSend) {
  struct Case {
    std::string_view in;
    std::int64_t want;
  };
  // The exponent is applied before the number is judged, so "2.50e1" and "250e-1" are both 25.
  // "9.223372036854775807e18" must come out exactly, which a detour through a double with its
  // 53-bit mantissa would not manage. The smallest value is taken from numeric_limits because its
  // digits without the sign do not fit a signed 64-bit literal.
  const Case kNumbers[] = {
      {"12", 12},
      {" 7 ", 7},
      {"-3", -3},
      {"+4", 4},
      {"0", 0},
      {"-0", 0},
      {"1e1", 10},
      {"5e1", 50},
      {"1e3", 1000},
      {"1E+2", 100},
      {"2.0", 2},
      {"2.50e1", 25},
      {"250e-1", 25},
      {".5e1", 5},
      {"0.0e99999999999", 0},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9.223372036854775807e18", 9223372036854775807},
  };
  // A long run of zeros scaled down by as long an exponent is still exactly one.
  const std::string zeros = "1" + std::string(100001, '0') + "e-100001";
  // Before the exponent is applied the digits go far past 64 bits, so the size may be judged only
  // on the final value.
  ASSERT_TRUE(FormInt(zeros));
  EXPECT_EQ(*FormInt(zeros), 1);
  for (const Case& c : kNumbers) {
    auto n = FormInt(c.in);
    ASSERT_TRUE(n) << c.in << ": " << n.error().Text();
    EXPECT_EQ(*n, c.want) << c.in;
  }
  // Holds a pointer to the expected error kind, so the cases can tell apart the three ways to
  // fail.
  struct Bad {
    std::string_view in;
    const Error* why;
  };
  // The borders are tight: 9223372036854775808 is one above the largest value and
  // -9223372036854775809 one below the smallest. "1e-1" is 0.1, a number but not a whole one.
  // Digits count only in ASCII, so look-alikes from other scripts are no number.
  const Bad kBad[] = {
      {"", &ErrNotNumber},
      {"  ", &ErrNotNumber},
      {"abc", &ErrNotNumber},
      {"1,5", &ErrNotNumber},
      {"0x10", &ErrNotNumber},
      {"1e", &ErrNotNumber},
      {".", &ErrNotNumber},
      {"--1", &ErrNotNumber},
      {"1 2", &ErrNotNumber},
      {"inf", &ErrNotNumber},
      {"NaN", &ErrNotNumber},
      {"5.5", &ErrNotWhole},
      {"1e-1", &ErrNotWhole},
      {"-0.25", &ErrNotWhole},
      {"1e-99999999999", &ErrNotWhole},
      {"9223372036854775808", &ErrTooLarge},
      {"1e19", &ErrTooLarge},
      {"1e400", &ErrTooLarge},
      {"1e308", &ErrTooLarge},
      {"\xef\xbc\x95", &ErrNotNumber},  // A full-width five.
      {"\xd9\xa5", &ErrNotNumber},      // An Arabic-Indic five.
      {"5\xc2\xa0", &ErrNotNumber},     // A no-break space after it.
      {"-9223372036854775809", &ErrTooLarge},
  };
  for (const Bad& c : kBad) {
    auto n = FormInt(c.in);
    // The streamed part is evaluated only when the assertion fails, which is when n does hold a
    // value to print.
    ASSERT_FALSE(n) << c.in << " read as " << *n;
    EXPECT_TRUE(n.error().Is(*c.why)) << c.in << ": " << n.error().Text();
  }
}

// FormValue returns the first value, and body values are stored first, so a csrf in the URL cannot
// replace the one in the body. Form() holds both, while PostFormValue looks at the body alone. The
// charset parameter does not keep the type from being recognised.
TEST(ParseForm, BodyValuesComeBeforeQueryValues) {
  Request r = Request::Make("POST", "/x?csrf=fromquery&q=1",
                            {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                            "csrf=frombody&name=a+b");
  ASSERT_TRUE(r.ParseForm());
  EXPECT_EQ(r.FormValue("csrf"), "frombody");
  EXPECT_EQ(r.Form().GetAll("csrf").size(), 2u);
  EXPECT_EQ(r.PostFormValue("q"), "");
  EXPECT_EQ(r.FormValue("q"), "1");
  EXPECT_EQ(r.FormValue("name"), "a b");
}

TEST(ParseForm, LimitsAndErrors) {
  {
    Request r = Request::Make("POST", "/", {{"Content-Type", "application/x-www-form-urlencoded"}},
                              std::string(2000, 'a'));
    Status s = r.ParseForm(1000);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrBodyTooLarge));
  }
  {
    Request r = Request::Make("POST", "/", {{"Content-Type", "application/x-www-form-urlencoded"}},
                              std::string(1000, 'a'));
    EXPECT_TRUE(r.ParseForm(1000));  // Exactly the limit is fine.
  }
  {
    Request r = Request::Make("POST", "/?a=%zz",
                              {{"Content-Type", "application/x-www-form-urlencoded"}}, "b=1");
    // The bad escape in the query makes the call fail, but the body is parsed all the same and its
    // values can be read.
    EXPECT_FALSE(r.ParseForm());
    EXPECT_EQ(r.FormValue("b"), "1");
  }
  {
    // Another content type leaves the body alone.
    Request r = Request::Make("POST", "/?a=1", {{"Content-Type", "text/plain"}}, "b=1");
    ASSERT_TRUE(r.ParseForm());
    EXPECT_FALSE(r.Form().Has("b"));
    // ParseForm must not have consumed the body, as a handler for another type still has to read
    // it.
    EXPECT_EQ(*r.Body().ReadAll(), "b=1");
  }
}

TEST(RequestBody, LimitIsEnforcedWhileReading) {
  Request r = Request::Make("PUT", "/", {}, std::string(100, 'x'));
  // Set before the first read and one byte below the body's size; the limit shows as an error from
  // reading, not from this call. The second request below shows that a body of exactly the limit
  // passes.
  r.SetBodyLimit(99);
  auto all = r.Body().ReadAll();
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().Is(ErrBodyTooLarge));

  Request ok = Request::Make("PUT", "/", {}, std::string(100, 'x'));
  ok.SetBodyLimit(100);
  EXPECT_EQ(ok.Body().ReadAll()->size(), 100u);
  EXPECT_TRUE(ok.Body().Done());
}

// Builds one part with the boundary XyZ. Every header line must bring its own CRLF, since only the
// blank line is added: "A: b\r\n" and "x" give "--XyZ\r\nA: b\r\n\r\nx\r\n". The closing "--XyZ--"
// is left to the caller.
std::string part(const std::string& headers, const std::string& content) {
  return "--XyZ\r\n" + headers + "\r\n" + content + "\r\n";
}

// The reader lives only for this call, so the returned form has to hold the data itself.
Result<MultipartForm> parse(const std::string& body, MultipartLimits limits = {}) {
  StringReader in(body);
  return ReadMultipartForm(in, "XyZ", limits);
}

TEST(Multipart, ReadsValuesAndFiles) {
  // One body with many odd but legal features: text before the first and after the last boundary,
  // escaped quotes in a file name, content that looks like a boundary, an empty file name, an
  // encoded file name and a folded header.
  std::string body =
      "preamble to ignore\r\n" + part("Content-Disposition: form-data; name=\"csrf\"\r\n", "tok") +
      part(
          "Content-Disposition: form-data; name=\"logo\"; filename=\"C:\\\\dir\\\\a "
          "\\\"b\\\".png\"\r\n"
          "Content-Type: image/png\r\n",
          std::string("\x89PNG\r\n--XyZnot-a-boundary\r\n--XyZz")) +
      part("Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n", "") +
      part("Content-Disposition: form-data; name=\"n\"; filename*=UTF-8''%C3%A9t%C3%A9.txt\r\n",
           "x") +
      part("Content-Disposition: form-data\r\n", "nameless part is skipped") +
      part(
          "Content-Disposition: form-data; name=\"multi\"\r\n"
          "X-Folded: a\r\n b\r\n",
          "line1\r\nline2") +
      "--XyZ--\r\nepilogue";
  auto f = parse(body);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->values.Get("csrf"), "tok");
  EXPECT_EQ(f->values.Get("multi"), "line1\r\nline2");
  const FormFile* logo = f->File("logo");
  ASSERT_NE(logo, nullptr);
  // The escapes in the quoted string are undone first, which gives C:\dir\a "b".png, and then the
  // folder part sent by the client is cut off.
  EXPECT_EQ(logo->file_name, "a \"b\".png");
  EXPECT_EQ(logo->header.Get("Content-Type"), "image/png");
  // Both lines in the content begin with --XyZ but go on with other characters, so they are data
  // and not delimiters.
  EXPECT_EQ(*logo->ReadAll(-1), std::string("\x89PNG\r\n--XyZnot-a-boundary\r\n--XyZz"));
  EXPECT_TRUE(logo->InMemory());
  // A part with a filename parameter counts as a file even if the name is empty, as when a file
  // field is submitted with nothing chosen.
  ASSERT_NE(f->File("empty"), nullptr);
  EXPECT_EQ(f->File("empty")->size, 0);
  EXPECT_EQ(f->File("n")->file_name, "été.txt");
  // Just csrf and multi: files are kept apart from the values, and the part without a name leaves
  // no trace.
  EXPECT_EQ(f->values.Entries().size(), 2u);
}

TEST(Multipart, LargeFilesSpillToAnUnnamedTempFile) {
  testing::TempDir dir;
  std::string big(300000, '\0');
  // The added i / 251 keeps the pattern from repeating every 256 bytes, so a block that was lost,
  // doubled or written in the wrong place would show in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  std::string body =
      part("Content-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n", big) +
      part("Content-Disposition: form-data; name=\"g\"; filename=\"small\"\r\n", "tiny") +
      "--XyZ--\r\n";
  MultipartLimits lim;
  // The first file has three times as many bytes and goes to disk, while the four bytes of the
  // second stay in memory.
  lim.max_memory = 100000;
  lim.temp_dir = dir.path();
  auto f = parse(body, lim);
  ASSERT_TRUE(f) << f.error().Text();
  const FormFile* big_file = f->File("f");
  ASSERT_NE(big_file, nullptr);
  EXPECT_FALSE(big_file->InMemory());
  EXPECT_EQ(big_file->size, 300000);
  EXPECT_EQ(*big_file->ReadAll(-1), big);
  EXPECT_EQ(*big_file->ReadAll(-1), big);  // Every Open reads from the start.
  EXPECT_TRUE(f->File("g")->InMemory());
  // The spilled file has no name in the folder.
  auto names = base::ListDir(dir.path());
  // The form is still alive at this point, so the folder is empty because the file has no name,
  // not because it was already cleaned up.
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

// Each body breaks one rule, and the error text has to name that rule, so a body refused for
// another reason does not pass.
TEST(Multipart, HostileBodiesFailCleanly) {
  std::string many;
  for (int i = 0; i < 20; ++i) many += part("Content-Disposition: form-data; name=\"a\"\r\n", "1");
  many += "--XyZ--\r\n";
  struct Case {
    const char* name;
    std::string body;
    MultipartLimits limits;
    const char* want;  // Part of the error text.
  };
  // Each set of limits lowers a single value and leaves the others at their defaults, so it is
  // clear which limit a case runs into.
  MultipartLimits few_parts;
  few_parts.max_parts = 10;
  MultipartLimits small_values;
  small_values.max_value_bytes = 100;
  MultipartLimits small_files;
  small_files.max_file_bytes = 100;
  MultipartLimits small_header;
  small_header.max_part_header_bytes = 256;
  // "--XyZjunk" is no boundary at all, so the reader skips it as preamble and runs into the end.
  // In "--XyZ \tjunk" the blank ends the boundary, and what follows makes the line malformed. The
  // size cases use 101 bytes against a limit of 100, and 20 parts against 10.
  const Case kCases[] = {
      {"empty body", "", {}, "unexpected end of body"},
      {"no boundary at all", std::string(200000, 'x'), {}, "unexpected end of body"},
      {"no closing delimiter",
       part("Content-Disposition: form-data; name=\"a\"\r\n", "1"),
       {},
       "unexpected end of body"},
      {"cut inside a part",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc",
       {},
       "unexpected end of body"},
      {"cut inside headers", "--XyZ\r\nContent-Disposition: form-da", {}, "unexpected end of body"},
      {"garbage after boundary", "--XyZjunk\r\n\r\nx", {}, "unexpected end of body"},
      {"bad boundary line", "--XyZ \tjunk\r\n\r\nx\r\n--XyZ--", {}, "malformed boundary line"},
      {"header without colon",
       "--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--",
       {},
       "malformed part header"},
      {"too many parts", many, few_parts, "message too large"},
      {"values too large",
       part("Content-Disposition: form-data; name=\"a\"\r\n", std::string(101, 'v')) + "--XyZ--",
       small_values, "message too large"},
      {"files too large",
       part("Content-Disposition: form-data; name=\"a\"; filename=\"f\"\r\n",
            std::string(101, 'v')) +
           "--XyZ--",
       small_files, "message too large"},
      {"endless header", "--XyZ\r\nX: " + std::string(100000, 'h'), small_header,
       "message too large"},
      {"endless header lines",
       "--XyZ\r\n" +
           [] {
             // Every line is short, six bytes, but together they make 6000 against a limit of 256,
             // so the limit must cover all header lines of a part and not each one alone.
             std::string s;
             for (int i = 0; i < 1000; ++i) s += "X: y\r\n";
             return s;
           }(),
       small_header, "message too large"},
  };
  for (const auto& c : kCases) {
    auto f = parse(c.body, c.limits);
    // ASSERT stops the loop here because the next line reads error(), which needs a failed result.
    ASSERT_FALSE(f) << c.name;
    EXPECT_THAT(f.error().Text(), HasSubstr(c.want)) << c.name;
  }
}

// The media type is compared without regard to case, and a quoted boundary may hold a space and a
// colon. A boundary has at most 70 characters, so 71 are refused, as is a quote that is never
// closed.
TEST(Multipart, BoundaryFromContentType) {
  EXPECT_EQ(*MultipartBoundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(*MultipartBoundary("Multipart/Form-Data; boundary=\"a b:c\""), "a b:c");
  EXPECT_FALSE(MultipartBoundary("text/plain; boundary=abc"));
  EXPECT_FALSE(MultipartBoundary("multipart/form-data"));
  EXPECT_FALSE(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'a')));
  EXPECT_FALSE(MultipartBoundary("multipart/form-data; boundary=\"abc"));
}

TEST(Multipart, ReadsFromARequestBodyInSmallPieces) {
  // A reader that hands out one byte at a time finds boundaries split across reads.
  class Trickle : public Reader {
   public:
    explicit Trickle(std::string s) : s_(std::move(s)) {}
    // Returns fewer bytes than asked for, which a reader may do at any time; 0 means the end of
    // the data.
    Result<std::size_t> Read(char* buf, std::size_t n) override {
      if (pos_ >= s_.size() || n == 0) return 0;
      buf[0] = s_[pos_++];
      return 1;
    }

   private:
    std::string s_;
    std::size_t pos_ = 0;
  };
  // The first value holds a CRLF, the delimiter and one dash, a single byte short of the closing
  // "--XyZ--". With one byte per read, the parser has to wait for the next byte and then give back
  // everything it held as content.
  std::string body = part("Content-Disposition: form-data; name=\"a\"\r\n", "x\r\n--XyZ-y") +
                     part("Content-Disposition: form-data; name=\"b\"\r\n", "") + "--XyZ--";
  Trickle in(body);
  auto f = ReadMultipartForm(in, "XyZ", {});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->values.Get("a"), "x\r\n--XyZ-y");
  EXPECT_EQ(f->values.Get("b"), "");

  // This overload takes the boundary from the request's Content-Type instead of an argument.
  Request r =
      Request::Make("POST", "/", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body);
  auto g = ReadMultipartForm(r, {});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->values.Get("b"), "");
}

TEST(Cookies, ParseSkipsMalformedPairs) {
  // Four of the seven pairs remain: a, b without its quotes, c with an empty value, and e. Dropped
  // are the name with a space, the pair without a name, and d, whose value has a quote inside.
  auto cs = ParseCookies(" a=1; b=\"two words\"; bad name=x; =novalue; c=; d=x\"y; e=ok ");
  ASSERT_EQ(cs.size(), 4u);
  EXPECT_EQ(cs[0].name, "a");
  EXPECT_EQ(cs[1].value, "two words");
  EXPECT_EQ(cs[2].name, "c");
  EXPECT_EQ(cs[2].value, "");
  EXPECT_EQ(cs[3].value, "ok");

  Request r = Request::Make("GET", "/", {{"Cookie", "x=1; y=2"}, {"Cookie", "y=3"}});
  // Both Cookie headers are read in order and the first y wins, while Cookies() keeps all three
  // pairs.
  EXPECT_EQ(*r.CookieValue("y"), "2");
  EXPECT_FALSE(r.CookieValue("z"));
  EXPECT_EQ(r.Cookies().size(), 3u);
}

TEST(Cookies, SetCookieAttributes) {
  Cookie c;
  c.name = "wendrix_session";
  c.value = "abc";
  c.path = "/";
  c.expires = base::FromUnix(1700000000);
  c.http_only = true;
  c.secure = true;
  c.same_site = SameSite::kLax;
  EXPECT_EQ(c.String(),
            "wendrix_session=abc; Path=/; Expires=Tue, 14 Nov 2023 22:13:20 GMT; HttpOnly; Secure; "
            "SameSite=Lax");

  Cookie del;
  del.name = "wendrix_notice";
  del.path = "/";
  // Zero is a value of its own and gets written, which tells the browser to delete the cookie at
  // once. The cookie above leaves the field unset and has no Max-Age.
  del.max_age = 0;
  EXPECT_EQ(del.String(), "wendrix_notice=; Path=/; Max-Age=0");

  Cookie odd;
  odd.name = "n";
  // The semicolon, quote, backslash, CR and LF are dropped, which leaves "a bcde", quoted because
  // of the space. The semicolon in the path goes too, as it would otherwise start a new attribute.
  odd.value = "a b;c\"d\\e\r\n";
  odd.path = "/x;evil";
  odd.max_age = 120;
  EXPECT_EQ(odd.String(), "n=\"a bcde\"; Path=/xevil; Max-Age=120");

  Cookie badname;
  badname.name = "a b";
  // A cookie with an unusable name turns into an empty string, and SetCookie then adds no header,
  // so the recorder below holds a single one.
  EXPECT_EQ(badname.String(), "");
  Recorder w;
  SetCookie(w, badname);
  SetCookie(w, del);
  EXPECT_EQ(w.Header().Values("Set-Cookie").size(), 1u);
}

TEST(Headers, CaseInsensitiveMultiValuesAndNoInjection) {
  Headers h;
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  // CR and LF each become a space, hence the two spaces in the result; kept as they are, they
  // would end the line and start a second header.
  h.Set("Location", "/a\r\nSet-Cookie: evil=1");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("X-A").size(), 2u);
  EXPECT_EQ(h.Get("location"), "/a  Set-Cookie: evil=1");
  // Removes every value of the name, whatever the spelling used when it was added.
  h.Del("X-A");
  EXPECT_FALSE(h.Has("x-a"));
}

// One second written in the current form, in the older one with a two-digit year, where 94 reads
// as 1994, and in the asctime form, whose day is padded with a space.
TEST(HTTPDate, FormatsAndParsesTheThreeForms) {
  base::Time t = base::FromUnix(784111777);
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(*ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  EXPECT_EQ(*ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), t);
  EXPECT_EQ(*ParseHTTPDate("Sun Nov  6 08:49:37 1994"), t);
  // The first real date lacks its zone and is refused, not taken as UTC; the others have a day or
  // a month that does not exist.
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37",
                          "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(bad)) << bad;
  }
}

TEST(Target, ParsesOriginAndAbsoluteForms) {
  auto t = ParseTarget("/a%20b/c?x=1&y");
  ASSERT_TRUE(t);
  // path is decoded for matching and raw_path keeps the escapes as sent. The query stays raw,
  // since splitting it after decoding would confuse an escaped '&' with a separator.
  EXPECT_EQ(t->path, "/a b/c");
  EXPECT_EQ(t->raw_path, "/a%20b/c");
  EXPECT_EQ(t->raw_query, "x=1&y");
  auto abs = ParseTarget("http://example.test:8080/p?q");
  ASSERT_TRUE(abs);
  // Scheme and host of the absolute form are accepted and left out of the path.
  EXPECT_EQ(abs->raw_path, "/p");
  EXPECT_EQ(abs->raw_query, "q");
  // Bytes that a path may not hold are escaped, so a redirect to it stays a path.
  EXPECT_EQ(ParseTarget("/\\evil.test/\"<x>")->raw_path, "/%5Cevil.test/%22%3Cx%3E");
  EXPECT_FALSE(ParseTarget("*"));
  EXPECT_FALSE(ParseTarget("/a%zz"));
  EXPECT_FALSE(ParseTarget("ftp://x/"));
}

TEST(Redirect, ResolvesRelativeTargetsAndEscapesTheBody) {
  Request r = Request::Make("GET", "/a/b/c");
  Recorder w;
  // Resolved against the request path: /a/b/c lies in /a/b/, ".." leads to /a/, and the result is
  // /a/d. The query goes into the header unchanged but is escaped for HTML in the body, where <1>
  // would otherwise be read as a tag.
  Redirect(w, r, "../d?x=<1>", 303);
  EXPECT_EQ(w.Code(), 303);
  EXPECT_EQ(w.SentHeaders().Get("Location"), "/a/d?x=<1>");
  EXPECT_THAT(w.Body(), HasSubstr("href=\"/a/d?x=&lt;1&gt;\""));
  Recorder w2;
  Request post = Request::Make("POST", "/a/");
  Redirect(w2, post, "https://elsewhere.test/x", 302);
  EXPECT_EQ(w2.SentHeaders().Get("Location"), "https://elsewhere.test/x");
  // The link in the body is written for the GET above; the answer to a POST carries the header
  // alone.
  EXPECT_EQ(w2.Body(), "");
}

}  // namespace
}  // namespace wendrix::http
