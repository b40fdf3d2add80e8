// The raw view in the real wendrix serve over a repository made by a real push: the header set
// of every kind of content, the size limit exactly, downloads with names outside ASCII, any
// revision git resolves, and the paths and viewers it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "gitsite.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The value of a header in curl's dump (names compared in lower case), or "".
class RawTest : public ::testing::Test {
 protected:
  // Two commits give old.txt a different content at HEAD~1 than at HEAD, so the body alone tells
  // which revision was served. The other files exist in the second commit only. Failures are
  // recorded and collected in ready_.
  static void SetUpTestSuite() {
    site_ = new GitSite();
    store::User ann = site_->User("ann");
    repo_ = site_->Repo(ann, "files", "public");
    secret_ = site_->Repo(ann, "secret", "private");
    site_->Start();
    std::string work = site_->dir.Sub("work");
    EXPECT_EQ(site_->Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
    auto put = [&](const std::string& name, const std::string& content) {
      EXPECT_TRUE(
          base::MakeDirs(std::filesystem::path(work + "/" + name).parent_path().string(), 0755));
      EXPECT_TRUE(base::WriteFileAtomic(work + "/" + name, content, 0644));
    };
    put("old.txt", "old\n");
    EXPECT_EQ(site_->Git({"add", "-A"}, work).exit_code, 0);
    EXPECT_EQ(site_->Git({"commit", "-q", "-m", "one"}, work).exit_code, 0);
    put("old.txt", "new\n");
    put("docs/readme.txt", "hello <b>world</b>\n");
    put("fake.png", "just text\n");
    // Just the PNG signature and the start of the first chunk, 16 bytes: no complete picture, but
    // enough to be served as image/png. The length is needed because of the zero bytes.
    put("pic.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    put("blob.bin", std::string("ab\0cd", 5));
    put("draw.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n");
    put("Über café.txt", "grüße\n");
    // These two files differ by one byte, so together they pin the limit down exactly.
    put("at-limit.txt", std::string(kLimit, 'a'));
    put("over-limit.txt", std::string(kLimit + 1, 'a'));
    EXPECT_EQ(site_->Git({"add", "-A"}, work).exit_code, 0);
    EXPECT_EQ(site_->Git({"commit", "-q", "-m", "two"}, work).exit_code, 0);
    std::string token = site_->Token(ann);
    EXPECT_EQ(site_->Git({"push", "-q", site_->URL(repo_, "ann", token), "main"}, work).exit_code,
              0);
    // The private repository holds the same files, so its 404 below cannot mean that old.txt is
    // missing.
    EXPECT_EQ(site_->Git({"push", "-q", site_->URL(secret_, "ann", token), "main"}, work).exit_code,
              0);
    ready_ = !::testing::Test::HasFailure();
  }
  // A fixture that could not be made fails every test instead of skipping it.
  void SetUp() override { ASSERT_TRUE(ready_) << "the fixture repository could not be made"; }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  // Anonymous unless extra, which is passed on to curl, brings credentials.
  static CurlAnswer get(const std::string& path, const std::vector<std::string>& extra = {}) {
    return Curl(site_->URL(path), extra);
  }

  // 50 MiB: 50 * 1024 * 1024 bytes.
  static constexpr std::size_t kLimit = 52428800;
  static GitSite* site_;
  static bool ready_;
  static store::Repo repo_, secret_;
};
GitSite* RawTest::site_ = nullptr;
bool RawTest::ready_ = false;
store::Repo RawTest::repo_, RawTest::secret_;

TEST_F(RawTest, HeadersByKindOfContent) {
  // An empty disposition or binary means that the answer must not carry a value for that header.
  struct Case {
    std::string name, path, type, disposition, binary;
  };
  // The type follows the content, not the name: fake.png is served as text. An SVG is a picture
  // only with as=img exactly, and a download needs download=1 exactly; other values are ignored. A
  // name outside ASCII goes into filename* as percent-encoded UTF-8, so the "Ü" becomes %C3%9C.
  const Case kCases[] = {
      {"text", "docs/readme.txt", "text/plain; charset=utf-8", "", ""},
      {"text named .png", "fake.png", "text/plain; charset=utf-8", "", ""},
      {"a PNG", "pic.png", "image/png", "", "1"},
      {"binary, unknown extension", "blob.bin", "application/octet-stream",
       "inline; filename=blob.bin", "1"},
      {"SVG as text", "draw.svg", "text/plain; charset=utf-8", "", ""},
      {"SVG as picture", "draw.svg?as=img", "image/svg+xml", "", ""},
      {"SVG, other as", "draw.svg?as=image", "text/plain; charset=utf-8", "", ""},
      {"download", "docs/readme.txt?download=1", "application/octet-stream",
       "attachment; filename=readme.txt", ""},
      {"download other than 1", "docs/readme.txt?download=true", "text/plain; charset=utf-8", "",
       ""},
      {"download, name outside ASCII", "%C3%9Cber%20caf%C3%A9.txt?download=1",
       "application/octet-stream", "attachment; filename*=utf-8''%C3%9Cber%20caf%C3%A9.txt", ""},
  };
  for (const Case& c : kCases) {
    CurlAnswer a = get("/ann/files/-/raw/" + c.path);
    EXPECT_EQ(a.code, 200) << c.name;
    EXPECT_EQ(CurlHeader(a, "Content-Type"), c.type) << c.name;
    EXPECT_EQ(CurlHeader(a, "Content-Disposition"), c.disposition) << c.name;
    EXPECT_EQ(CurlHeader(a, "X-Wendrix-Binary"), c.binary) << c.name;
    EXPECT_EQ(CurlHeader(a, "X-Content-Type-Options"), "nosniff") << c.name;
    // The same policy for every kind of content. With default-src 'none' and a bare sandbox, a
    // browser runs no script from a file opened here, which matters for an SVG served as a
    // picture.
    EXPECT_EQ(CurlHeader(a, "Content-Security-Policy"),
              "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; sandbox")
        << c.name;
    // A browser may keep a copy but must ask again before using it, and shared caches may not
    // store it.
    EXPECT_EQ(CurlHeader(a, "Cache-Control"), "private, no-cache") << c.name;
  }
  // The markup comes back byte for byte, not escaped as on the file page.
  EXPECT_EQ(get("/ann/files/-/raw/docs/readme.txt").body, "hello <b>world</b>\n");
  EXPECT_EQ(get("/ann/files/-/raw/blob.bin").body, std::string("ab\0cd", 5));
  EXPECT_EQ(get("/ann/files/-/raw/%C3%9Cber%20caf%C3%A9.txt").body, "grüße\n");
}

TEST_F(RawTest, TheLimitIsServedAndOneByteMoreIsRefused) {
  CurlAnswer at = get("/ann/files/-/raw/at-limit.txt");
  EXPECT_EQ(at.code, 200);
  EXPECT_EQ(at.body.size(), kLimit);
  // Checks the content without comparing two 50 MiB strings, which a failure would print in full.
  EXPECT_EQ(at.body.find_first_not_of('a'), std::string::npos);
  CurlAnswer over = get("/ann/files/-/raw/over-limit.txt");
  // Refused as a whole with a short message, not cut off at the limit.
  EXPECT_EQ(over.code, 413);
  EXPECT_EQ(over.body, "This file is too large to show raw; use Download from git.\n");
}

TEST_F(RawTest, RevisionsPathsAndViewers) {
  struct Case {
    std::string name, path;
    int code;
    std::string body;
  };
  // The option case would be read by git as a flag if it were passed on unchecked; it gets the
  // plain 404. docs/..%2Fold.txt would lead to a file that exists, so its 404 shows that the path
  // itself is refused. A blank revision counts as none and gives the default branch.
  const Case kCases[] = {
      {"default branch", "/ann/files/-/raw/old.txt", 200, "new\n"},
      {"parent expression", "/ann/files/-/raw/old.txt?rev=HEAD~1", 200, "old\n"},
      {"blank revision", "/ann/files/-/raw/old.txt?rev=%20", 200, "new\n"},
      {"option revision", "/ann/files/-/raw/old.txt?rev=--output=/tmp/x", 404,
       "404 page not found\n"},
      {"missing file", "/ann/files/-/raw/nothing.txt", 404, "404 page not found\n"},
      {"missing revision", "/ann/files/-/raw/old.txt?rev=nope", 404, "404 page not found\n"},
      {"parent folder", "/ann/files/-/raw/docs/..%2Fold.txt", 404, "404 page not found\n"},
      {"empty path", "/ann/files/-/raw/", 404, "404 page not found\n"},
      {"folder", "/ann/files/-/raw/docs", 404, "404 page not found\n"},
      {"private, anonymous", "/ann/secret/-/raw/old.txt", 404, "404 page not found\n"},
      {"via .git name", "/ann/files.git/-/raw/old.txt", 200, "new\n"},
  };
  for (const Case& c : kCases) {
    CurlAnswer a = get(c.path);
    EXPECT_EQ(a.code, c.code) << c.name;
    // Compares the whole body, so the refusals must all give the same text, whatever their reason.
    EXPECT_EQ(a.body, c.body) << c.name;
  }
}

}  // namespace
}  // namespace wendrix::e2e
