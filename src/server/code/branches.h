// The branches and tags pages of a repository with the form handlers behind their dialogs,
// the downloads of a branch, tag or commit as zip or tar.gz (streamed from git), and the two
// form handlers of the settings page that add and remove protected tag patterns. The form
// handlers call the shared operations of refops.h. Uses the repository guard, gitrepo, store
// and the request pipeline.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/fwd.h"
#include "store/repos.h"

namespace wendrix::i18n {
class Lang;
}

namespace wendrix::server {

class Server;

void branches(Server& s, http::ResponseWriter& w, http::Request& r);
void createBranch(Server& s, http::ResponseWriter& w, http::Request& r);
void deleteBranch(Server& s, http::ResponseWriter& w, http::Request& r);
void renameBranch(Server& s, http::ResponseWriter& w, http::Request& r);
void branchArchive(Server& s, http::ResponseWriter& w, http::Request& r);
void tags(Server& s, http::ResponseWriter& w, http::Request& r);
void createTag(Server& s, http::ResponseWriter& w, http::Request& r);
void deleteTag(Server& s, http::ResponseWriter& w, http::Request& r);
void tagArchive(Server& s, http::ResponseWriter& w, http::Request& r);
void commitArchive(Server& s, http::ResponseWriter& w, http::Request& r);
void addProtectedTag(Server& s, http::ResponseWriter& w, http::Request& r);
void removeProtectedTag(Server& s, http::ResponseWriter& w, http::Request& r);

// Not the default branch, a positive tip time, and more than 90 days before now.
bool branchIsStale(std::int64_t tip_unix, bool is_default, std::int64_t now_unix);
// The tip's age in words and its UTC time ("2026-01-31 14:05 UTC"); both empty for a date
// text that is no positive decimal number of seconds.
std::pair<std::string, std::string> branchWhen(const i18n::Lang& lang, std::string_view date);
std::string branchArchiveURL(const store::Repo& repo, std::string_view name,
                             std::string_view format);
std::string tagArchiveURL(const store::Repo& repo, std::string_view name, std::string_view format);
// "<repo>-<ref>.<format>" with "/" in the ref as "-" and every other character outside
// [A-Za-z0-9._-] as one "-"; "archive" for an empty or "-" stem.
std::string archiveFilename(std::string_view repo_name, std::string_view ref,
                            std::string_view format);
// Streams the archive: the download headers, then git's output as it comes. A failure before
// the first byte is answered as one (answerGitRead: 503 with Retry-After when the gate of large
// git reads had no place); one after it cuts the answer off (ResponseWriter::Abort).
void writeArchive(Server& s, http::ResponseWriter& w, http::Request& r, const std::string& dir,
                  const std::string& rev, const store::Repo& repo, const std::string& ref,
                  const std::string& format);

}  // namespace wendrix::server
