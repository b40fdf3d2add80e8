// The real wendrix serve: start-up on a free loopback port with a temporary state folder, the
// health answer, the drain on SIGTERM, refusals at start, and the restart in place.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/exec.h"
#include "base/files.h"
#include "base/strings.h"
#include "support/serveproc.h"
#include "support/testutil.h"

namespace wendrix {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Running;

// Each test writes a configuration with ServeSite, runs the program on it as a child process and
// judges it from outside: by its output, its exit status, its answers to curl and the files in its
// state folder. The log line "Wendrix luistert" is the sign that requests can be sent, so the
// tests that need a serving process wait for it first. kDrain is the time a stop may take; with
// the five seconds added at each use, a server has 15 seconds to exit after SIGTERM.
constexpr auto kDrain = std::chrono::seconds(10);

// One installation with its own folder and port. The constructor body uses both dir and port to
// write the configuration, and starting is a separate step, so a test can first put files in the
// state folder.
struct ServeSite {
  testing::TempDir dir;
  int port = testing::FreePort();
  std::string config;
  // Only builds the path. The server makes the folder itself, which lets a test put a plain file
  // in its place.
  std::string state() const { return dir.Sub("state"); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  explicit ServeSite(const std::string& extra = "") {
    config = dir.Write("config.yml", "base_url: http://127.0.0.1:" + std::to_string(port) +
                                         "\nlisten: 127.0.0.1:" + std::to_string(port) +
                                         "\nstate_path: " + state() +
                                         "\nauth:\n  mode: dev\n  dev_user: rix\n" + extra);
  }

  // Can be called repeatedly on one site, which is how a second server gets onto the same state
  // folder. Another program can stand in for wendrix as long as it takes the same arguments.
  std::unique_ptr<Running> Start(const std::string& program = testing::WendrixBinary(),
                                 base::Env env = base::Env::FromProcess()) const {
    return Running::Start({program, "serve", "--config", config}, std::move(env));
  }
};

// curl's answer: the status line's code and the body, or the failure.
struct Answer {
  // Stays 0 when curl itself failed; an HTTP error still arrives here as its own code, because
  // curl runs without --fail.
  int code = 0;
  std::string body;
};
Answer curl(const std::string& url, bool head = false) {
  base::Command cmd;
  cmd.argv = {"curl", "-sS", "--max-time", "300", "-o", "-", "-w", "\n%{http_code}"};
  if (head) cmd.argv.push_back("-I");
  cmd.argv.push_back(url);
  auto out = base::Run(base::Context::Background(), cmd);
  Answer a;
  if (!out || !out->ok()) return a;
  // The -w format puts a newline and the code behind the body, so the last newline is the cut,
  // whatever the body holds. For "ok\n\n200" the body is "ok\n" and the code 200.
  auto cut = out->out.rfind('\n');
  a.body = out->out.substr(0, cut);
  a.code = std::stoi(out->out.substr(cut + 1));
  return a;
}

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat); a
// re-executed program keeps it, a new process gets its own.
std::string startTime(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return "";
  // The program name in parentheses may itself hold spaces or a parenthesis, so counting starts
  // after the last one. The first field there is number 3, which puts field 22 at index 19.
  auto fields = base::Fields(stat->substr(stat->rfind(')') + 2));
  return fields.size() > 19 ? fields[19] : "";
}

TEST(Serve, AnswersThenDrainsOnTerminate) {
  // Lines 7 to 9 of the file; the two typing errors are ignored, each with a warning.
  ServeSite site(
      "storage_path: /nonexistent/wendrix-data\nlsiten: 0.0.0.0:1\nssh: {enabeld: true}\n");
  auto srv = site.Start();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(srv->WaitLog("msg=\"Wendrix luistert\"")) << srv->Out() << srv->Err();
  EXPECT_THAT(srv->Out(), HasSubstr("level=INFO msg=\"Wendrix luistert\" addr=127.0.0.1:" +
                                    std::to_string(site.port) +
                                    " base=http://127.0.0.1:" + std::to_string(site.port) + "\n"));
  EXPECT_THAT(srv->Out(), HasSubstr("level=WARN msg=\"opslagpad niet bruikbaar\" "
                                    "path=/nonexistent/wendrix-data err=\"path does not exist\""))
      << "a storage path that fails the probe is logged and the server runs without one";
  EXPECT_THAT(srv->Out(), HasSubstr("level=WARN msg=\"auth.mode dev staat aan; doe dit niet op "));
  for (const char* typo : {"key=lsiten line=8", "key=ssh.enabeld line=9"})
    EXPECT_THAT(srv->Out(), HasSubstr("level=WARN msg=\"onbekende sleutel in de configuratie "
                                      "genegeerd\" " +
                                      std::string(typo) + "\n"));

  Answer health = curl(site.url("/healthz"));
  EXPECT_EQ(health.code, 200);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(curl(site.url("/healthz"), true).code, 200);

  auto info = base::Stat(site.state());
  // The mask 0022 takes away write bits for group and others, which 0750 does not have, so the
  // expected mode is simply 0750.
  EXPECT_EQ(info->mode & 0777, 0750u & ~0022u);
  EXPECT_TRUE(base::Exists(site.state() + "/secret.key"));
  EXPECT_TRUE(base::Exists(site.state() + "/wendrix.db"));

  srv->Signal(SIGTERM);
  srv->Signal(SIGINT);  // Later signals change nothing: the drain goes on and ends with 0.
  srv->Signal(SIGTERM);
  auto exit = srv->WaitExit(kDrain + std::chrono::seconds(5));
  ASSERT_TRUE(exit) << "still running after the drain time";
  // Nothing was running, so the drain ended as the last request did, not at its time limit.
  EXPECT_THAT(srv->Out(), HasSubstr("level=INFO msg=\"alle verzoeken afgehandeld\"\n"));
  EXPECT_THAT(srv->Out(), Not(HasSubstr("afvoertijd voorbij")));
  EXPECT_EQ(exit->exit_code, 0) << srv->Err();
  EXPECT_EQ(srv->Err(), "");
  EXPECT_FALSE(testing::PortAnswers(site.port)) << "the port is free again";
  // SQLite removes the -wal file when the last connection closes properly, so a file left behind
  // would mean an unclosed database.
  EXPECT_FALSE(base::Exists(site.state() + "/wendrix.db-wal")) << "the database was closed";
}

TEST(Serve, RefusalsAtStartEndWithOneLineAndStatusOne) {
  struct Case {
    std::string name;
    // Runs after the configuration is written and before the server starts.
    std::function<void(ServeSite&)> prepare;
    std::string stderr_has;
  };
  // The listening socket of the first case, or -1 when there is none. It lives outside the lambda
  // because it must stay open until that case's server has exited.
  int held = -1;
  const Case kCases[] = {
      {"address in use",
       [&held](ServeSite& s) {
         // SOCK_CLOEXEC keeps the started server from inheriting the socket.
         held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_in addr{};
         addr.sin_family = AF_INET;
         addr.sin_port = htons(static_cast<std::uint16_t>(s.port));
         addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         // On Linux a listening socket keeps the address taken even for a program that binds with
         // SO_REUSEADDR; a bound one alone might not.
         ASSERT_EQ(::listen(held, 1), 0);
       },
       "already in use"},
      {"state folder is a file", [](ServeSite& s) { s.dir.Write("state", "not a folder"); },
       "not a directory"},
      {"unreadable key", [](ServeSite& s) { s.dir.Write("state/secret.key", "too short"); },
       "secret.key moet 32 bytes zijn"},
      {"staged restore that cannot be applied",
       [](ServeSite& s) { s.dir.Write("state/.restore/READY", ""); }, "backup terugzetten: "},
  };
  for (const auto& c : kCases) {
    ServeSite site;
    c.prepare(site);
    auto srv = site.Start();
    ASSERT_TRUE(srv);
    auto exit = srv->WaitExit(std::chrono::seconds(30));
    ASSERT_TRUE(exit) << c.name << ": still running";
    EXPECT_EQ(exit->exit_code, 1) << c.name;
    std::string err = srv->Err();
    EXPECT_THAT(err, HasSubstr(c.stderr_has)) << c.name;
    // Exactly one newline means one complete line, with nothing before or after it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
    EXPECT_THAT(srv->Out(), Not(HasSubstr("Wendrix luistert"))) << c.name;
    EXPECT_FALSE(base::Exists(site.state() + "/wendrix.db-wal")) << c.name << ": store left open";
    // The exchange resets held to -1, so the later cases do not close a descriptor number that may
    // by then belong to something else.
    if (held >= 0) ::close(std::exchange(held, -1));
  }
}

// The configuration's own port or another one: a second serve of a running server's state
// folder stops before it touches anything there (here a staged restore that the first one
// would apply only at its next start), and the first one serves on.
TEST(Serve, ASecondStartOnTheSameStateStopsBeforeAnything) {
  ServeSite site;
  auto first = site.Start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->WaitLog("msg=\"Wendrix luistert\"")) << first->Out() << first->Err();
  // Written only once the first server listens; present at its start, this empty marker would make
  // it refuse, as in the test above.
  site.dir.Write("state/.restore/READY", "");

  std::string text = base::ReadFile(site.config).value_or("");
  const std::string listen = "listen: 127.0.0.1:" + std::to_string(site.port);
  ASSERT_NE(text.find(listen), std::string::npos);
  // Only the listen line changes and the state path stays, so with this file the refusal cannot
  // come from a port in use.
  text.replace(text.find(listen), listen.size(),
               "listen: 127.0.0.1:" + std::to_string(testing::FreePort()));
  const std::string other_port = site.dir.Write("other.yml", text);
  for (const std::string& config : {site.config, other_port}) {
    auto second = Running::Start({testing::WendrixBinary(), "serve", "--config", config},
                                 base::Env::FromProcess());
    ASSERT_TRUE(second);
    auto exit = second->WaitExit(std::chrono::seconds(30));
    ASSERT_TRUE(exit) << config << ": still running";
    EXPECT_EQ(exit->exit_code, 1) << config;
    // Compares the whole of stderr, including the first server's process id, so any extra output
    // fails too.
    EXPECT_EQ(second->Err(), "de state-map " + site.state() +
                                 " is in gebruik door een andere wendrix serve (proces " +
                                 std::to_string(first->pid()) +
                                 "); deze start is gestopt zonder iets te veranderen\n")
        << config;
    EXPECT_EQ(second->Out(), "") << config;
    EXPECT_TRUE(base::Exists(site.state() + "/.restore/READY")) << config;
    EXPECT_EQ(curl(site.url("/healthz")).body, "ok\n") << config;
  }
  first->Signal(SIGTERM);
  ASSERT_TRUE(first->WaitExit(kDrain + std::chrono::seconds(5)));
}

TEST(Serve, RestartRequestRunsAFreshCopyInTheSameProcess) {
  ServeSite site;
  // Just a path for now; the driver gets it through the environment, and writing the file below
  // sets off the restart.
  std::string trigger = site.dir.Sub("restart-now");
  auto srv = site.Start(SERVE_RESTART_DRIVER,
                        base::Env::FromProcess().Set("WXTEST_RESTART_TRIGGER", trigger));
  ASSERT_TRUE(srv);
  ASSERT_TRUE(srv->WaitLog("msg=\"Wendrix luistert\"")) << srv->Out() << srv->Err();
  pid_t pid = srv->pid();
  // Taken before the restart, because a process id alone could not tell a re-executed program from
  // a new process.
  std::string started = startTime(pid);
  ASSERT_NE(started, "");
  EXPECT_EQ(curl(site.url("/healthz")).body, "ok\n");

  site.dir.Write("restart-now", "");
  // Waits for the second occurrence, since the line from the first start is still in the collected
  // output.
  ASSERT_TRUE(srv->WaitLog("msg=\"Wendrix luistert\"", 2)) << srv->Out() << srv->Err();
  EXPECT_THAT(srv->Out(), HasSubstr("level=WARN msg=\"herstart na terugzetten van een backup\""));
  EXPECT_EQ(startTime(pid), started) << "the same process, not a new one";
  auto exe = base::Stat("/proc/" + std::to_string(pid) + "/exe");
  EXPECT_TRUE(exe && exe->exists);
  EXPECT_EQ(curl(site.url("/healthz")).body, "ok\n") << "the fresh copy answers";
  // The fresh copy holds the state folder's lock that it took over.
  auto second = site.Start();
  ASSERT_TRUE(second);
  auto refused = second->WaitExit(std::chrono::seconds(30));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->exit_code, 1);
  // An exec keeps the process id, so the refusal still names the original one. The message also
  // shows that the lock, not the shared port, stopped this start.
  EXPECT_THAT(second->Err(), HasSubstr("(proces " + std::to_string(pid) + ")"));

  // Signal handlers do not survive an exec, so an exit with 0 shows that the fresh copy set up its
  // own drain.
  srv->Signal(SIGTERM);
  auto exit = srv->WaitExit(kDrain + std::chrono::seconds(5));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 0) << srv->Err();
  EXPECT_FALSE(testing::PortAnswers(site.port));
}

}  // namespace
}  // namespace wendrix
