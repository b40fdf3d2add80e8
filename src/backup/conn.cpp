/*
 * Keeps the list of backup connections in one JSON file and matches presented keys against it. An
 * operation takes mu_, loads the whole list, changes it in memory and has save replace the whole
 * file; no list is cached in between. load, save and the callback given to update run with mu_
 * held and must not take it again, since it is not recursive. Changes to one connection go through
 * update, while Add and Remove load and save themselves. Admit strings the locking methods
 * together for a request: Check, Seen, SetPeer, then Get.
 */
#include "backup/conn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace wendrix::backup {

const Error ErrTooMany("te veel backup servers");
const Error ErrUnknown("onbekende backup server");

namespace {

using json = nlohmann::ordered_json;

// Shared with the backup servers, which derive the same signing secret from the key they hold.
constexpr std::string_view kSignPrefix = "wendrix-backup-sign1";
// The prefix goes straight in front of the key, without a separator, so another text gives another
// secret for the same key, while secrets already stored stay as they were.
static_assert(kSignPrefix.size() == 20);

constexpr const char* kFile = "backup.json";
constexpr const char* kInstanceFile = "instance_id";
// Seen rewrites and syncs the whole file, so this pause keeps a busy backup server from causing a
// write with each request.
constexpr auto kSeenEvery = std::chrono::seconds(60);

Result<std::string> newID() { return base::RandomHex(6); }

Result<std::string> newKey() {
  std::string hex = TRY(base::RandomHex(32));
  return std::string(kKeyPrefix) + hex;
}

// Empty address, identifier and version texts and zero protocol numbers are left out; fromJSON
// then keeps the defaults of Conn, so both forms read back the same.
json toJSON(const Conn& c) {
  json j;
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["key_hash"] = c.KeyHash;
  j["sign_secret"] = c.SignSecret;
  j["key_hint"] = c.KeyHint;
  j["created_at"] = FormatInstant(c.CreatedAt);
  j["created_by"] = c.CreatedBy;
  if (!c.ServerURL.empty()) j["server_url"] = c.ServerURL;
  if (!c.ServerID.empty()) j["server_id"] = c.ServerID;
  j["connected_at"] = FormatInstant(c.ConnectedAt);
  j["last_seen"] = FormatInstant(c.LastSeen);
  if (c.PeerProtocol != 0) j["peer_protocol"] = c.PeerProtocol;
  if (c.PeerMinProtocol != 0) j["peer_min_protocol"] = c.PeerMinProtocol;
  if (!c.PeerVersion.empty()) j["peer_version"] = c.PeerVersion;
  return j;
}

// A key that is absent or null leaves the field as it is; any other value must have the
// field's type.
Status readText(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(Errorf("backup.json: %s is geen tekst", key));
  out = it->get<std::string>();
  return {};
}

// An empty text counts as absent and leaves the field as it is; other text must parse as an
// instant.
Status readInstant(const json& j, const char* key, Instant& out) {
  std::string text;
  TRY(readText(j, key, text));
  if (text.empty()) return {};
  auto t = ParseInstant(text);
  if (!t) return Fail(Errorf("backup.json: %s: %w", key, t.error()));
  out = *t;
  return {};
}

Status readInt(const json& j, const char* key, int& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // The parser keeps 2.0 as a floating-point number, so that is refused while 2 passes.
  if (!it->is_number_integer()) return Fail(Errorf("backup.json: %s is geen geheel getal", key));
  out = it->get<int>();
  return {};
}

// The first field of a wrong type ends the reading with its error. Keys not read here are dropped,
// so they vanish from the file at the next save.
Result<Conn> fromJSON(const json& j) {
  if (!j.is_object()) return Fail(Error("backup.json: een verbinding is geen object"));
  Conn c;
  TRY(readText(j, "id", c.ID));
  TRY(readText(j, "name", c.Name));
  TRY(readText(j, "key_hash", c.KeyHash));
  TRY(readText(j, "sign_secret", c.SignSecret));
  TRY(readText(j, "key_hint", c.KeyHint));
  TRY(readInstant(j, "created_at", c.CreatedAt));
  TRY(readText(j, "created_by", c.CreatedBy));
  TRY(readText(j, "server_url", c.ServerURL));
  TRY(readText(j, "server_id", c.ServerID));
  TRY(readInstant(j, "connected_at", c.ConnectedAt));
  TRY(readInstant(j, "last_seen", c.LastSeen));
  TRY(readInt(j, "peer_protocol", c.PeerProtocol));
  TRY(readInt(j, "peer_min_protocol", c.PeerMinProtocol));
  TRY(readText(j, "peer_version", c.PeerVersion));
  return c;
}

// Replaces everything that depends on the key together, so that hash, secret and hint always
// belong to the same key. The hint is "wxbk_" (5 characters) and the first 6 hexadecimal digits.
void setKey(Conn& c, const std::string& key, Instant at, std::string_view by) {
  c.KeyHash = HashKey(key);
  c.SignSecret = SigningSecret(key);
  c.KeyHint = key.substr(0, 11);
  c.CreatedAt = at;
  c.CreatedBy = std::string(by);
}

}  // namespace

Result<ConnectRequest> ParseConnect(std::string_view body) {
  // With the last argument false, malformed text gives a discarded value instead of an exception.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Error("ongeldige JSON"));
  ConnectRequest req;
  // The errors of readText name backup.json, which is not what the caller sent, so they are
  // replaced by the general text.
  if (!readText(doc, "server_url", req.ServerURL) || !readText(doc, "server_id", req.ServerID))
    return Fail(Error("ongeldige JSON"));
  req.ServerID = base::Trim(req.ServerID);
  const Error unfit("server_url moet een http(s)-adres zijn");
  const std::string text = base::Trim(req.ServerURL);
  // The result is a view into text, which must therefore live until url has copied it. parse_uri
  // demands a scheme, so a bare "host/path" fails here.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Fail(unfit);
  std::string scheme = base::ToLower(parsed->scheme());
  // A user name or password would be shown on the administration pages and in the log.
  if ((scheme != "http" && scheme != "https") || parsed->host().empty() || parsed->has_userinfo())
    return Fail(unfit);
  boost::urls::url url(*parsed);
  url.set_scheme(scheme);
  req.ServerURL = std::string(url.buffer());
  return req;
}

std::string_view Conn::Compat() const { return CompatWith(Protocol, MinProtocol); }

// The other verdicts, the one for a waiting connection included, count as not incompatible.
bool Conn::Incompatible() const {
  auto v = Compat();
  return v == kBackupTooOld || v == kWendrixTooOld;
}

std::string_view Conn::CompatWith(int protocol, int min_protocol) const {
  // Without a key or an address the peer numbers are not looked at, so a connection whose key was
  // just rotated has no verdict.
  if (KeyHash.empty() || ServerURL.empty()) return kCompatNone;
  return CompatVerdict(PeerProtocol, PeerMinProtocol, protocol, min_protocol);
}

std::string HashKey(std::string_view key) { return base::Sha256Hex(key); }

std::string SigningSecret(std::string_view key) {
  std::string data(kSignPrefix);
  data += key;
  return base::Sha256Hex(data);
}

// A run of white space only sets gap; the blank is written when the next character arrives and out
// already has text. So "  a \t b " gives "a b": the first run finds out empty, and no character
// follows the last.
std::string CleanName(std::string_view name) {
  std::string out;
  bool gap = false;
  while (!name.empty()) {
    std::size_t len = 0;
    char32_t r = base::DecodeRune(name, &len);
    // A single byte that does not decode is told from a genuine replacement character by its
    // length, which is 3 bytes in UTF-8. It is copied like other text.
    bool bad = r == base::kBadRune && len == 1;
    if (!bad && base::IsUnicodeSpace(r)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(name.substr(0, len));
    }
    name.remove_prefix(len);
  }
  // Counts characters, not bytes, so the cut does not split a multi-byte character.
  if (base::RuneCount(out) > 60) out = base::CutRunes(out, 60);
  return out;
}

// The caller holds mu_, because the conversion of the old form at the end also writes the file.
Result<std::vector<Conn>> Manager::load() {
  std::string path = base::JoinPath(Dir, kFile);
  auto text = base::ReadFile(path);
  if (!text) {
    // Only a missing file means an empty list. Other read errors are passed on, otherwise the next
    // save would replace connections that merely could not be read.
    if (text.error().Is(base::ErrNotExist)) return std::vector<Conn>{};
    return Fail(text.error());
  }
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Errorf("%s: ongeldige JSON", path));
  std::vector<Conn> conns;
  auto servers = doc.find("servers");
  if (servers != doc.end() && !servers->is_null()) {
    if (!servers->is_array()) return Fail(Errorf("%s: servers is geen lijst", path));
    for (const json& item : *servers) conns.push_back(TRY(fromJSON(item)));
    return conns;
  }
  // The file of a single connection, written before there could be several.
  auto single = fromJSON(doc);
  // A document without a key hash, such as {}, holds no connection and is left unconverted.
  if (!single || single->KeyHash.empty()) return conns;
  if (single->ID.empty()) single->ID = TRY(newID());
  if (single->Name.empty()) single->Name = "backup";
  conns.push_back(*single);
  // Saved at once, because an ID made up here would otherwise differ at each load and a later
  // update could not find it.
  TRY(save(conns));
  return conns;
}

// Writes a temporary file beside the real one and renames it over that, so a reader finds either
// the old list or the new one. The temporary name is fixed, so two saves must not overlap; mu_
// sees to that within the process.
Status Manager::save(const std::vector<Conn>& conns) {
  if (Dir.empty()) return Fail(Error("geen state-map"));
  json list = json::array();
  for (const Conn& c : conns) list.push_back(toJSON(c));
  json doc;
  doc["servers"] = std::move(list);
  // With replace, invalid UTF-8 in a name is written as U+FFFD; the default handler would throw.
  std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);

  std::string tmp = base::JoinPath(Dir, std::string(kFile) + ".tmp");
  // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, instead of writing
  // to its target.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(base::SysError("open", tmp, errno));
  auto fail = [&](const char* op) {
    // Kept before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(base::SysError(op, tmp, err));
  };
  // A left-over file of another mode must not show the signing secrets.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  std::string_view rest = text;
  while (!rest.empty()) {
    // write may take less than it was offered, so the loop goes on with what remains; an
    // interrupted call is repeated.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Synced before the rename, so that after a crash the real name does not refer to contents that
  // never reached the disk.
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) return Fail(base::SysError("close", tmp, errno));
  return base::Rename(tmp, base::JoinPath(Dir, kFile));
}

// Changes the first connection with this ID and returns it as saved. When change fails, nothing is
// written. change must not call List, Get or another locking method, which would wait for mu_
// forever.
Result<Conn> Manager::update(std::string_view id, const std::function<Status(Conn&)>& change) {
  std::lock_guard lock(mu_);
  auto conns = TRY(load());
  for (Conn& c : conns) {
    if (c.ID != id) continue;
    TRY(change(c));
    Conn changed = c;
    auto saved = save(conns);
    if (!saved) return Fail(saved.error());
    return changed;
  }
  return Fail(ErrUnknown);
}

Result<std::vector<Conn>> Manager::List() {
  std::lock_guard lock(mu_);
  return load();
}

std::optional<Conn> Manager::Get(std::string_view id) {
  auto conns = List();
  if (!conns) return std::nullopt;
  for (const Conn& c : *conns)
    if (c.ID == id) return c;
  return std::nullopt;
}

Result<Manager::NewKey> Manager::Add(std::string_view name, std::string_view by) {
  Conn c;
  c.Name = CleanName(name);
  if (c.Name.empty()) c.Name = "backup";
  std::string key = TRY(newKey());
  c.ID = TRY(newID());
  setKey(c, key, Now(), by);

  std::lock_guard lock(mu_);
  auto conns = TRY(load());
  // Checked under the same lock as the save, so two simultaneous calls cannot both take the last
  // place: with 15 stored one more fits, with 16 none.
  if (conns.size() >= kMaxConns) return Fail(ErrTooMany);
  conns.push_back(c);
  TRY(save(conns));
  return NewKey{key, c};
}

Result<Manager::NewKey> Manager::RotateKey(std::string_view id, std::string_view by) {
  std::string key = TRY(newKey());
  Instant at = Now();
  Conn c = TRY(update(id, [&](Conn& c) -> Status {
    setKey(c, key, at, by);
    // Without an address Connected() is false until the backup server connects again. ID, name and
    // LastSeen stay; the old key no longer matches, since its hash was replaced.
    c.ServerURL.clear();
    c.ServerID.clear();
    c.ConnectedAt = Instant{};
    c.PeerProtocol = 0;
    c.PeerMinProtocol = 0;
    c.PeerVersion.clear();
    return {};
  }));
  return NewKey{key, c};
}

Result<Conn> Manager::Rename(std::string_view id, std::string_view name) {
  std::string clean = CleanName(name);
  if (clean.empty()) return Fail(Error("naam is leeg"));
  return update(id, [&](Conn& c) -> Status {
    c.Name = clean;
    return {};
  });
}

Status Manager::Remove(std::string_view id) {
  std::lock_guard lock(mu_);
  auto conns = TRY(load());
  std::vector<Conn> kept;
  for (Conn& c : conns)
    if (c.ID != id) kept.push_back(std::move(c));
  // Nothing was dropped, so the ID is unknown and the file is not rewritten.
  if (kept.size() == conns.size()) return Fail(ErrUnknown);
  return save(kept);
}

std::optional<Conn> Manager::Check(std::string_view key) {
  key = base::TrimView(key);
  // A text without the prefix is turned away before the file is read.
  if (!key.starts_with(kKeyPrefix)) return std::nullopt;
  auto conns = List();
  if (!conns) return std::nullopt;
  std::string hash = HashKey(key);
  for (const Conn& c : *conns) {
    if (c.KeyHash.empty()) continue;
    // The time of the comparison does not tell how much of the hash matched.
    if (base::ConstantTimeEqual(c.KeyHash, hash)) return c;
  }
  return std::nullopt;
}

Result<Conn> Manager::Connect(std::string_view id, std::string_view server_url,
                              std::string_view server_id) {
  std::string url = base::Trim(server_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  Instant at = Now();
  return update(id, [&](Conn& c) -> Status {
    c.ServerURL = url;
    c.ServerID = std::string(server_id);
    c.ConnectedAt = at;
    // Set together with ConnectedAt, so Seen has nothing to write for the first minute.
    c.LastSeen = at;
    return {};
  });
}

void Manager::Seen(std::string_view id) {
  auto c = Get(id);
  if (!c) return;
  Instant now = Now();
  // 59 seconds after the stored contact nothing is written, after 60 it is. The lock is free
  // between this read and the update; if the connection is removed meanwhile, update finds nothing
  // and its error is dropped.
  if (now - c->LastSeen < kSeenEvery) return;
  (void)update(id, [&](Conn& c) -> Status {
    c.LastSeen = now;
    return {};
  });
}

void Manager::SetPeer(std::string_view id, const Peer& peer) {
  auto c = Get(id);
  if (!c) return;
  // Unchanged reports end here, which spares a rewrite of the file for each request.
  if (c->PeerProtocol == peer.Protocol && c->PeerMinProtocol == peer.MinProtocol &&
      c->PeerVersion == peer.Version)
    return;
  (void)update(id, [&](Conn& c) -> Status {
    c.PeerProtocol = peer.Protocol;
    c.PeerMinProtocol = peer.MinProtocol;
    c.PeerVersion = peer.Version;
    return {};
  });
}

Result<std::string> Manager::InstanceID() {
  // Held from the read to the write, so that two first calls in this process get the same
  // identifier.
  std::lock_guard lock(mu_);
  std::string path = base::JoinPath(Dir, kInstanceFile);
  if (auto text = base::ReadFileLimited(path, 4096)) {
    std::string id = base::Trim(*text);
    if (!id.empty()) return id;
  }
  std::string id = TRY(base::RandomHex(16));
  TRY(base::MakeDirs(Dir, 0750));
  // Through a temporary file: a torn write must never give the installation a new identity.
  auto written = base::WriteFileAtomic(path, id + "\n", 0600);
  // An identifier that was not stored is not handed out, since the next call would make a
  // different one.
  if (!written) return Fail(written.error());
  return id;
}

std::optional<Conn> Manager::Admit(std::string_view key, const http::Headers& headers) {
  auto found = Check(key);
  if (!found) return std::nullopt;
  // These two drop their failures, so a key that matched is still admitted when the file cannot be
  // written. Each takes mu_ itself, so Admit must not hold it.
  Seen(found->ID);
  SetPeer(found->ID, PeerFromHeader(headers));
  if (auto fresh = Get(found->ID)) return fresh;
  return found;
}

}  // namespace wendrix::backup
