// Read cache settings and administration: where the cache lives and how large it may grow
// ("cache.json" in the state directory wins over the configuration), opening it at start,
// changing it at run time without a restart, clearing it, and the status report with the
// storage locations. The operations here carry their rights checks and errors; the setup
// page's cache panel and the administration API call them. Uses readcache, state and store
// records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/fwd.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// The largest size in MB: one more would not fit a byte count in 64 bits.
inline constexpr std::int64_t kMaxCacheMB = (std::int64_t{1} << 43) - 1;

// The saved setting: an empty path switches the cache off; a size of 0 means 512 MB.
struct CacheSetting {
  std::string Path;
  std::int64_t MaxMB = 0;
};

// "cache.json" of the state directory; none when it is absent, unreadable or not JSON.
std::optional<CacheSetting> savedCache(Server& s);
// The saved setting when there is one (also with an empty path), else cache_path (trimmed)
// and cache_max_mb of the configuration.
CacheSetting CacheConfig(Server& s);

// Opens the cache of the effective setting at start; storage is the storage path serve chose
// (adopted only later). A failure, a cache path inside the storage path or the state
// directory (or holding one of them) included, is logged as "leescache uit" with the path and
// the error, and the server runs without a cache.
void InitReadCache(Server& s, std::string_view storage);

// Opens the cache at the path with the size (MB; 0 or less: the default) and swaps it in; an
// empty path swaps in none. A relative path fails with "err.cacheAbs" and changes nothing; a
// failure to open swaps in none and returns the error.
Status openCache(Server& s, std::string_view path, std::int64_t max_mb);

// The shared operation behind the setup form and the API: checks the size (0 to kMaxCacheMB,
// else "err.cacheSize") and the path (absolute, not inside the storage path or the state
// directory nor holding either, a writable folder that is empty or already the cache's), saves
// "cache.json" and opens the new cache. Failures carry their status: 400 for the checks (and
// for an open that fails after saving, which leaves the new setting saved and the cache off),
// 500 for writing the file.
Status opSetCache(Server& s, std::string_view path, std::int64_t max_mb);

// Empties the open cache, if any, and lets go of what is held of git beside it (every
// repository's RepoArea::GitGen is new).
void clearReadCache(Server& s);

// Where each kind of data lives, with the kind of disk ("hdd", "ssd" or empty).
struct CacheLocation {
  std::string what;  // "database", "logos", "repos", "artifacts" or "cache".
  std::string path;
  std::string disk;
};
std::vector<CacheLocation> locations(Server& s);

// The status report of the settings and the open cache.
struct CacheInfo {
  std::string path;  // The effective setting.
  std::int64_t max_mb = 0;
  bool enabled = false;  // A cache is open.
  std::int64_t bytes = 0, max_bytes = 0, entries = 0, hits = 0, misses = 0;
  std::vector<CacheLocation> locations;
  std::string bytes_h, max_h;  // bytes and max_bytes in readable form.
};
CacheInfo cacheInfo(Server& s);
// The report as the API's JSON object, keys in alphabetical order.
std::string cacheInfoJSON(const CacheInfo& info);

// The setup form's size field as its number input sends it ("1e3" is 1000); empty is 0 (the
// default). Anything that is no size the cache can take is 400 "err.cacheSize".
Result<std::int64_t> parseMaxMB(std::string_view field);

// The administration API's rows, for an installation administrator only (403
// "err.forbidden"); each answers cacheInfoJSON. Set reads the body as {"path": ..., "max_mb":
// ...}, a member left out (or the whole body) keeping its effective value; not such an object
// is 400 "err.json"; it fails as opSetCache does.
Result<std::string> adminCacheStatus(Server& s, const store::User& caller);
Result<std::string> adminCacheSet(Server& s, const store::User& caller, std::string_view body);
Result<std::string> adminCacheClear(Server& s, const store::User& caller);

// The API rows: GET (status) and PUT (set) "/api/v1/admin/cache", POST
// "/api/v1/admin/cache/clear". The rights check comes before the body is read.
void apiAdminCache(Server& s, http::ResponseWriter& w, http::Request& r);
void apiAdminCacheClear(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
