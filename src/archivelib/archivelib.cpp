// libarchive brings libxml2 and ICU (for formats the program never reads), the compressors and
// the ACL library; linked, their loading held about 1.5 MB resident in every process, also in a
// server that never packs or unpacks an archive. Loaded here on the first archive instead.
//
// The definitions below carry the library's own names and signatures, checked by the compiler
// against its headers. Inside the wendrix program they are the only definitions; a test program
// that also links the library keeps working, as every call still ends in the same library.
#include "archivelib/archivelib.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

#include <string>

// This one list drives both the fields of Lib and the lookups in load(), so a function added here
// is declared and resolved together. It also needs its forwarding definition below, and a name the
// library does not export makes the whole load fail.
#define WENDRIX_ARCHIVE_FUNCTIONS(X)       \
  X(archive_entry_filetype)                \
  X(archive_entry_free)                    \
  X(archive_entry_hardlink)                \
  X(archive_entry_mtime)                   \
  X(archive_entry_mtime_nsec)              \
  X(archive_entry_new)                     \
  X(archive_entry_pathname)                \
  X(archive_entry_pathname_utf8)           \
  X(archive_entry_perm)                    \
  X(archive_entry_set_filetype)            \
  X(archive_entry_set_gid)                 \
  X(archive_entry_set_mtime)               \
  X(archive_entry_set_pathname)            \
  X(archive_entry_set_perm)                \
  X(archive_entry_set_size)                \
  X(archive_entry_set_uid)                 \
  X(archive_entry_size)                    \
  X(archive_entry_symlink)                 \
  X(archive_error_string)                  \
  X(archive_filter_bytes)                  \
  X(archive_filter_code)                   \
  X(archive_free)                          \
  X(archive_read_data)                     \
  X(archive_read_free)                     \
  X(archive_read_new)                      \
  X(archive_read_next_header)              \
  X(archive_read_open)                     \
  X(archive_read_support_filter_gzip)      \
  X(archive_read_support_format_tar)       \
  X(archive_write_add_filter_gzip)         \
  X(archive_write_close)                   \
  X(archive_write_data)                    \
  X(archive_write_header)                  \
  X(archive_write_new)                     \
  X(archive_write_open)                    \
  X(archive_write_set_bytes_in_last_block) \
  X(archive_write_set_filter_option)       \
  X(archive_write_set_format_pax_restricted)

namespace wendrix::archivelib {
namespace {

struct Lib {
// The type comes from the header's declaration, so archive_free becomes a field of type int
// (*)(archive*) that starts as null. The leading :: names the global function and not the field
// being declared.
#define WENDRIX_FIELD(name) decltype(&::name) name = nullptr;
  WENDRIX_ARCHIVE_FUNCTIONS(WENDRIX_FIELD)
#undef WENDRIX_FIELD
};

// One table for the whole process: load() fills it, and the forwarding functions read it through
// api().
Lib lib;

Status load() {
  // RTLD_NOW binds the library's undefined functions at once, so one that cannot be bound fails
  // here and not in the middle of an archive. RTLD_LOCAL keeps its names out of the lookup for
  // libraries loaded later. The handle is not closed, because the pointers taken from it hold only
  // while the library stays loaded.
  void* h = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
  if (!h) return Fail(Error(std::string("archive: cannot load libarchive: ") + ::dlerror()));
  std::string missing;
// The lookup goes through the handle, so it finds the library's function and not the definition of
// the same name below. It carries on after a miss, so that the error lists them all, as in
// "archive_free, archive_read_new".
#define WENDRIX_RESOLVE(name)                                        \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(h, #name)); \
  if (!lib.name) missing += (missing.empty() ? "" : ", ") + std::string(#name);
  WENDRIX_ARCHIVE_FUNCTIONS(WENDRIX_RESOLVE)
#undef WENDRIX_RESOLVE
  if (!missing.empty()) return Fail(Error("archive: libarchive lacks " + missing));
  return {};
}

}  // namespace

Status Available() {
  // The static is initialised once, and other threads arriving meanwhile wait for it. A failure is
  // kept too: later calls return the same error without trying to load again. Callers should look
  // at this result before their first archive call, as the forwarding functions cannot report a
  // failed load.
  static const Status loaded = load();
  return loaded;
}

}  // namespace wendrix::archivelib

namespace {

// The library's functions, loaded on the first call whichever function it is: code that links
// libarchive itself (a test) may reach these before any Available().
const wendrix::archivelib::Lib& api() {
  (void)wendrix::archivelib::Available();
  // Returned only after the call above, so a thread that gets here sees the table as load() left
  // it.
  return wendrix::archivelib::lib;
}

}  // namespace

extern "C" {

// Each function here passes its arguments on unchanged and returns the library's own result. The
// call goes through the field of the same name in the table, so it does not call itself.
__LA_MODE_T archive_entry_filetype(archive_entry* e) { return api().archive_entry_filetype(e); }
void archive_entry_free(archive_entry* e) { api().archive_entry_free(e); }
// Null means that the entry is not a hard link; callers have to test for it before making a
// string.
const char* archive_entry_hardlink(archive_entry* e) { return api().archive_entry_hardlink(e); }
time_t archive_entry_mtime(archive_entry* e) { return api().archive_entry_mtime(e); }
long archive_entry_mtime_nsec(archive_entry* e) { return api().archive_entry_mtime_nsec(e); }
// The entry is allocated inside the loaded library and belongs to the caller, who gives it back
// through archive_entry_free.
archive_entry* archive_entry_new() { return api().archive_entry_new(); }
const char* archive_entry_pathname(archive_entry* e) { return api().archive_entry_pathname(e); }
// Can be null when the stored name does not convert to UTF-8.
const char* archive_entry_pathname_utf8(archive_entry* e) {
  return api().archive_entry_pathname_utf8(e);
}
__LA_MODE_T archive_entry_perm(archive_entry* e) { return api().archive_entry_perm(e); }
void archive_entry_set_filetype(archive_entry* e, unsigned int t) {
  api().archive_entry_set_filetype(e, t);
}
void archive_entry_set_gid(archive_entry* e, la_int64_t g) { api().archive_entry_set_gid(e, g); }
void archive_entry_set_mtime(archive_entry* e, time_t s, long ns) {
  api().archive_entry_set_mtime(e, s, ns);
}
void archive_entry_set_pathname(archive_entry* e, const char* p) {
  api().archive_entry_set_pathname(e, p);
}
void archive_entry_set_perm(archive_entry* e, __LA_MODE_T m) { api().archive_entry_set_perm(e, m); }
void archive_entry_set_size(archive_entry* e, la_int64_t n) { api().archive_entry_set_size(e, n); }
void archive_entry_set_uid(archive_entry* e, la_int64_t u) { api().archive_entry_set_uid(e, u); }
la_int64_t archive_entry_size(archive_entry* e) { return api().archive_entry_size(e); }
const char* archive_entry_symlink(archive_entry* e) { return api().archive_entry_symlink(e); }
const char* archive_error_string(archive* a) { return api().archive_error_string(a); }
// Index 0 is the filter next to the format and -1 the one next to the callbacks, so with gzip the
// first counts unpacked bytes and the second packed ones.
la_int64_t archive_filter_bytes(archive* a, int i) { return api().archive_filter_bytes(a, i); }
int archive_filter_code(archive* a, int i) { return api().archive_filter_code(a, i); }
int archive_free(archive* a) { return api().archive_free(a); }
// The result is signed: a negative value is an error and 0 the end of the entry's data, so test it
// before using it as a size.
la_ssize_t archive_read_data(archive* a, void* b, size_t n) {
  return api().archive_read_data(a, b, n);
}
int archive_read_free(archive* a) { return api().archive_read_free(a); }
archive* archive_read_new() { return api().archive_read_new(); }
// The entry handed back belongs to the archive and is reused for the next header, so the caller
// must not free it and has to copy what it wants to keep.
int archive_read_next_header(archive* a, archive_entry** e) {
  return api().archive_read_next_header(a, e);
}
// The library keeps d and the callbacks and calls them during later reads, so what d points to has
// to outlive the archive's use of it.
int archive_read_open(archive* a, void* d, archive_open_callback* o, archive_read_callback* r,
                      archive_close_callback* c) {
  return api().archive_read_open(a, d, o, r, c);
}
int archive_read_support_filter_gzip(archive* a) {
  return api().archive_read_support_filter_gzip(a);
}
int archive_read_support_format_tar(archive* a) { return api().archive_read_support_format_tar(a); }
int archive_write_add_filter_gzip(archive* a) { return api().archive_write_add_filter_gzip(a); }
// Closing writes out what is still buffered, so a failed write may first show in this result.
int archive_write_close(archive* a) { return api().archive_write_close(a); }
la_ssize_t archive_write_data(archive* a, const void* b, size_t n) {
  return api().archive_write_data(a, b, n);
}
int archive_write_header(archive* a, archive_entry* e) { return api().archive_write_header(a, e); }
archive* archive_write_new() { return api().archive_write_new(); }
// Format and filters have to be set before this call, and headers and data follow it.
int archive_write_open(archive* a, void* d, archive_open_callback* o, archive_write_callback* w,
                       archive_close_callback* c) {
  return api().archive_write_open(a, d, o, w, c);
}
int archive_write_set_bytes_in_last_block(archive* a, int n) {
  return api().archive_write_set_bytes_in_last_block(a, n);
}
int archive_write_set_filter_option(archive* a, const char* m, const char* o, const char* v) {
  return api().archive_write_set_filter_option(a, m, o, v);
}
int archive_write_set_format_pax_restricted(archive* a) {
  return api().archive_write_set_format_pax_restricted(a);
}

}  // extern "C"
