/*
 * Builds the arguments and environment of docker client calls, removes containers and networks
 * that a run or an earlier process left behind, and words the log lines about images. A job's
 * variables are sorted by DockerEnv::Build into an env file or a shell script in a temporary
 * folder, which lasts as long as the DockerEnv object does. Removal works in two steps: ask the
 * engine for ids, names and labels, compare those with the installation or run, then remove by id.
 * The naming functions and installationName have to agree on the prefixes, because the cleanup at
 * start recognises objects by the names built here. The image functions work on text alone and run
 * no command.
 */
#include "runner/docker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace wendrix::runner {

namespace {

// What the client takes from the server's environment.
constexpr std::string_view kClientSettings[] = {"PATH",
                                                "HOME",
                                                "DOCKER_HOST",
                                                "DOCKER_CONTEXT",
                                                "DOCKER_CONFIG",
                                                "DOCKER_CERT_PATH",
                                                "DOCKER_TLS_VERIFY"};

std::string tempParent() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folder would be created relative to an empty
  // path.
  return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

namespace {

// "<install>-<job>", or the job alone without an id.
std::string owned(std::string_view install_id, std::int64_t job_id) {
  std::string job = std::to_string(job_id);
  return install_id.empty() ? job : std::string(install_id) + "-" + job;
}

}  // namespace

std::string jobContainer(std::string_view install_id, std::int64_t job_id) {
  return "wendrix-job-" + owned(install_id, job_id);
}

std::string serviceNetwork(std::string_view install_id, std::int64_t job_id) {
  return "wendrix-" + owned(install_id, job_id);
}

std::string serviceContainer(std::string_view install_id, std::int64_t job_id, int index) {
  return "wendrix-svc-" + owned(install_id, job_id) + "-" + std::to_string(index);
}

// Strips a known prefix and requires the id followed by "-". With id "ab", "wendrix-job-ab-12"
// leaves "ab-12" and matches, while "wendrix-job-abc-12" leaves "abc-12" and does not, because "c"
// stands where the dash must be. A new name form needs its prefix in this list, or the cleanup at
// start passes over its objects.
bool installationName(std::string_view name, std::string_view install_id) {
  if (install_id.empty()) return false;
  for (std::string_view prefix : {"wendrix-job-", "wendrix-svc-", "wendrix-"}) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    // The size comparison comes first so that the index after it stays inside rest.
    if (rest.size() > install_id.size() && rest.starts_with(install_id) &&
        rest[install_id.size()] == '-')
      return true;
  }
  return false;
}

base::Env baseDockerEnv() {
  base::Env server = base::Env::FromProcess({});
  base::Env env;
  // A setting the server does not have is left out rather than passed on as an empty string.
  for (auto name : kClientSettings)
    if (auto v = server.Get(std::string(name))) env.Set(std::string(name), *v);
  return env;
}

DockerEnv::~DockerEnv() {
  // A destructor has no way to report a failed removal, so the result is dropped. The object must
  // live until docker and the job container have read the files that args() points to.
  if (!dir_.empty()) (void)base::RemoveAll(dir_);
}

namespace {

// A name the env file reads as it stands: no blank or control character (the file's reader
// refuses blanks in a name), no "=", and no "#" in front (a comment line).
bool fileName(std::string_view name) {
  if (name.empty() || name.front() == '#') return false;
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
    // the cast keeps UTF-8 names acceptable.
    unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f || c == '=') return false;
  }
  return true;
}

// A value the env file carries unchanged: its reader splits at line feeds, drops a carriage
// return before one and refuses a line that is not UTF-8.
bool fileValue(std::string_view value) {
  return value.find_first_of("\r\n") == std::string_view::npos && base::ValidUTF8(value);
}

// Letters, digits and "_" in ASCII, with no digit in front. The name goes unquoted into an export
// line, so anything else could break that line or change its meaning.
bool shellName(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

}  // namespace

// Checks and sorts all variables before it writes anything, so a refused variable leaves no new
// file and an empty args(). With a script given, A="x" becomes the env file line A=x, and a B
// holding a line break becomes an export line in the shell file. It may be called again: the
// earlier result is reset, but the folder is reused.
Status DockerEnv::Build(const std::map<std::string, std::string>& vars, std::string_view script) {
  env_ = baseDockerEnv();
  args_.clear();
  script_ = std::string(script);
  shell_ = false;
  std::string file, shell;
  for (const auto& [name, value] : vars) {
    // Checked for both routes: neither an env file line nor a shell word can carry a NUL, and a
    // name that breaks the env file is refused even if its value would go to the shell file.
    if (!fileName(name) || value.find('\0') != std::string::npos)
      return Fail(Errorf("variable %q cannot reach a container", name));
    if (fileValue(value)) {
      file += name + "=" + value + "\n";
      continue;
    }
    if (script.empty() || !shellName(name))
      return Fail(Errorf("variable %q cannot reach a container", name));
    shell += "export " + name + "=" + base::ShellQuote(value) + "\n";
  }
  if (file.empty() && shell.empty()) return {};
  // One folder per object, kept over repeated calls, because the destructor knows just this one
  // path.
  if (dir_.empty()) dir_ = TRY(base::MakeTempDir(tempParent(), "wendrix-env-"));
  if (!file.empty()) {
    std::string path = base::JoinPath(dir_, "env");
    TRY(base::WriteFileAtomic(path, file, 0600));
    args_.push_back("--env-file");
    args_.push_back(path);
  }
  if (!shell.empty()) {
    // Must come after the exports. With exec the script's shell replaces this one and inherits the
    // exported variables, and its exit status becomes that of the container's command.
    shell += "exec sh " + base::ShellQuote(script) + "\n";
    std::string path = base::JoinPath(dir_, "env.sh");
    TRY(base::WriteFileAtomic(path, shell, 0600));
    args_.push_back("-v");
    args_.push_back(path + ":" + std::string(kShellFile) + ":ro");
    shell_ = true;
  }
  return {};
}

std::string DockerEnv::entry() const { return shell_ ? std::string(kShellFile) : script_; }

std::vector<std::string> jobLabels(const RunMark& mark) {
  return {"--label", std::string(kInstallLabel) + "=" + mark.install,
          "--label", std::string(kInstallIDLabel) + "=" + mark.install_id,
          "--label", std::string(kJobLabel) + "=" + std::to_string(mark.job),
          "--label", std::string(kRunLabel) + "=" + mark.run};
}

// The answer is one line: id, installation id, run token. Containers keep their labels under
// .Config, networks at the top level. "--type" prevents a match with another kind of object of the
// same name, and "--" keeps the name from being read as an option. The field order must stay in
// step with madeByRun.
std::vector<std::string> inspectArgs(ObjectKind kind, const std::string& name) {
  const std::string labels = kind == ObjectKind::kContainer ? ".Config.Labels" : ".Labels";
  auto label = [&](std::string_view key) {
    return "{{index " + labels + " \"" + std::string(key) + "\"}}";
  };
  return {"inspect",
          "--type",
          kind == ObjectKind::kContainer ? "container" : "network",
          "--format",
          "{{.Id}}\t" + label(kInstallIDLabel) + "\t" + label(kRunLabel),
          "--",
          name};
}

// For install_id "7" and run "r1", the answer "4f2a<tab>7<tab>r1" gives "4f2a". An object without
// the run label has an empty token there, which cannot equal the non-empty one of the mark.
std::string madeByRun(std::string_view inspected, const RunMark& mark) {
  if (mark.run.empty()) return "";
  auto fields = base::Split(base::TrimView(inspected), "\t");
  if (fields.size() != 3) return "";
  if (fields[1] != mark.install_id || fields[2] != mark.run) return "";
  std::string id = base::Trim(fields[0]);
  // removeMade puts the id on the command line without a "--" before it, so a leading dash would
  // be read as an option.
  if (id.empty() || id.front() == '-') return "";
  return id;
}

void removeMade(const std::string& docker, ObjectKind kind, const std::string& name,
                const RunMark& mark) {
  if (mark.run.empty()) return;
  // Built on the background context so that a job's cancelled context does not stop its own
  // cleanup. The inspection and the removal share the 30 seconds.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  base::Command inspect;
  inspect.argv = {docker};
  for (auto& a : inspectArgs(kind, name)) inspect.argv.push_back(std::move(a));
  inspect.env = baseDockerEnv();
  auto seen = base::Run(ctx, inspect);
  // A failed inspection, such as for a name that does not exist, gives an empty id and nothing is
  // removed. The removal uses the id because the name could pass to another object between the two
  // commands.
  const std::string id = seen && seen->ok() ? madeByRun(seen->out, mark) : "";
  if (!id.empty()) {
    base::Command rm;
    rm.argv = kind == ObjectKind::kContainer
                  ? std::vector<std::string>{docker, "rm", "-f", id}
                  : std::vector<std::string>{docker, "network", "rm", id};
    rm.env = baseDockerEnv();
    (void)base::Run(ctx, rm);
  }
  cancel();
}

Result<int> RemoveLeftovers(const base::Context& ctx, const std::string& docker,
                            const std::string& install, const std::string& install_id,
                            const std::set<std::int64_t>& keep) {
  // With an empty value the label filter or the name check could not tell this installation's
  // objects apart.
  if (install.empty() || install_id.empty()) return 0;
  const std::string filter = "label=" + std::string(kInstallLabel) + "=" + install;
  const std::string job = "{{.Label \"" + std::string(kJobLabel) + "\"}}";
  // The ids of the listed objects of this installation whose job is not kept. A container
  // listed under several names (links) is this installation's when one of them is.
  auto unowned = [&](const std::vector<std::string>& list) -> Result<std::vector<std::string>> {
    base::Command cmd;
    cmd.argv = {docker};
    cmd.argv.insert(cmd.argv.end(), list.begin(), list.end());
    cmd.env = baseDockerEnv();
    auto out = TRY(base::Run(ctx, cmd));
    if (!out.ok())
      return Fail(Errorf("docker %s: %s", list.front(),
                         out.err.empty() ? base::ExitText(out) : base::Trim(out.err)));
    std::vector<std::string> ids;
    for (const auto& line : base::Split(out.out, "\n")) {
      auto fields = base::Split(line, "\t");
      std::string id = base::Trim(fields[0]);
      // Skips the blank piece after the last line feed, and lines without all three columns.
      if (id.empty() || fields.size() < 3) continue;
      auto names = base::Split(base::Trim(fields[2]), ",");
      if (std::none_of(names.begin(), names.end(), [&](const std::string& n) {
            return installationName(base::Trim(n), install_id);
          }))
        continue;
      std::int64_t job = 0;
      std::string label = fields.size() > 1 ? base::Trim(fields[1]) : "";
      // The whole label must be a number to protect an object. With keep holding 12, "12" is
      // skipped, but "13", "12x" and a missing label all put the object on the removal list.
      auto [end, ec] = std::from_chars(label.data(), label.data() + label.size(), job);
      if (!label.empty() && ec == std::errc() && end == label.data() + label.size() &&
          keep.count(job))
        continue;
      ids.push_back(id);
    }
    return ids;
  };
  int removed = 0;
  auto remove = [&](std::vector<std::string> args, const std::vector<std::string>& ids) -> Status {
    // docker rejects a removal without any id, so an empty list has to end here as success.
    if (ids.empty()) return {};
    base::Command cmd;
    cmd.argv = {docker};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.argv.insert(cmd.argv.end(), ids.begin(), ids.end());
    cmd.env = baseDockerEnv();
    auto out = TRY(base::Run(ctx, cmd));
    if (!out.ok()) return Fail(Errorf("docker %s: %s", base::Join(args, " "), base::Trim(out.err)));
    // Counted once docker reports success for the whole batch. A failed batch returns an error
    // instead of a count, and a failure with the containers means the networks are not attempted.
    removed += static_cast<int>(ids.size());
    return {};
  };
  // Containers first: a network with a container attached cannot go.
  auto containers = TRY(unowned({"ps", "--all", "--no-trunc", "--filter", filter, "--format",
                                 "{{.ID}}\t" + job + "\t{{.Names}}"}));
  TRY(remove({"rm", "-f", "--"}, containers));
  auto networks = TRY(unowned({"network", "ls", "--no-trunc", "--filter", filter, "--format",
                               "{{.ID}}\t" + job + "\t{{.Name}}"}));
  TRY(remove({"network", "rm", "--"}, networks));
  return removed;
}

// Passes an empty keep set, so it has to run before this process starts jobs of its own; their
// containers would be removed too. The result is true when nothing was found, and false, without a
// log line, when the program is missing.
bool RemoveLeftoversAtStart(const base::Context& ctx, base::Logger& log, const std::string& docker,
                            const std::string& install, const std::string& install_id) {
  std::string program = docker.empty() ? "docker" : docker;
  if (!programFound(program)) return false;
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::minutes(1));
  auto removed = RemoveLeftovers(bounded, program, install, install_id, {});
  cancel();
  if (!removed) {
    // An engine that does not answer fails every job anyway; the start goes on.
    log.Warn("ci containers", {base::ErrAttr(removed.error())});
  } else if (*removed > 0) {
    log.Info("containers en netwerken van afgebroken jobs verwijderd", {{"count", *removed}});
  }
  return removed.has_value();
}

bool programFound(std::string_view program) {
  auto runnable = [](const std::string& path) {
    struct stat st {};
    // Directories usually carry the execute bit as well, hence the test for a regular file. stat
    // follows symbolic links, so a link to an executable counts.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (program.empty()) return false;
  // As in a shell, a name with a slash is taken as a path and PATH is not searched.
  if (program.find('/') != std::string_view::npos) return runnable(std::string(program));
  const char* path = std::getenv("PATH");
  // An empty PATH element stands for the current directory, by POSIX convention.
  for (const auto& dir : base::Split(path ? path : "", ":"))
    if (runnable(base::JoinPath(dir.empty() ? "." : dir, program))) return true;
  return false;
}

// "app:1.2" passes; "--privileged" and "app x" are refused. Bytes from 0x80 up are let through.
bool refusedRef(std::string_view ref) {
  if (ref.empty() || ref.front() == '-') return true;
  for (char c : ref) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return true;
  }
  return false;
}

ImageFacts parseImageInspect(std::string_view out) {
  ImageFacts f;
  auto lines = base::Split(out, "\n");
  if (lines.empty()) return f;
  f.id = base::Trim(lines[0]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string d = base::Trim(lines[i]);
    // Blank lines, such as the one after the final line feed, are no digests.
    if (!d.empty()) f.digests.push_back(d);
  }
  return f;
}

// The order of the cuts matters. "registry:5000/team/app:1.2@sha256:ab" loses its digest first,
// then everything up to the last slash, and "app:1.2" then gives "app". Cutting at the colon
// before the slash would stop at the registry's port and return "registry".
std::string imageName(std::string_view ref) {
  std::string_view s = base::TrimView(ref);
  if (auto at = s.rfind('@'); at != std::string_view::npos) s = s.substr(0, at);
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
  if (auto colon = s.find(':'); colon != std::string_view::npos) s = s.substr(0, colon);
  return std::string(s);
}

// For "app:1" and the entries "x/base@sha256:1" and "x/app@sha256:2" the second is returned; for
// "other:1" the first serves as the fallback. Entries without a repository before the "@" are
// passed over.
std::string matchingDigest(std::string_view image, const std::vector<std::string>& digests) {
  std::string name = imageName(image);
  std::string first;
  for (const auto& raw : digests) {
    std::string d = base::Trim(raw);
    std::size_t at = d.rfind('@');
    if (d.empty() || at == std::string::npos || at == 0) continue;
    if (d.find('@', 1) == std::string::npos) continue;
    std::string repo = d.substr(0, at);
    if (first.empty()) first = d;
    if (repo == name || repo.ends_with("/" + name) || imageName(repo) == name) return d;
  }
  return first;
}

std::vector<std::string> dockerImageLines(std::string_view image, std::string_view id,
                                          const std::vector<std::string>& digests) {
  std::string img = base::Trim(image);
  std::string d = base::Trim(id);
  std::vector<std::string> lines{base::Sprintf("Using docker image %s ...", img)};
  std::string digest = matchingDigest(img, digests);
  // The wording depends on what is known: digest alone, id with digest, or id alone. With neither,
  // the opening line stands by itself.
  if (!digest.empty() && d.empty()) {
    lines.push_back(base::Sprintf("Using digest %s for %s ...", digest, img));
  } else if (!digest.empty()) {
    lines.push_back(
        base::Sprintf("Using docker image %s for %s with digest %s ...", d, img, digest));
  } else if (!d.empty()) {
    lines.push_back(base::Sprintf("Using docker image %s for %s ...", d, img));
  }
  return lines;
}

std::vector<std::string> imageLog(std::string_view alias, std::string_view base,
                                  std::string_view tag, std::string_view id,
                                  const std::vector<std::string>& tag_digests,
                                  const std::vector<std::string>& base_digests) {
  std::vector<std::string> lines;
  if (!alias.empty())
    lines.push_back(base::Sprintf("Using image preset %s based on %s", alias, base));
  // Without a tag there is no image to describe yet, so a preset yields its first line and a plain
  // image nothing.
  if (tag.empty()) return lines;
  for (auto& l : dockerImageLines(tag, id, tag_digests)) lines.push_back(std::move(l));
  // When the preset's base is the very image that runs, the lines above already cover it.
  if (!alias.empty() && base != tag) {
    std::string digest = matchingDigest(base, base_digests);
    // matchingDigest comes back empty when no entry has the repository@digest form; the first
    // entry is then shown as it is, for example a bare "sha256:ab".
    if (digest.empty() && !base_digests.empty()) digest = base::Trim(base_digests.front());
    if (!digest.empty()) {
      lines.push_back(base::Sprintf("Underlying image %s with digest %s ...", base, digest));
    } else {
      lines.push_back(base::Sprintf("Underlying image %s ...", base));
    }
  }
  return lines;
}

}  // namespace wendrix::runner
