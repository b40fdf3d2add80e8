/*
 * Gives tests a temporary folder that lives as long as its object, ways to run a command, and a
 * polling wait. RunWendrix only prepares a command and hands it to RunCommand, which turns a
 * failure to run into an Output holding the error text, so callers deal with one kind of result.
 */
#include "support/testutil.h"

#include <cstdlib>
#include <thread>

#include "base/files.h"

namespace wendrix::testing {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  std::string parent = tmp && *tmp ? tmp : "/tmp";
  auto dir = base::MakeTempDir(parent, "wendrix-test-");
  if (!dir) std::abort();
  path_ = *dir;
}

TempDir::~TempDir() { (void)base::RemoveAll(path_); }

std::string TempDir::Write(const std::string& rel, const std::string& content) const {
  std::string p = Sub(rel);
  (void)base::MakeDirs(base::DirName(p), 0755);
  (void)base::WriteFileAtomic(p, content, 0644);
  return p;
}

std::string KeyOf(const Error& err) {
  const auto* l = err.AsLocalised();
  return l ? l->key : err.Text();
}

std::string WendrixBinary() { return WENDRIX_BINARY; }
std::string SourceDir() { return WENDRIX_SOURCE_DIR; }

base::Output RunCommand(const base::Command& cmd) {
  auto out = base::Run(base::Context::Background(), cmd);
  if (!out) {
    base::Output o;
    o.err = out.error().Text();
    return o;
  }
  return *out;
}

base::Output RunWendrix(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env, const std::string& input,
                        const std::string& dir) {
  base::Command cmd;
  cmd.argv.push_back(WendrixBinary());
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  base::Env e = base::Env::FromProcess();
  for (const auto& [k, v] : env) e.Set(k, v);
  cmd.env = e;
  cmd.input = input;
  cmd.dir = dir;
  cmd.timeout = std::chrono::seconds(120);
  return RunCommand(cmd);
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The last check catches a condition that came true during the final sleep. It also means that a
  // limit of zero still tests the condition once.
  return cond();
}

}  // namespace wendrix::testing
