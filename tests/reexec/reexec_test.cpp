/*
 * Tests restarting a program in place, from both outcomes. A successful restart replaces the
 * running code, so it is done in a separate probe program, whose two runs leave report files that
 * are compared here. A failed restart is done in the test process itself, which must get an error
 * back and find its signal mask and descriptor flags as they were.
 */
#include "reexec/reexec.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/exec.h"
#include "base/files.h"
#include "base/strings.h"
#include "support/testutil.h"

namespace wendrix::reexec {
namespace {

using ::testing::HasSubstr;

std::map<std::string, std::string> fieldsOf(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const auto& line : base::Split(text, "\n")) {
    // Splits at the first equals sign only, because the descriptor list contains more of them:
    // "fds=5=/tmp/x/kept;" gives the key "fds" and the value "5=/tmp/x/kept;".
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST(Exec, RestartsInPlaceWithSameArgsAndEnvAndFreesDescriptors) {
  testing::TempDir dir;
  base::Command cmd;
  cmd.argv = {REEXEC_PROBE, dir.path(), "--flag", "a value"};
  cmd.env = base::Env::FromProcess().Set("WXTEST_MARK", "kept across");
  cmd.timeout = std::chrono::seconds(60);
  auto out = base::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // The probe returns 0 only at the end of its second run; if Exec comes back in the first run, it
  // exits with 5.
  ASSERT_EQ(out->exit_code, 0) << out->err;

  auto first = base::Split(base::Trim(*base::ReadFile(dir.Sub("first"))), " ");
  auto second = fieldsOf(*base::ReadFile(dir.Sub("second")));
  // Replacing the program keeps the process id, whereas a newly started child would report another
  // one.
  EXPECT_EQ(second["pid"], first.at(0)) << "the same process runs the fresh copy";
  EXPECT_EQ(second["args"], std::string(REEXEC_PROBE) + "|" + dir.path() + "|--flag|a value|");
  EXPECT_EQ(second["mark"], "kept across");
  EXPECT_EQ(second["rebind"], "yes") << "the listening socket was closed, the port is free";
  EXPECT_THAT(second["fds"], ::testing::Not(HasSubstr("socket:")));
  EXPECT_THAT(second["fds"], ::testing::Not(HasSubstr("/held")));
  EXPECT_THAT(second["fds"], HasSubstr("/kept")) << "a descriptor asked for crosses over";
  // The probe blocks SIGTERM before restarting and a signal mask is inherited across exec, so 0
  // shows that the block was lifted on the way.
  EXPECT_EQ(second["sigterm_blocked"], "0");
}

TEST(Exec, FailedStartReturnsTheErrorAndKeepsTheProcess) {
  sigset_t term, before, after;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Blocking SIGTERM first makes a restored mask distinguishable from an emptied one; the earlier
  // mask is kept to be put back at the end.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &before), 0);
  testing::TempDir dir;
  int kept = ::open(dir.Sub("kept").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(kept, 0);
  auto st = Exec("/nonexistent/wendrix", {}, Environment(), {kept});
  // To cross a restart the descriptor must lose this flag, so after a failure it has to be set
  // again. It is read before the descriptor is closed.
  EXPECT_EQ(::fcntl(kept, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "close-on-exec again";
  ::close(kept);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), HasSubstr("/nonexistent/wendrix"));
  EXPECT_TRUE(st.error().Is(base::ErrNotExist));
  ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGTERM), 1) << "the signal mask is restored";
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(OwnPath, NamesThisProgram) {
  auto self = OwnPath();
  ASSERT_TRUE(self.has_value());
  auto args = OwnArgs();
  ASSERT_TRUE(args.has_value());
  ASSERT_FALSE(args->empty());
  // Only the last path parts are compared, since the first argument may be a relative path.
  EXPECT_EQ(base::BaseName(*self), base::BaseName(args->front()));
  EXPECT_TRUE(base::IsAbsPath(*self));
}

}  // namespace
}  // namespace wendrix::reexec
