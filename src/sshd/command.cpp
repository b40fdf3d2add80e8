// The grammar of the exec command: how git clients and people name the service and the
// repository.
#include <string>
#include <string_view>
#include <vector>

#include "sshd/internal.h"

namespace wendrix::sshd {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// One leading "/", then blanks at both ends, then one more leading "/" and one trailing
// ".git" (lower case only) come off; the rest must be owner "/" name and nothing else, neither
// of them "..": a name with two dots inside ("a..b") is a name like any other.
Result<GitRequest> parsePath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  while (!path.empty() && blank(path.front())) path.remove_prefix(1);
  while (!path.empty() && blank(path.back())) path.remove_suffix(1);
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.ends_with(".git")) path.remove_suffix(4);
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return Fail(Error(std::string(kBadPath)));
  std::string_view owner = path.substr(0, slash);
  std::string_view name = path.substr(slash + 1);
  if (owner.empty() || name.empty() || name.find('/') != std::string_view::npos || owner == ".." ||
      name == "..")
    return Fail(Error(std::string(kBadPath)));
  GitRequest req;
  req.owner = std::string(owner);
  req.name = std::string(name);
  return req;
}

}  // namespace

std::vector<std::string> SplitCommand(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (blank(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

Result<GitRequest> ParseGitCommand(const std::vector<std::string>& words) {
  if (words.size() != 2) return Fail(Error(std::string(kOnlyGit)));
  Service service;
  const std::string& verb = words[0];
  if (verb == "git-upload-pack" || verb == "upload-pack") {
    service = Service::kUploadPack;
  } else if (verb == "git-receive-pack" || verb == "receive-pack") {
    service = Service::kReceivePack;
  } else {
    return Fail(Error(std::string(kOnlyGit)));
  }
  GitRequest req = TRY(parsePath(words[1]));
  req.service = service;
  return req;
}

}  // namespace wendrix::sshd
