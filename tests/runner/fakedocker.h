// A recording stand-in for the docker client. Every call leaves its arguments (one a line) and
// its environment; "image inspect" answers from files the test writes, "network create" and
// "run -d" fail when asked to, and the job container's run executes the job script with sh on
// this machine, /workspace replaced by the mounted work folder. Every object made remembers
// its installation-id and run labels, which "inspect" shows with the name as its id.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "support/testutil.h"

namespace wendrix::runner::testing {

class FakeDocker {
 public:
  FakeDocker() {
    const std::string d = dir_.path();
    path_ = dir_.Write("docker", R"SH(#!/bin/sh
d=')SH" + d + R"SH('
n=$(mktemp "$d/call.XXXXXXXX")
for a in "$@"; do printf '%s\n' "$a"; done > "$n"
env | sort > "$n.env"
# The labels a container or network was made with, for "inspect".
remember() {
  obj=""; iid=""; run=""; prev=""
  for a in "$@"; do
    case "$prev" in
      --name) obj="$a" ;;
      --label) case "$a" in wendrix.install-id=*) iid="${a#*=}" ;; wendrix.run=*) run="${a#*=}" ;; esac ;;
    esac
    prev="$a"
  done
  if [ "$1" = network ]; then for obj in "$@"; do :; done; fi
  [ -n "$obj" ] && printf '%s\t%s\t%s\n' "$obj" "$iid" "$run" > "$d/obj-$obj"
}
case "$1" in
  inspect)
    for last in "$@"; do :; done
    if [ -f "$d/obj-$last" ]; then cat "$d/obj-$last"; exit 0; fi
    echo "Error: No such object: $last" >&2; exit 1 ;;
  image)
    for last in "$@"; do :; done
    f="$d/image-$(printf '%s' "$last" | tr '/:' '__')"
    if [ -f "$f" ]; then cat "$f"; exit 0; fi
    echo "Error: No such image: $last" >&2; exit 1 ;;
  network)
    if [ "$2" = create ] && [ -f "$d/fail-network-once" ]; then
      for last in "$@"; do :; done
      rm -f "$d/fail-network-once"; echo "network with name $last already exists" >&2; exit 1
    fi
    if [ "$2" = create ] && [ -f "$d/fail-network" ]; then echo "  network boom " >&2; exit 1; fi
    if [ "$2" = create ]; then remember "$@"; fi
    exit 0 ;;
  run)
    prev=""
    for a in "$@"; do
      if [ "$prev" = "--env-file" ]; then cp "$a" "$n.envfile"; fi
      prev="$a"
    done
    remember "$@"
    if [ "$2" = "-d" ]; then
      if [ -f "$d/fail-service" ]; then echo "  svc boom  " >&2; exit 125; fi
      echo 0123456789ab; exit 0
    fi
    prev=""; w=""; ef=""; sf=""
    for a in "$@"; do
      if [ "$prev" = "-v" ]; then
        case "$a" in
          *:/run/wendrix-env.sh:ro) sf="${a%:/run/wendrix-env.sh:ro}" ;;
          *) w="${a%:/workspace}" ;;
        esac
      fi
      if [ "$prev" = "--env-file" ]; then ef="$a"; fi
      prev="$a"
    done
    # The container's environment: the env file's lines, as the engine sets them.
    if [ -n "$ef" ]; then
      while IFS= read -r line; do export "$line"; done < "$ef"
    fi
    js=$(mktemp "$d/job.XXXXXXXX")
    sed "s#/workspace#$w#g" "$w/.wendrix-job.sh" > "$js"
    if [ -n "$sf" ]; then
      cp "$sf" "$n.shellfile"
      sed "s#/workspace/.wendrix-job.sh#$js#g" "$sf" > "$js.env"
      exec sh "$js.env"
    fi
    exec sh "$js" ;;
  *) exit 0 ;;
esac
)SH");
    ::chmod(path_.c_str(), 0755);
  }

  const std::string& path() const { return path_; }
  void Flag(const std::string& name) const { dir_.Write(name, ""); }
  // Answers "image inspect" of the image with the id and digests.
  void Image(const std::string& image, const std::string& output) const {
    dir_.Write("image-" + base::ReplaceAll(base::ReplaceAll(image, "/", "_"), ":", "_"), output);
  }

  struct Call {
    std::vector<std::string> args;
    std::string env;
    std::string envfile;
    std::string shellfile;  // The job container's shell file of values an env file cannot carry.
    double when = 0;  // Modification time, to order the calls.
  };
  // Every call in the order made.
  std::vector<Call> Calls() const {
    std::vector<std::pair<std::string, Call>> found;
    auto names = base::ListDir(dir_.path());
    for (const auto& name : names.value_or(std::vector<std::string>{})) {
      if (!name.starts_with("call.") || name.find('.', 5) != std::string::npos) continue;
      Call c;
      for (auto& a : base::Split(*base::ReadFile(dir_.Sub(name)), "\n"))
        if (!a.empty()) c.args.push_back(a);
      c.env = base::ReadFile(dir_.Sub(name + ".env")).value_or("");
      c.envfile = base::ReadFile(dir_.Sub(name + ".envfile")).value_or("");
      c.shellfile = base::ReadFile(dir_.Sub(name + ".shellfile")).value_or("");
      struct stat st {};
      ::stat(dir_.Sub(name).c_str(), &st);
      c.when = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
      found.emplace_back(name, c);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.second.when < b.second.when; });
    std::vector<Call> out;
    for (auto& [n, c] : found) out.push_back(c);
    return out;
  }
  // The calls as text, one a line, arguments joined by blanks.
  std::vector<std::string> CallLines() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(base::Join(c.args, " "));
    return out;
  }

 private:
  wendrix::testing::TempDir dir_;
  std::string path_;
};

}  // namespace wendrix::runner::testing
