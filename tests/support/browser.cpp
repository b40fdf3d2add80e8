/*
 * Runs one headless Chromium as a child process and drives a single tab of it with NUL-terminated
 * JSON messages over two pipes. Start spawns the browser, attaches to the tab and enables the
 * event domains; it has to succeed before the other methods can be used. Commands pass through
 * Impl::call, which sets aside the events that arrive before its answer. waitFor searches that
 * shared list, and drainProblems turns it into texts and empties it, so the order of clearing,
 * commanding, waiting and draining matters. Screenshot stands apart: it runs a separate one-shot
 * browser without pipes.
 */
#include "support/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "base/exec.h"
#include "base/files.h"

extern char** environ;

namespace wendrix::testing {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Each call and each waitFor counts its own 30 seconds, so a navigation and the wait for its load
// event can together take up to 60.
constexpr auto kCallTimeout = std::chrono::seconds(30);

// The flags every run gets: no sandbox (containers), no GPU, and nothing that talks to the
// network on its own.
std::vector<std::string> baseFlags(const std::string& profile) {
  return {std::string(kChromium),
          "--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-quic",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--user-data-dir=" + profile};
}

// A descriptor above the ones the child gets (3 and 4), close-on-exec.
int high(int fd) {
  // The copy gets the lowest free number from 10 up. Without this a pipe end could itself be 3 or
  // 4 and be overwritten by the dup2 actions that set up the child.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return moved;
}

// A script run before any of the page's own: records CSP violations, which the page cannot
// prevent since the protocol's scripts are exempt from the policy.
constexpr std::string_view kWatchCSP =
    "window.__wxViolations = [];"
    "document.addEventListener('securitypolicyviolation', function (e) {"
    "  window.__wxViolations.push('csp ' + e.violatedDirective + ' ' + e.blockedURI + ' ' +"
    "    (e.sourceFile || '') + ':' + e.lineNumber);"
    "});";

}  // namespace

bool HaveChromium() { return access(std::string(kChromium).c_str(), X_OK) == 0; }

struct Browser::Impl {
  TempDir profile;
  pid_t pid = -1;
  int to = -1;    // We write commands here (the browser's fd 3).
  int from = -1;  // We read answers and events here (the browser's fd 4).
  // Bytes read but not yet handed out: possibly several messages, or the beginning of one.
  std::string buf;
  int next_id = 0;
  // Empty until Start has attached to the tab; call then leaves sessionId out and the command goes
  // to the browser itself.
  std::string session;
  // In order of arrival. A matched event stays here, so a later waitFor for the same method would
  // succeed at once unless the list was cleared first.
  std::vector<json> events;

  ~Impl() {
    if (to >= 0) close(to);
    if (from >= 0) close(from);
  }

  Status send(const json& msg) {
    // dump escapes control characters inside strings, so the NUL added below can only mean the end
    // of the message.
    std::string line = msg.dump();
    line.push_back('\0');
    std::string_view rest = line;
    // A pipe may take just part of a long message; the loop goes on from the first unwritten byte.
    while (!rest.empty()) {
      ssize_t n = write(to, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(Error("devtools: the browser closed its pipe"));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // The next message, within the deadline.
  Result<json> receive(Clock::time_point deadline) {
    for (;;) {
      // Buffered messages come before the clock and the pipe: one read can bring several, and poll
      // would not report those already taken out of the pipe.
      if (auto end = buf.find('\0'); end != std::string::npos) {
        std::string msg = buf.substr(0, end);
        buf.erase(0, end + 1);
        auto parsed = json::parse(msg, nullptr, false);
        if (parsed.is_discarded()) return Fail(Error("devtools: bad message " + msg));
        return parsed;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Fail(Error("devtools: no answer in time"));
      pollfd p{from, POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      // After a timeout the loop returns to the deadline check, which gives the error.
      if (ready <= 0) continue;
      char chunk[65536];
      ssize_t n = read(from, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(Error("devtools: the browser closed its pipe"));
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends a command and waits for its answer, keeping the events that arrive meanwhile.
  Result<json> call(std::string_view method, json params = json::object(), bool in_session = true) {
    json msg = {{"id", ++next_id}, {"method", method}, {"params", std::move(params)}};
    if (in_session && !session.empty()) msg["sessionId"] = session;
    const int id = next_id;
    TRY(send(msg));
    // Set once for the whole wait, so a steady stream of events cannot prolong it.
    const auto deadline = Clock::now() + kCallTimeout;
    for (;;) {
      json m = TRY(receive(deadline));
      // Events carry no id. An answer with another id is set aside like an event.
      if (m.contains("id") && m["id"] == id) {
        if (m.contains("error")) {
          return Fail(Error("devtools: " + std::string(method) + ": " + m["error"].dump()));
        }
        return m["result"];
      }
      events.push_back(std::move(m));
    }
  }

  // Waits for an event of this session.
  Status waitFor(std::string_view method) {
    // The event may have come before the answer to the command that caused it, in which case call
    // has already stored it and it will not arrive again.
    for (const json& e : events) {
      if (e.value("method", "") == method && e.value("sessionId", "") == session) return {};
    }
    const auto deadline = Clock::now() + kCallTimeout;
    for (;;) {
      json m = TRY(receive(deadline));
      // Decided before the move below, which leaves m without its contents.
      const bool hit = m.value("method", "") == method && m.value("sessionId", "") == session;
      events.push_back(std::move(m));
      if (hit) return {};
    }
  }

  // Turns the collected events into problem texts and forgets them.
  std::vector<std::string> drainProblems() {
    std::vector<std::string> out;
    for (const json& e : events) {
      const std::string method = e.value("method", "");
      const json& p = e.contains("params") ? e["params"] : json::object();
      if (method == "Runtime.consoleAPICalled") {
        const std::string type = p.value("type", "");
        if (type != "error" && type != "warning" && type != "assert") continue;
        std::string text = "console." + type + ":";
        for (const json& a : p.value("args", json::array())) {
          // Plain values carry "value" and are printed as JSON, objects usually just a
          // description: console.error("x", 1) becomes console.error: "x" 1.
          text += " " + (a.contains("value") ? a["value"].dump() : a.value("description", ""));
        }
        out.push_back(text);
      } else if (method == "Runtime.exceptionThrown") {
        const json& d = p.value("exceptionDetails", json::object());
        std::string text = "exception: " + d.value("text", "");
        if (d.contains("exception")) text += " " + d["exception"].value("description", "");
        out.push_back(text);
      } else if (method == "Log.entryAdded") {
        const json& entry = p.value("entry", json::object());
        const std::string level = entry.value("level", "");
        if (level != "error" && level != "warning") continue;
        // The URL is part of the text because SetSessionCookie recognises the icon request by it.
        out.push_back(entry.value("source", "") + " " + level + ": " + entry.value("text", "") +
                      " " + entry.value("url", ""));
      }
    }
    events.clear();
    return out;
  }
};

Result<std::unique_ptr<Browser>> Browser::Start() {
  auto b = std::unique_ptr<Browser>(new Browser());
  b->impl_ = std::make_unique<Impl>();
  Impl& im = *b->impl_;

  int down[2], up[2];
  if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return Fail(Error("pipe"));
  // The child reads commands from the first pipe and writes answers to the second; the two ends
  // left over are ours.
  const int child_in = high(down[0]), child_out = high(up[1]);
  im.to = high(down[1]);
  im.from = high(up[0]);

  std::vector<std::string> args = baseFlags(im.profile.Sub("profile"));
  args.push_back("--remote-debugging-pipe");
  args.push_back("about:blank");
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string log = im.profile.Sub("chromium.log");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // The actions run in this order in the child. Descriptors made by dup2 lack close-on-exec, so 3
  // and 4 survive the exec while the originals close.
  posix_spawn_file_actions_adddup2(&fa, child_in, 3);
  posix_spawn_file_actions_adddup2(&fa, child_out, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // Its own group, to stop it whole.
  // Zero makes the child's own pid the group id, which is why the destructor can signal -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawn(&im.pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Were our copy of the child's write end left open, read would never report the end of the pipe
  // after the browser exits.
  close(child_in);
  close(child_out);
  if (rc != 0) {
    // Tells the destructor that there is no process to close or reap.
    im.pid = -1;
    return Fail(Error("start chromium: " + std::string(strerror(rc))));
  }

  // From here on a failing TRY destroys b, whose destructor shuts down the browser already
  // running.
  auto target = TRY(im.call("Target.createTarget", {{"url", "about:blank"}}, false));
  // With flatten, the tab's messages travel on the same pipe, marked with a sessionId, which call
  // adds and waitFor compares.
  auto attached = TRY(im.call("Target.attachToTarget",
                              {{"targetId", target["targetId"]}, {"flatten", true}}, false));
  im.session = attached["sessionId"];
  // Page brings the load event; Runtime and Log bring the console calls, exceptions and log
  // entries that drainProblems reads.
  for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable"}) {
    TRY(im.call(domain));
  }
  TRY(im.call("Page.addScriptToEvaluateOnNewDocument", {{"source", std::string(kWatchCSP)}}));
  return b;
}

Browser::~Browser() {
  if (!impl_ || impl_->pid < 0) return;
  Impl& im = *impl_;
  (void)im.call("Browser.close", json::object(), false);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  // Zero means still running. The pipes stay open during this wait, since Impl is destroyed after
  // this body.
  while (waitpid(im.pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(-im.pid, SIGKILL);
      waitpid(im.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Helpers of the browser that outlived it belong to its group.
  kill(-im.pid, SIGKILL);
}

Result<std::vector<std::string>> Browser::Load(std::string_view url) {
  Impl& im = *impl_;
  // Chromium drops the loads in flight when the machine's network changes, as when a docker
  // test beside this one starts a container and its interface comes or goes. Such a load is
  // made again, a few times; every other problem is the page's own.
  for (int attempt = 1;; ++attempt) {
    // A load event left from the previous page would otherwise end the wait below at once.
    im.events.clear();
    TRY(im.call("Page.navigate", {{"url", std::string(url)}}));
    TRY(im.waitFor("Page.loadEventFired"));
    std::vector<std::string> problems = TRY(Problems());
    // The third attempt returns what it found, even if the network changed again.
    if (!NetworkChanged(problems) || attempt == 3) return problems;
  }
}

bool Browser::NetworkChanged(const std::vector<std::string>& problems) {
  return std::any_of(problems.begin(), problems.end(), [](const std::string& p) {
    return p.find("net::ERR_NETWORK_CHANGED") != std::string::npos;
  });
}

Result<std::string> Browser::Eval(std::string_view expression) {
  auto r = TRY(impl_->call(
      "Runtime.evaluate",
      {{"expression", std::string(expression)}, {"returnByValue", true}, {"awaitPromise", true}}));
  // A script that throws still gets a regular answer, so call does not see it as an error.
  if (r.contains("exceptionDetails")) {
    return Fail(Error("script failed: " + r["exceptionDetails"].dump()));
  }
  const json& v = r["result"];
  // An undefined result has no value and becomes "null". A string keeps its JSON quotes.
  return v.contains("value") ? v["value"].dump() : std::string("null");
}

Result<std::vector<std::string>> Browser::Click(std::string_view selector) {
  Impl& im = *impl_;
  im.events.clear();
  // Dumping the selector as JSON makes it a quoted script literal: a[href="/x"] goes in as
  // "a[href=\"/x\"]".
  auto clicked = TRY(Eval("(() => { const e = document.querySelector(" + json(selector).dump() +
                          "); if (!e) return false; e.click(); return true; })()"));
  if (clicked != "true") return Fail(Error("nothing matches " + std::string(selector)));
  // A click that loads no page ends here with the timeout error.
  TRY(im.waitFor("Page.loadEventFired"));
  return Problems();
}

Result<std::string> Browser::CapturePNG() {
  auto shot = TRY(impl_->call("Page.captureScreenshot", {{"format", "png"}}));
  return base::Base64Decode(shot.value("data", ""));
}

Status Browser::SetViewport(int width, int height) {
  TRY(impl_->call(
      "Emulation.setDeviceMetricsOverride",
      {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}));
  return {};
}

Result<std::vector<std::string>> Browser::Problems() {
  // Fonts and a frame: whatever the page loads late has been asked for and answered when
  // this resolves, and the events before the answer are already in.
  auto violations =
      TRY(Eval("document.fonts.ready.then(() => new Promise(r => requestAnimationFrame(() => "
               "r(window.__wxViolations || []))))"));
  std::vector<std::string> out = impl_->drainProblems();
  // Eval returned the array as JSON text. These violations follow the problems taken from events.
  for (const json& v : json::parse(violations)) out.push_back(v.get<std::string>());
  return out;
}

Status Screenshot(std::string_view url, const std::string& path, int width, int height) {
  // A profile of its own, so cookies set in a Browser do not apply to this picture.
  TempDir profile;
  base::Command cmd;
  cmd.argv = baseFlags(profile.Sub("profile"));
  cmd.argv.push_back("--hide-scrollbars");
  cmd.argv.push_back("--window-size=" + std::to_string(width) + "," + std::to_string(height));
  cmd.argv.push_back("--screenshot=" + path);
  cmd.argv.push_back(std::string(url));
  cmd.timeout = std::chrono::seconds(60);
  auto out = TRY(base::Run(base::Context::Background(), cmd));
  if (!out.ok())
    return Fail(Error("chromium --screenshot: " + base::ExitText(out) + ": " + out.err));
  return {};
}

Status SetSessionCookie(Browser& b, std::string_view plain_url, const std::string& session_id) {
  auto favicon = [](const std::vector<std::string>& seen) {
    for (const std::string& p : seen)
      if (p.find("/favicon.ico") != std::string::npos) return true;
    return false;
  };
  bool asked = favicon(TRY(b.Load(plain_url)));
  // The cookie belongs to the host of the page just loaded, hence Load comes first.
  TRY(b.Eval("document.cookie = 'wendrix_session=" + session_id + "; path=/'"));
  if (asked) return {};
  // Up to five seconds: a browser that asks for no icon at all is let through.
  for (int i = 0; i < 50; ++i) {
    // Fifty rounds of 100 ms. Evaluating also reads the pipe, so a late icon failure reaches the
    // event list; other problems drained in these rounds are dropped.
    TRY(b.Eval("new Promise(r => setTimeout(r, 100))"));
    if (favicon(TRY(b.Problems()))) return {};
  }
  return {};
}

}  // namespace wendrix::testing
