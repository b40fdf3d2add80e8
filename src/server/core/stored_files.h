// Files whose paths the store holds (release assets, artifacts): each lies in its own folder
// of the data disk, and is opened only there, with no symbolic link on the way, whatever the
// row says (a restored database may say anything).
#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"

namespace wendrix::server {

class Server;

// <storage>/releases and <storage>/artifacts; "" while no storage path is set.
std::string releasesFolder(Server& srv);
std::string artifactsFolder(Server& srv);

// The stored path opened below its folder (base::OpenStored). A path that leaves the folder, or
// that cannot be opened for another reason than its absence, is logged as a warning naming the
// row; the error is returned either way, so the caller answers as for a missing file.
Result<base::Fd> openStoredFile(Server& srv, const std::string& folder, const std::string& path,
                                const base::Attr& row);

}  // namespace wendrix::server
