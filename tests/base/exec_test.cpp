/*
 * Runs real child processes through Run and Process and checks their output, their end and what
 * they inherit. Run collects everything and returns when the child is done, while Process hands
 * out a live child to read from and wait for. The tests that kill look in /proc afterwards,
 * because a grandchild can outlive the child that was waited for.
 */
#include "base/exec.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/files.h"
#include "support/testutil.h"

namespace wendrix::base {
namespace {

Command sh(const std::string& script) {
  Command c;
  c.argv = {"/bin/sh", "-c", script};
  return c;
}

// The process ids of every live process in the group.
std::vector<int> groupMembers(pid_t pgid) {
  std::vector<int> out;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    int pid = atoi(e->d_name);
    // atoi gives 0 for names that are not numbers, which skips the other entries of /proc.
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A process may end between the listing and this read; it then no longer counts.
    if (!std::getline(f, line)) continue;
    // Fields after the command's closing parenthesis: state ppid pgrp.
    auto close = line.rfind(')');
    // The search runs from the right because a command name may itself contain a parenthesis.
    // Adding 2 steps over the ")" and the space.
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid, pgrp;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z") out.push_back(pid);
  }
  closedir(d);
  return out;
}

TEST(Run, CapturesStreamsStatusAndInput) {
  Command c = sh("cat; echo err >&2; exit 3");
  c.input = "hello";
  auto out = base::Run(Context::Background(), c);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->out, "hello");
  EXPECT_EQ(out->err, "err\n");
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(ExitText(*out), "exit status 3");
}

TEST(Run, LargeInputAndOutputDoNotDeadlock) {
  Command c = sh("cat; head -c 300000 /dev/zero >&2");
  // Three MiB is more than a pipe holds, so writing all input before reading any output would
  // leave parent and child waiting for each other.
  c.input = std::string(3 << 20, 'x');
  auto out = base::Run(Context::Background(), c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out.size(), c.input.size());
  EXPECT_EQ(out->err.size(), 300000u);
}

TEST(Run, EnvironmentIsExactlyTheMap) {
  Command c = sh("echo \"$A|$WENDRIX_ROLE|$B\"");
  Env e;
  // The second Set of a name replaces the first. B is never set and must come out empty.
  e.Set("A", "1").Set("WENDRIX_ROLE", "reader").Set("WENDRIX_ROLE", "maintainer");
  e.Set("PATH", "/usr/bin:/bin");
  c.env = e;
  auto out = base::Run(Context::Background(), c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "1|maintainer|\n");
}

TEST(Env, FromProcessDropsOurOwnVariables) {
  setenv("WENDRIX_ROLE", "maintainer", 1);
  Env e = Env::FromProcess();
  unsetenv("WENDRIX_ROLE");
  EXPECT_FALSE(e.Get("WENDRIX_ROLE"));
  EXPECT_TRUE(e.Get("PATH"));
}

TEST(Run, OutputLimitStopsTheChild) {
  Command c = sh("yes");
  // "yes" does not stop by itself, so Run returns only if reaching the limit ends the child. The
  // output is cut at exactly 1000 bytes.
  c.output_limit = 1000;
  auto out = base::Run(Context::Background(), c);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->limited);
  EXPECT_EQ(out->out.size(), 1000u);
}

TEST(Run, MissingProgramIsAnError) {
  Command c;
  c.argv = {"/nonexistent/program"};
  auto out = base::Run(Context::Background(), c);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(ErrNotExist)) << out.error().Text();
}

TEST(Run, CancellationKillsTheWholeProcessGroup) {
  testing::TempDir dir;
  std::string pidFile = dir.Sub("pid");
  // The child starts a grandchild that would outlive it and records the group id.
  Command c = sh("sleep 600 & echo $$ > " + pidFile + "; wait");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([&, cancel = cancel] {
    // The shell creates the file before echo fills it, so existence alone could cancel too early
    // and leave no id to read.
    testing::WaitFor([&] { return Exists(pidFile) && !ReadFile(pidFile)->empty(); });
    cancel();
  });
  auto out = base::Run(ctx, c);
  stopper.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(ErrCanceled));
  // $$ is the shell's own process id, which is also the group id because the child leads its own
  // group.
  pid_t pgid = std::stoi(*ReadFile(pidFile));
  EXPECT_TRUE(testing::WaitFor([&] { return groupMembers(pgid).empty(); }))
      << "orphans left in group " << pgid;
}

TEST(Run, TimeoutEndsTheChild) {
  Command c = sh("sleep 600");
  c.timeout = std::chrono::milliseconds(200);
  auto out = base::Run(Context::Background(), c);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(ErrDeadlineExceeded));  // Not the child's own end.
}

TEST(Process, StreamsAndIsKilledWithItsGroupOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto p = Process::Start(ctx, sh("echo ready; sleep 600 & wait"), {});
  ASSERT_TRUE(p) << p.error().Text();
  char buf[16];
  // Blocks until the child has written, so the cancel below hits a running script.
  ssize_t n = read(p->stdout_fd(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "ready\n");
  pid_t pgid = p->pid();
  cancel();
  Output o = p->Wait();
  EXPECT_EQ(o.term_signal, SIGKILL);
  EXPECT_TRUE(testing::WaitFor([&] { return groupMembers(pgid).empty(); }));
}

// Whether a process runs (a zombie no longer counts).
bool alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  return line.substr(line.rfind(')') + 2, 1) != "Z";
}

TEST(Process, ChildDiesWithTheProcessThatStartedIt) {
  testing::TempDir dir;
  std::string pidFile = dir.Sub("pid");
  Command c;
  // EXEC_PROBE is the path of the helper program, which starts a sleeper and writes its process id
  // to the file.
  c.argv = {EXEC_PROBE, "orphan", pidFile};
  auto probe = Process::Start(Context::Background(), c, {false, false, false});
  ASSERT_TRUE(probe) << probe.error().Text();
  ASSERT_TRUE(testing::WaitFor([&] { return Exists(pidFile); }));
  pid_t sleeper = std::stoi(*ReadFile(pidFile));
  // The thread that asked for the child has ended long since; the child runs on.
  EXPECT_TRUE(alive(sleeper));
  ::kill(probe->pid(), SIGKILL);
  // Reaps the probe, so that it does not remain as a zombie.
  probe->Wait();
  EXPECT_TRUE(testing::WaitFor([&] { return !alive(sleeper); }))
      << "the child outlived the process that started it";
  // Clean up after a failed check, or the sleeper would run on for up to ten minutes.
  if (alive(sleeper)) ::kill(sleeper, SIGKILL);
}

TEST(Run, ChildStartsWithNoSignalBlockedOrIgnoredByUs) {
  // An ignored signal stays ignored across exec, so the child gets the default back only if it is
  // reset before the program starts.
  IgnoreSigpipe();
  Command c;
  c.argv = {"cat", "/proc/self/status"};  // Looked up on PATH.
  auto out = base::Run(Context::Background(), c);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_NE(out->out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out->out;
  auto ign = out->out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  // Skips the 8 characters of "SigIgn:" and the tab, then reads 16 hex digits. Signal n is bit n -
  // 1, so SIGPIPE, 13 on Linux, is mask 0x1000.
  unsigned long long ignored = std::stoull(out->out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "SIGPIPE is still ignored in the child";
}

TEST(Run, StandardStreamsAndFolderReachTheChild) {
  testing::TempDir dir;
  // A descriptor leaked from the parent would add a line and raise the count above 4.
  Command c = sh("pwd; ls /proc/self/fd | wc -l");
  c.dir = dir.path();
  auto out = base::Run(Context::Background(), c);
  ASSERT_TRUE(out) << out.error().Text();
  // The folder, then 0, 1, 2 and the descriptor ls reads the folder through: nothing of ours.
  EXPECT_EQ(out->out, dir.path() + "\n4\n");
}

}  // namespace
}  // namespace wendrix::base
