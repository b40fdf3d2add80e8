#include "server/admin/admin_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/form.h"
#include "http/request.h"
#include "readcache/readcache.h"
#include "server/core/answer.h"
#include "server/core/api.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/repo/gitcache.h"
#include "state/state.h"
#include "store/data_id.h"

namespace wendrix::server {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kSettingsFile = "cache.json";

// Two changes of the setting never interleave, so the saved file and the open cache always
// come from the same request.
std::mutex g_setMu;

// a is b or lies below it; both cleaned.
bool within(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::string prefix = b == "/" ? b : b + "/";
  return a.starts_with(prefix);
}

// A cache at the path would write or clear inside the storage path or the state directory:
// the path lies in one of them, or its "cache" folder holds one of them.
bool overlaps(const std::string& path, std::string_view storage, std::string_view state) {
  std::string clean = base::CleanPath(path);
  std::string cacheDir = base::JoinPath(clean, "cache");
  for (std::string_view other : {storage, state}) {
    std::string o = base::Trim(other);
    if (o.empty()) continue;
    o = base::CleanPath(o);
    if (within(clean, o) || within(o, cacheDir)) return true;
  }
  return false;
}

// Megabytes to bytes, saturating instead of overflowing; 0 or less stays 0 (the default).
std::int64_t toBytes(std::int64_t mb) {
  if (mb <= 0) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() >> 20;
  return mb > kMax ? std::numeric_limits<std::int64_t>::max() : mb << 20;
}

Status openAt(Server& s, std::string_view path, std::int64_t max_mb, std::string_view storage) {
  std::string p = base::Trim(path);
  if (!p.empty()) {
    if (!base::IsAbsPath(p)) return Fail(opError(400, Error::Localised("err.cacheAbs")));
    if (overlaps(p, storage, s.StateDir))
      return Fail(opError(400, Error::Localised("err.cacheInside")));
  }
  // The cache in use stores nothing more: what it computes from now on could land in a folder
  // after the next cache there dropped the answers that depend on refs, or while no cache
  // watches the refs at all.
  if (auto old = ReadCache(s)) old->Close();
  if (p.empty()) {
    SetReadCache(s, nullptr);
    return {};
  }
  // Opening drops every repository's answers that depend on refs: refs may have moved while
  // this folder was not the cache in use. And it drops every answer when the folder's answers
  // were made for other data than the database describes (a restore replaced it since), whose
  // repository ids may name other repositories now.
  std::string data;
  if (s.Store) {
    auto id = store::DataID(*s.Store, base::Context::Background());
    if (!id) {
      SetReadCache(s, nullptr);
      return Fail(id.error());
    }
    data = *id;
  }
  auto cache = readcache::Cache::Open(p, toBytes(max_mb), data);
  if (!cache) {
    SetReadCache(s, nullptr);
    return Fail(cache.error());
  }
  SetReadCache(s, std::move(*cache));
  return {};
}

Error cacheDirError(const Error& err) {
  return opError(400, Error::Localised("err.cacheDir", {err.Text()}));
}

// Creates and deletes a file in the cache directory.
Status probe(const std::string& dir) {
  std::string name = base::JoinPath(dir, ".tmp-probe-" + TRY(base::RandomHex(8)));
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(base::SysError("open", name, errno));
  ::close(fd);
  ::unlink(name.c_str());
  return {};
}

}  // namespace

std::optional<CacheSetting> savedCache(Server& s) {
  if (s.StateDir.empty()) return std::nullopt;
  auto text = base::ReadFileLimited(base::JoinPath(s.StateDir, kSettingsFile), 1 << 20);
  if (!text) return std::nullopt;
  ojson j = ojson::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  CacheSetting setting;
  try {
    if (auto it = j.find("path"); it != j.end() && !it->is_null())
      setting.Path = it->get<std::string>();
    if (auto it = j.find("max_mb"); it != j.end() && !it->is_null())
      setting.MaxMB = it->get<std::int64_t>();
  } catch (const ojson::exception&) {
    return std::nullopt;
  }
  return setting;
}

CacheSetting CacheConfig(Server& s) {
  if (auto saved = savedCache(s)) return *saved;
  return {base::Trim(s.Cfg.CachePath), s.Cfg.CacheMaxMB};
}

void InitReadCache(Server& s, std::string_view storage) {
  CacheSetting setting = CacheConfig(s);
  if (auto opened = openAt(s, setting.Path, setting.MaxMB, storage); !opened && s.Log)
    s.Log->Warn("leescache uit", {{"path", setting.Path}, base::ErrAttr(opened.error())});
}

Status openCache(Server& s, std::string_view path, std::int64_t max_mb) {
  return openAt(s, path, max_mb, s.StoragePath());
}

namespace {

Status checkCacheSize(std::int64_t max_mb) {
  if (max_mb < 0 || max_mb > kMaxCacheMB) {
    return Fail(opError(400, Error::Localised("err.cacheSize", {kMaxCacheMB})));
  }
  return {};
}

// The save itself, with g_setMu held.
Status setCacheLocked(Server& s, std::string_view path, std::int64_t max_mb) {
  std::string p = base::Trim(path);
  if (!p.empty()) {
    p = base::CleanPath(p);
    if (!base::IsAbsPath(p)) return Fail(opError(400, Error::Localised("err.cacheAbs")));
    if (overlaps(p, s.StoragePath(), s.StateDir))
      return Fail(opError(400, Error::Localised("err.cacheInside")));
    std::string dir = base::JoinPath(p, "cache");
    if (auto made = base::MakeDirs(dir, 0750); !made) return Fail(cacheDirError(made.error()));
    if (auto probed = probe(dir); !probed) return Fail(cacheDirError(probed.error()));
    // Refused before anything is saved: a folder of someone else's files never becomes the
    // cache, so clearing it can never delete them.
    if (auto claimed = readcache::Claim(dir); !claimed) return Fail(cacheDirError(claimed.error()));
  }
  if (s.StateDir.empty()) return Fail(opError(400, Error("geen state-map")));
  CacheSetting setting{p, max_mb};
  ojson j = {{"path", setting.Path}, {"max_mb", setting.MaxMB}};
  if (auto written =
          base::WriteFileAtomic(base::JoinPath(s.StateDir, kSettingsFile),
                                j.dump(-1, ' ', false, ojson::error_handler_t::replace), 0640);
      !written)
    return Fail(opError(500, written.error()));
  if (auto opened = openCache(s, setting.Path, setting.MaxMB); !opened)
    return Fail(opError(400, opened.error()));
  return {};
}

}  // namespace

Status opSetCache(Server& s, std::string_view path, std::int64_t max_mb) {
  // A size the cache cannot hold is refused, never saved as another number.
  TRY(checkCacheSize(max_mb));
  std::lock_guard lock(g_setMu);
  return setCacheLocked(s, path, max_mb);
}

void clearReadCache(Server& s) {
  if (auto cache = ReadCache(s)) cache->Clear();
  // What is held in memory of git beside the cache goes with it.
  repoArea(s).NewGitGens();
}

std::vector<CacheLocation> locations(Server& s) {
  std::vector<CacheLocation> out;
  auto add = [&](std::string what, std::string path) {
    std::string disk = state::DiskKind(path);
    out.push_back({std::move(what), std::move(path), std::move(disk)});
  };
  add("database", base::JoinPath(s.StateDir, "wendrix.db"));
  add("logos", base::JoinPath(s.StateDir, "logos"));
  if (std::string storage = s.StoragePath(); !storage.empty()) {
    add("repos", base::JoinPath(storage, "repos"));
    add("artifacts", base::JoinPath(storage, "artifacts"));
  }
  if (auto cache = ReadCache(s)) add("cache", cache->Dir());
  return out;
}

CacheInfo cacheInfo(Server& s) {
  CacheSetting setting = CacheConfig(s);
  CacheInfo info;
  info.path = setting.Path;
  info.max_mb = setting.MaxMB;
  if (auto cache = ReadCache(s)) {
    readcache::Usage u = cache->Usage();
    info.enabled = true;
    info.bytes = u.Bytes;
    info.max_bytes = u.Max;
    info.entries = u.Entries;
    info.hits = u.Hits;
    info.misses = u.Misses;
  }
  info.locations = locations(s);
  info.bytes_h = state::Format(static_cast<std::uint64_t>(info.bytes));
  info.max_h = state::Format(static_cast<std::uint64_t>(info.max_bytes));
  return info;
}

std::string cacheInfoJSON(const CacheInfo& info) {
  ojson locs = ojson::array();
  for (const auto& l : info.locations)
    locs.push_back({{"what", l.what}, {"path", l.path}, {"disk", l.disk}});
  ojson j = {
      {"bytes", info.bytes},         {"bytes_h", info.bytes_h}, {"enabled", info.enabled},
      {"entries", info.entries},     {"hits", info.hits},       {"locations", std::move(locs)},
      {"max_bytes", info.max_bytes}, {"max_h", info.max_h},     {"max_mb", info.max_mb},
      {"misses", info.misses},       {"path", info.path}};
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

Result<std::int64_t> parseMaxMB(std::string_view field) {
  if (base::TrimView(field).empty()) return 0;
  auto mb = http::FormInt(field);
  if (!mb) return Fail(opError(400, Error::Localised("err.cacheSize", {kMaxCacheMB})));
  TRY(checkCacheSize(*mb));
  return *mb;
}

Result<std::string> adminCacheStatus(Server& s, const store::User& caller) {
  if (!caller.InstanceAdmin) return Fail(forbidden());
  return cacheInfoJSON(cacheInfo(s));
}

Result<std::string> adminCacheSet(Server& s, const store::User& caller, std::string_view body) {
  if (!caller.InstanceAdmin) return Fail(forbidden());
  std::optional<std::string> path;
  std::optional<std::int64_t> max_mb;
  if (!base::TrimView(body).empty()) {
    ojson j = ojson::parse(body, nullptr, /*allow_exceptions=*/false);
    bool ok = !j.is_discarded() && j.is_object();
    if (ok) {
      if (auto it = j.find("path"); it != j.end() && !it->is_null()) {
        ok = it->is_string();
        if (ok) path = it->get<std::string>();
      }
      if (auto it = j.find("max_mb"); ok && it != j.end() && !it->is_null()) {
        ok = it->is_number_integer() &&
             (!it->is_number_unsigned() ||
              it->get<std::uint64_t>() <=
                  static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
        if (ok) max_mb = it->get<std::int64_t>();
      }
    }
    if (!ok) return Fail(opError(400, Error::Localised("err.json")));
  }
  if (max_mb) TRY(checkCacheSize(*max_mb));
  // What the body leaves out stays as it is: a change of the size alone never switches the
  // cache off. Read and saved under one lock, so that two saves at once never put back what
  // the other changed.
  std::lock_guard lock(g_setMu);
  const CacheSetting was = CacheConfig(s);
  TRY(setCacheLocked(s, path.value_or(was.Path), max_mb.value_or(was.MaxMB)));
  return cacheInfoJSON(cacheInfo(s));
}

Result<std::string> adminCacheClear(Server& s, const store::User& caller) {
  if (!caller.InstanceAdmin) return Fail(forbidden());
  clearReadCache(s);
  return cacheInfoJSON(cacheInfo(s));
}

void apiAdminCache(Server& s, http::ResponseWriter& w, http::Request& r) {
  const store::User caller = apiUser(r);
  if (r.Method() != "PUT") return answerJSONText(s, w, r, adminCacheStatus(s, caller));
  answerJSONText(s, w, r, [&]() -> Result<std::string> {
    if (!caller.InstanceAdmin) return Fail(forbidden());
    auto body = readJSON(r);
    if (!body) return Fail(errJSON());
    return adminCacheSet(s, caller, body->is_null() ? "" : body->dump());
  }());
}

void apiAdminCacheClear(Server& s, http::ResponseWriter& w, http::Request& r) {
  const store::User caller = apiUser(r);
  answerJSONText(s, w, r, [&]() -> Result<std::string> {
    if (!caller.InstanceAdmin) return Fail(forbidden());
    TRY(noBody(r));
    return adminCacheClear(s, caller);
  }());
}

}  // namespace wendrix::server
