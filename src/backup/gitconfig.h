// Internal to the backup module: what a restored repository tells git to read, checked while a
// restore is staged, so that no archive can make the server's git run a program of its choosing
// or read another folder as part of the repository.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrix::backup {

// A restored repository's configuration as git itself reads it ("git config --list" of the text
// with its line ends made line feeds and a UTF-8 byte-order mark dropped, so that no reading of
// git differs from the one checked), written afresh from what git read. Only the settings that a
// repository of this server holds are allowed: the repository format and its object format, and
// the tuning of the transports, of packing and of garbage collection, none of which names a
// program or a file. Any other setting (hooks, monitors, filters, diff drivers, remotes,
// includes) fails with an error that names it; so does a text git cannot read. git: the git
// program ("" for "git").
Result<std::string> CheckGitConfig(std::string_view git, std::string_view text);

// Whether a setting may stay in a restored configuration; the key as "git config --list"
// writes it: section and name in lower case, a subsection between them as written.
bool AllowedGitSetting(std::string_view key);

// Whether every object folder that an alternates file names lies inside its repository. The
// file is <repository>/objects/info/alternates; its lines (blank ones and "#" comments aside)
// are folders relative to <repository>/objects. An absolute or quoted line counts as outside.
bool AlternatesInside(std::string_view text);

}  // namespace wendrix::backup
