// Internal to the backup module: what a restored repository tells git to read, checked while a
// restore is staged, so that no archive can make the server's git run a program of its choosing
// or read another folder as part of the repository.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wendrix::backup {

// A restored repository's configuration as git itself reads it ("git config --list" of the text
// with its line ends made line feeds and a UTF-8 byte-order mark dropped, so that no reading of
// git differs from the one kept), written afresh from the settings that a repository of this
// server holds: the repository format and its object format, and the tuning of the transports,
// of packing and of garbage collection, none of which names a program or a file. Every other
// setting (hooks, monitors, filters, diff drivers, remotes, includes, a user name) is left out
// and named in Dropped, once per key. A text git cannot read fails. git: the git program (""
// for "git").
struct FilteredGitConfig {
  std::string Text;
  std::vector<std::string> Dropped;  // Keys as "git config --list" writes them.
};
Result<FilteredGitConfig> FilterGitConfig(std::string_view git, std::string_view text);

// Whether a setting may stay in a restored configuration; the key as "git config --list"
// writes it: section and name in lower case, a subsection between them as written.
bool AllowedGitSetting(std::string_view key);

// Whether every object folder that an alternates file names lies inside its repository. The
// file is <object folder>/info/alternates, the object folder depth folders below the
// repository (1 for <repository>/objects); its lines (blank ones and "#" comments aside) are
// folders relative to the object folder. An absolute or quoted line counts as outside.
bool AlternatesInside(std::string_view text, int depth = 1);

}  // namespace wendrix::backup
