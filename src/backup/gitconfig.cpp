#include "backup/gitconfig.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/exec.h"
#include "base/strings.h"

namespace wendrix::backup {

namespace {

// Settings without a subsection that a bare repository of this server may hold: what "git init"
// writes on any system (format, file modes, case and Unicode handling of the file system, a
// shared repository), the object format of a SHA-256 repository, and the tuning of packing,
// garbage collection and the transports (the server itself writes http.receivepack,
// http.uploadpack and receive.denyCurrentBranch). None names a program or a file. Left out on
// purpose, among others: gc.recentObjectsHook and uploadpack.packObjectsHook (programs),
// receive.procReceiveRefs (a hook), receive.fsck.skipList (a file), every other http.* key (the
// client's proxy, cookies and certificates).
constexpr std::string_view kAllowed[] = {
    "core.repositoryformatversion",
    "core.filemode",
    "core.bare",
    "core.logallrefupdates",
    "core.ignorecase",
    "core.precomposeunicode",
    "core.symlinks",
    "core.sharedrepository",
    "core.compression",
    "core.loosecompression",
    "core.bigfilethreshold",
    "core.commitgraph",
    "core.multipackindex",
    "extensions.objectformat",
    "extensions.compatobjectformat",
    "gc.aggressivedepth",
    "gc.aggressivewindow",
    "gc.auto",
    "gc.autodetach",
    "gc.autopacklimit",
    "gc.bigpackthreshold",
    "gc.cruftpacks",
    "gc.logexpiry",
    "gc.maxcruftsize",
    "gc.packrefs",
    "gc.pruneexpire",
    "gc.reflogexpire",
    "gc.reflogexpireunreachable",
    "gc.rerereresolved",
    "gc.rerereunresolved",
    "gc.worktreepruneexpire",
    "gc.writecommitgraph",
    "pack.allowpackreuse",
    "pack.compression",
    "pack.deltacachelimit",
    "pack.deltacachesize",
    "pack.depth",
    "pack.indexversion",
    "pack.island",
    "pack.islandcore",
    "pack.packsizelimit",
    "pack.preferbitmaptips",
    "pack.readreverseindex",
    "pack.threads",
    "pack.usebitmapboundarytraversal",
    "pack.usebitmaps",
    "pack.usesparse",
    "pack.window",
    "pack.windowmemory",
    "pack.writebitmaphashcache",
    "pack.writebitmaplookuptable",
    "pack.writebitmaps",
    "pack.writereverseindex",
    "receive.advertiseatomic",
    "receive.advertisepushoptions",
    "receive.autogc",
    "receive.certnonceslop",
    "receive.denycurrentbranch",
    "receive.denydeletecurrent",
    "receive.denydeletes",
    "receive.denynonfastforwards",
    "receive.fsckobjects",
    "receive.hiderefs",
    "receive.keepalive",
    "receive.maxinputsize",
    "receive.shallowupdate",
    "receive.unpacklimit",
    "receive.updateserverinfo",
    "transfer.fsckobjects",
    "transfer.hiderefs",
    "transfer.unpacklimit",
    "uploadpack.allowanysha1inwant",
    "uploadpack.allowfilter",
    "uploadpack.allowreachablesha1inwant",
    "uploadpack.allowrefinwant",
    "uploadpack.allowtipsha1inwant",
    "uploadpack.hiderefs",
    "uploadpack.keepalive",
    "http.getanyfile",
    "http.receivepack",
    "http.uploadpack",
};

// A git configuration is small; a larger one is not what git or this system wrote.
constexpr std::size_t kMaxListing = 4 << 20;

struct Setting {
  std::string section;     // Lower case.
  std::string subsection;  // As written; meaningful only when sub is set.
  bool sub = false;
  std::string name;                  // Lower case.
  std::optional<std::string> value;  // None: the name alone, which git reads as true.
};

// "section.name" or "section.subsection.name"; the subsection may hold dots.
Setting splitKey(std::string_view key) {
  Setting s;
  std::size_t first = key.find('.');
  std::size_t last = key.rfind('.');
  s.section = std::string(key.substr(0, first));
  s.name = std::string(key.substr(last + 1));
  if (first != last) {
    s.sub = true;
    s.subsection = std::string(key.substr(first + 1, last - first - 1));
  }
  return s;
}

// The text with CR LF and a lone CR made line feeds and a leading UTF-8 byte-order mark gone:
// what one version of git may read as blank another must not read as a line of its own.
std::string normalised(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else if (i + 1 >= text.size() || text[i + 1] != '\n') {
      out += '\n';
    }
  }
  return out;
}

// A value in double quotes, with git's escapes for what would end the line or the quotes.
std::string gitQuoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// A value as it stands when git reads it back unchanged that way (no blank, comment sign,
// quote or escape in it), else quoted.
std::string valueText(std::string_view v) {
  bool plain = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._-/:@+=,*^~%!?").find(c) != std::string_view::npos;
  });
  return plain ? std::string(v) : gitQuoted(v);
}

std::string render(const std::vector<Setting>& settings) {
  std::string out;
  const Setting* open = nullptr;
  for (const Setting& s : settings) {
    if (!open || open->section != s.section || open->sub != s.sub ||
        open->subsection != s.subsection) {
      out += "[" + s.section;
      if (s.sub) out += " " + gitQuoted(s.subsection);
      out += "]\n";
      open = &s;
    }
    out += "\t" + s.name;
    if (s.value) out += " = " + valueText(*s.value);
    out += "\n";
  }
  return out;
}

// git's reading of the text: one "key\nvalue" (or "key" alone) per NUL-ended entry.
Result<std::vector<Setting>> readWithGit(std::string_view git, const std::string& text) {
  base::Command cmd;
  cmd.argv = {git.empty() ? std::string("git") : std::string(git),
              "config",
              "--file",
              "-",
              "--no-includes",
              "--list",
              "--null"};
  // Nothing of the machine's or the user's own configuration, nor a repository around the
  // working folder, takes part.
  base::Env env;
  const char* path = std::getenv("PATH");
  env.Set("PATH", path && *path ? path : "/usr/bin:/bin");
  env.Set("LC_ALL", "C");
  env.Set("GIT_CONFIG_NOSYSTEM", "1");
  env.Set("GIT_CONFIG_GLOBAL", "/dev/null");
  env.Set("HOME", "/nonexistent");
  cmd.env = std::move(env);
  cmd.dir = "/";
  cmd.input = text;
  cmd.timeout = std::chrono::seconds(30);
  cmd.output_limit = kMaxListing;
  auto out = TRY(base::Run(base::Context::Background(), cmd));
  if (out.limited) return Fail(Error("git-instellingen te groot"));
  if (!out.ok()) {
    std::string why = base::Trim(out.err);
    return Fail(Errorf("git-instellingen onleesbaar: %s", why.empty() ? base::ExitText(out) : why));
  }
  std::vector<Setting> settings;
  std::string_view rest = out.out;
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::size_t nl = entry.find('\n');
    Setting s = splitKey(entry.substr(0, nl));
    if (nl != std::string_view::npos) s.value = std::string(entry.substr(nl + 1));
    settings.push_back(std::move(s));
  }
  return settings;
}

}  // namespace

bool AllowedGitSetting(std::string_view key) {
  Setting s = splitKey(key);
  if (s.sub) {
    // Reflog expiry per ref pattern, and the severity of one fsck message of a push.
    if (s.section == "gc") return s.name == "reflogexpire" || s.name == "reflogexpireunreachable";
    if (s.section == "receive" && s.subsection == "fsck") return s.name != "skiplist";
    return false;
  }
  return std::find(std::begin(kAllowed), std::end(kAllowed), key) != std::end(kAllowed);
}

Result<FilteredGitConfig> FilterGitConfig(std::string_view git, std::string_view text) {
  std::vector<Setting> settings = TRY(readWithGit(git, normalised(text)));
  FilteredGitConfig out;
  std::vector<Setting> kept;
  for (Setting& s : settings) {
    std::string key = s.section + "." + (s.sub ? s.subsection + "." : "") + s.name;
    if (AllowedGitSetting(key)) {
      kept.push_back(std::move(s));
    } else if (std::find(out.Dropped.begin(), out.Dropped.end(), key) == out.Dropped.end()) {
      out.Dropped.push_back(std::move(key));
    }
  }
  out.Text = render(kept);
  return out;
}

bool AlternatesInside(std::string_view text, int depth) {
  for (std::string_view line : base::Split(text, "\n")) {
    if (line.empty() || line.starts_with('#')) continue;
    // git reads a line that begins with a quote as a quoted path, and an absolute one as it
    // stands; neither is a folder of the repository.
    if (line.starts_with('"') || line.starts_with('/')) return false;
    // Relative to the object folder, depth levels below the repository.
    int level = depth;
    for (std::string_view part : base::Split(line, "/")) {
      if (part.empty() || part == ".") continue;
      level += part == ".." ? -1 : 1;
      if (level < 0) return false;
    }
  }
  return true;
}

}  // namespace wendrix::backup
