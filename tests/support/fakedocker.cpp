/*
 * Installs a shell script in place of the docker client and steers it through files in a temporary
 * directory. The script appends its arguments to "calls" and then looks for the marker files that
 * DaemonDown, DaemonHangs and Hold create. No state passes through memory, so a change takes
 * effect in scripts started later, and Release also reaches those already waiting.
 */
#include "support/fakedocker.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/strings.h"

namespace wendrix::testing {

namespace {

// One line per call, its arguments each followed by the unit separator (0x1f), written with
// one append so that calls made at the same time do not mix their lines.
constexpr const char* kScript = R"(#!/bin/sh
d='@DIR@'
us=$(printf '\037')
line=''
for a in "$@"; do line="$line$a$us"; done
printf '%s\n' "$line" >> "$d/calls"
case "$1" in
info)
  if [ -f "$d/info-hang" ]; then sleep 60; echo late; exit 0; fi
  if [ -f "$d/info-fail" ]; then cat "$d/info-fail" >&2; exit 1; fi
  echo 27.1.0
  ;;
image)
  if [ "$2" = inspect ]; then echo "Error: No such image: $5" >&2; exit 1; fi
  ;;
run)
  if [ "$2" = --rm ] && [ -f "$d/hold" ]; then
    n=0
    while [ -f "$d/hold" ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done
  fi
  ;;
esac
exit 0
)";

}  // namespace

FakeDocker::FakeDocker() {
  path_ = dir_.Write("bin/docker", base::ReplaceAll(kScript, "@DIR@", dir_.path()));
  ::chmod(path_.c_str(), 0755);
}

std::vector<std::vector<std::string>> FakeDocker::Calls() const {
  std::vector<std::vector<std::string>> calls;
  // Before the first call there is no file, which reads as no calls.
  const std::string text = base::ReadFile(dir_.Sub("calls")).value_or("");
  for (const std::string& line : base::Split(text, "\n")) {
    if (line.empty()) continue;
    std::vector<std::string> args = base::Split(line, "\x1f");
    // Each argument ends with the separator, so the split leaves one extra empty item. Only that
    // one is dropped: "run" followed by an empty argument stays two items.
    if (!args.empty() && args.back().empty()) args.pop_back();
    calls.push_back(std::move(args));
  }
  return calls;
}

std::vector<std::vector<std::string>> FakeDocker::CallsOf(const std::string& verb) const {
  std::vector<std::vector<std::string>> out;
  for (auto& c : Calls())
    if (!c.empty() && c[0] == verb) out.push_back(std::move(c));
  return out;
}

void FakeDocker::DaemonDown(const std::string& text) { dir_.Write("info-fail", text + "\n"); }

// The script tests for this marker before the one for failure, so a hang wins when both are set.
void FakeDocker::DaemonHangs() { dir_.Write("info-hang", ""); }

void FakeDocker::Hold() { dir_.Write("hold", ""); }

// A held script looks every 0.05 seconds, at most 1200 times, which makes the 60-second limit.
void FakeDocker::Release() { (void)base::RemoveAll(dir_.Sub("hold")); }

}  // namespace wendrix::testing
