// libarchive, opened on first use instead of linked. The program calls the library's functions
// by their own names (<archive.h>, <archive_entry.h>); this module defines those it uses and
// hands each call to the library, loaded on the first call or the first Available().
#pragma once

#include "base/error.h"

namespace wendrix::archivelib {

// Loads the library once; an error when it or one of its functions is missing. Asked before
// the first archive_read_new, archive_write_new or archive_entry_new of an operation: no other
// function is reached without an object one of those made.
Status Available();

}  // namespace wendrix::archivelib
