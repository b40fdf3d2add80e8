// ServeContent: conditional requests and single byte ranges.
#include "http/content.h"

#include <gtest/gtest.h>

#include "http/request.h"
#include "http/response.h"
#include "support/testutil.h"

namespace wendrix::http {
namespace {

// Digits and then letters make an offset readable from the byte found there: '5' is at 5, 'a' at
// 10 and 'j' at 19, the last position.
const std::string kData = "0123456789abcdefghij";  // 20 bytes.
// The same second as a number and as an HTTP date; the two have to change together. The tests use
// 22:13:19, one second earlier, as the stale date.
const base::Time kModified = base::FromUnix(1700000000);
const char* const kModifiedText = "Tue, 14 Nov 2023 22:13:20 GMT";

struct Answer {
  int code;
  std::string body;
  Headers headers;
};

// Runs one request through ServeContent and copies out what the recorder caught. The etag is
// passed bare, as v1, and shows up quoted in the header.
Answer get(Headers h, const std::string& method = "GET", const std::string& etag = "v1") {
  Request r = Request::Make(method, "/f", std::move(h));
  Recorder w;
  ServeContent(w, r, "text/plain", kData, kModified, etag);
  return {w.Code(), w.Body(), w.SentHeaders()};
}

TEST(ServeContent, FullAnswer) {
  Answer a = get({});
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, kData);
  EXPECT_EQ(a.headers.Get("Content-Length"), "20");
  EXPECT_EQ(a.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(a.headers.Get("ETag"), "\"v1\"");
  EXPECT_EQ(a.headers.Get("Last-Modified"), kModifiedText);
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain");
  // HEAD declares the length of the full content and sends no body.
  Answer head = get({}, "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Content-Length"), "20");
}

TEST(ServeContent, Ranges) {
  struct Case {
    const char* range;
    int code;
    const char* body;
    const char* content_range;
  };
  // There are three outcomes. A usable range gives 206: "bytes=-5" of 20 bytes starts at 20 - 5 =
  // 15 and ends at 19. A well-formed range that starts past the end or asks for no bytes gives 416
  // with the total size. Everything else is ignored and gives 200 with all the content.
  const Case kCases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/20"},
      {"bytes=18-", 206, "ij", "bytes 18-19/20"},
      {"bytes=-5", 206, "fghij", "bytes 15-19/20"},
      {"bytes=-50", 206, "0123456789abcdefghij", "bytes 0-19/20"},
      {"bytes=10-100", 206, "abcdefghij", "bytes 10-19/20"},
      {"bytes= 2-2 ", 206, "2", "bytes 2-2/20"},
      {"bytes=0-1,5-6", 200, "0123456789abcdefghij", ""},  // Several ranges: the whole thing.
      {"bytes=20-", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"bytes=20-30,40-", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"bytes=99999999999999999999-", 416, "invalid range: failed to overlap\n", "bytes */20"},
      // The unit is compared without regard to case.
      {"Bytes=1-2", 206, "12", "bytes 1-2/20"},
      // A last position or a suffix beyond 64 bits is clamped to the end.
      {"bytes=5-99999999999999999999", 206, "56789abcdefghij", "bytes 5-19/20"},
      {"bytes=5-9223372036854775808", 206, "56789abcdefghij", "bytes 5-19/20"},
      {"bytes=-99999999999999999999", 206, "0123456789abcdefghij", "bytes 0-19/20"},
      // A unit other than bytes, and a ranges-specifier that is not valid, are ignored: the
      // whole representation.
      {"items=0-1", 200, "0123456789abcdefghij", ""},
      {"lines=1-2", 200, "0123456789abcdefghij", ""},
      {"bytes=5-1", 200, "0123456789abcdefghij", ""},
      {"bytes=0-1,5-2", 200, "0123456789abcdefghij", ""},
      {"bytes=x-", 200, "0123456789abcdefghij", ""},
      {"bytes=1", 200, "0123456789abcdefghij", ""},
      {"bytes=--1", 200, "0123456789abcdefghij", ""},
      {"bytes=+1-2", 200, "0123456789abcdefghij", ""},
      {"bytes=", 200, "0123456789abcdefghij", ""},
      {"bytes", 200, "0123456789abcdefghij", ""},
  };
  for (const auto& c : kCases) {
    Answer a = get({{"Range", c.range}});
    EXPECT_EQ(a.code, c.code) << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
    // An empty expected value stands for a missing header, since Get returns an empty string for
    // it.
    EXPECT_EQ(a.headers.Get("Content-Range"), c.content_range) << c.range;
  }
}

TEST(ServeContent, Conditions) {
  struct Case {
    const char* name;
    Headers headers;
    const char* method;
    int code;
  };
  // If-None-Match compares weakly, so W/"v1" matches, while If-Match needs a strong tag and
  // rejects it. A matching If-None-Match answers GET and HEAD with 304 and other methods with 412.
  // A date equal to the modification time counts as not modified; one second earlier counts as
  // modified. A stale If-Range drops the range and sends everything with 200.
  const Case kCases[] = {
      {"etag matches", {{"If-None-Match", "\"v1\""}}, "GET", 304},
      {"weak etag matches", {{"If-None-Match", "\"x\", W/\"v1\""}}, "GET", 304},
      {"star", {{"If-None-Match", "*"}}, "HEAD", 304},
      {"etag differs", {{"If-None-Match", "\"v2\""}}, "GET", 200},
      {"none-match on POST", {{"If-None-Match", "\"v1\""}}, "POST", 412},
      {"not modified since", {{"If-Modified-Since", kModifiedText}}, "GET", 304},
      {"modified since", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, "GET", 200},
      {"bad date ignored", {{"If-Modified-Since", "soon"}}, "GET", 200},
      {"none-match wins over modified-since",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", kModifiedText}},
       "GET",
       200},
      {"if-match fails", {{"If-Match", "\"v2\""}}, "GET", 412},
      {"if-match weak never matches", {{"If-Match", "W/\"v1\""}}, "GET", 412},
      {"if-match ok", {{"If-Match", "\"v1\""}}, "GET", 200},
      {"unmodified since fails",
       {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}},
       "GET",
       412},
      {"if-range etag ok", {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}}, "GET", 206},
      {"if-range etag stale", {{"Range", "bytes=0-0"}, {"If-Range", "\"v0\""}}, "GET", 200},
      {"if-range date ok", {{"Range", "bytes=0-0"}, {"If-Range", kModifiedText}}, "GET", 206},
      {"if-range date stale",
       {{"Range", "bytes=0-0"}, {"If-Range", "Tue, 14 Nov 2023 22:13:19 GMT"}},
       "GET",
       200},
  };
  for (const auto& c : kCases) {
    // Each case runs against the default etag v1 and the time kModified, so the table lists
    // request headers only.
    Answer a = get(c.headers, c.method);
    EXPECT_EQ(a.code, c.code) << c.name;
    if (a.code == 304) {
      EXPECT_EQ(a.body, "") << c.name;
      EXPECT_FALSE(a.headers.Has("Content-Type")) << c.name;
      EXPECT_FALSE(a.headers.Has("Last-Modified")) << c.name;  // The ETag says it all.
      EXPECT_EQ(a.headers.Get("ETag"), "\"v1\"") << c.name;
    }
  }
}

TEST(ServeContent, FromAFile) {
  testing::TempDir dir;
  std::string path = dir.Write("f.bin", kData);
  // Filled in by OpenFileContent and handed on to ServeContent, as the content object is passed
  // separately from its time.
  base::Time mt;
  auto src = OpenFileContent(path, &mt);
  ASSERT_TRUE(src);
  EXPECT_EQ((*src)->Size(), 20);
  Request r = Request::Make("GET", "/f", {{"Range", "bytes=5-9"}});
  Recorder w;
  // Neither a type nor an etag is given: the type falls back to application/octet-stream, and no
  // ETag header is sent.
  ServeContent(w, r, "", **src, mt);
  EXPECT_EQ(w.Code(), 206);
  EXPECT_EQ(w.Body(), "56789");
  EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(w.SentHeaders().Has("ETag"));
  // A folder can be opened like a file on Linux but has no content to serve, so it must be refused
  // just like a missing path.
  EXPECT_FALSE(OpenFileContent(dir.path()));
  EXPECT_FALSE(OpenFileContent(dir.Sub("missing")));
}

}  // namespace
}  // namespace wendrix::http
