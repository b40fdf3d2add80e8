// Form drafts: the wish of a form handler, the store on the server and the cookie that points at
// a draft.
#include "server/core/drafts.h"

#include <utility>

#include "base/crypto.h"
#include "http/request.h"
#include "http/response.h"
#include "secretbox/secretbox.h"
#include "server/core/cookies.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

// What a handler asked to keep: its form's name and field names (a trailing "*" a prefix).
struct DraftWish {
  std::string form;
  std::vector<std::string> fields;
  // False in a default wish, which is how forgetDraft withdraws an earlier one.
  bool on = false;
};

const http::AttrKey<DraftWish> kDraftWish{"draft"};

// The form token is never kept, not even under a bare "*". A field "var_*" takes "var_1" and
// "var_" itself, while "var" takes only "var".
bool wanted(const DraftWish& wish, std::string_view key) {
  if (key == "csrf") return false;
  for (const std::string& f : wish.fields) {
    if (f.ends_with('*') ? key.starts_with(std::string_view(f).substr(0, f.size() - 1))
                         : key == f) {
      return true;
    }
  }
  return false;
}

// The path part of a redirect target when a cookie can be scoped to it: a path of this site
// of printable ASCII without ";" or ",", the bytes a Path attribute carries unchanged.
std::optional<std::string> cookiePath(std::string_view target) {
  // Query and fragment go first, as a cookie path has neither: "/a/b?x=1#y" gives "/a/b".
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  // A browser reads a leading "//" as the start of another host.
  if (!path.starts_with('/') || path.starts_with("//")) return std::nullopt;
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f || c == ';' || c == ',') return std::nullopt;
  }
  return std::string(path);
}

// Counts the bytes of the form's name, field names and values, without the containers' own
// overhead. Put adds the page and checks the sum against its limits.
std::size_t sizeOf(const FormDraft& d) {
  std::size_t n = d.Form.size();
  for (const auto& [k, v] : d.Fields.Entries()) n += k.size() + v.size();
  return n;
}

}  // namespace

void keepDraft(http::Request& r, std::string form, std::initializer_list<std::string_view> fields) {
  DraftWish wish{std::move(form), {}, true};
  // The names are copied because the wish stays with the request after the caller's views may be
  // gone.
  for (std::string_view f : fields) wish.fields.emplace_back(f);
  r.SetAttr(kDraftWish, std::move(wish));
}

void forgetDraft(http::Request& r) { r.SetAttr(kDraftWish, DraftWish{}); }

std::optional<FormDraft> requestDraft(const http::Request& r) {
  const DraftWish* wish = r.Attr(kDraftWish);
  if (wish == nullptr || !wish->on) return std::nullopt;
  FormDraft draft{wish->form, {}};
  for (const auto& [key, value] : r.PostForm().Entries()) {
    if (wanted(*wish, key)) draft.Fields.Add(key, value);
  }
  return draft;
}

// Gives up silently at each step, since a lost draft must not stop the redirect. The checks on the
// wish, the user and the target come before Put, so no draft is stored that no cookie could point
// at for those reasons.
void saveDraft(Server& srv, http::ResponseWriter& w, const http::Request& r,
               std::string_view target) {
  std::optional<FormDraft> draft = requestDraft(r);
  if (!draft || srv.Store == nullptr) return;
  const principal& p = who(r);
  if (!p.OK) return;
  std::optional<std::string> page = cookiePath(target);
  if (!page) return;
  // The page is both the entry's key and the cookie's path; takeDraft finds the draft only when
  // the next request's raw path equals it byte for byte.
  auto id = draftStore(srv).Put(p.User.ID, *page, std::move(*draft));
  if (!id) return;
  // The cookie carries only the sealed id; what the person typed stays on the server.
  auto sealed = secretbox::SealText(srv.Store->key(), *id);
  if (!sealed) {
    if (srv.Log) srv.Log->Error("draft cookie", {base::ErrAttr(sealed.error())});
    return;
  }
  writeCookie(srv, w, kDraftCookie, *sealed, {.max_age = DraftStore::kLifeSeconds}, *page);
}

std::optional<FormDraft> takeDraft(Server& srv, http::ResponseWriter& w, const http::Request& r) {
  const principal& p = who(r);
  if (srv.Store == nullptr || !p.OK) return std::nullopt;
  // Drafts of pages above this one are sent along too (their paths are prefixes of this one);
  // only this page's is taken.
  for (const http::Cookie& c : r.Cookies()) {
    if (c.name != kDraftCookie || c.value.empty()) continue;
    auto id = secretbox::OpenText(srv.Store->key(), c.value);
    // A cookie that does not open, or whose draft is gone, is passed over, so it cannot hide a
    // later one that fits.
    if (!id) continue;
    std::optional<FormDraft> draft = draftStore(srv).Take(*id, p.User.ID, r.RawPath());
    if (!draft) continue;
    // A browser removes a cookie only when the path matches the one it was set with, hence the raw
    // path here too.
    writeCookie(srv, w, kDraftCookie, "", {.max_age = 0}, r.RawPath());
    // The page now holds what the person typed: no cache keeps it.
    w.Header().Set("Cache-Control", "no-store");
    return draft;
  }
  return std::nullopt;
}

const http::Values* draftFields(const View& v, std::string_view form) {
  // A page may show several forms; a draft fills only the one it was typed into.
  if (!v.Draft || v.Draft->Form != form) return nullptr;
  return &v.Draft->Fields;
}

DraftStore::DraftStore(std::function<base::Time()> now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return base::Now(); };
}

// Stores the draft under a fresh random id, at most one for each user and page. Making room
// happens under one lock in a fixed order: expired entries, the same page's older draft, the
// user's oldest, then the oldest of anyone.
std::optional<std::string> DraftStore::Put(std::int64_t user, std::string page, FormDraft draft) {
  // Measured before page and draft are moved away. A draft too large is refused here, before the
  // user's earlier one is touched.
  const std::size_t bytes = sizeOf(draft) + page.size();
  if (bytes > kMaxDraftBytes) return std::nullopt;
  auto id = base::RandomHex(32);
  if (!id) return std::nullopt;
  std::lock_guard lock(mu_);
  dropExpired();
  std::size_t mine = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    if (e.user == user && e.page == page) {
      bytes_ -= e.bytes;
      it = entries_.erase(it);
      continue;
    }
    if (e.user == user) ++mine;
    ++it;
  }
  // Leaves room for the new entry: with mine equal to kMaxPerUser one goes, and the user ends at
  // the limit again.
  for (; mine >= kMaxPerUser; --mine) evictOldest(user);
  while (bytes_ + bytes > kMaxTotalBytes && !entries_.empty()) evictOldest(0);
  Entry e{
      user,  std::move(page), std::move(draft), bytes, now_() + std::chrono::seconds(kLifeSeconds),
      ++seq_};
  // bytes_ is the sum of the bytes of all entries, so each insert and erase must adjust it.
  bytes_ += bytes;
  entries_.emplace(*id, std::move(e));
  return *id;
}

std::optional<FormDraft> DraftStore::Take(std::string_view id, std::int64_t user,
                                          std::string_view page) {
  std::lock_guard lock(mu_);
  dropExpired();
  auto it = entries_.find(id);
  // A wrong user or page leaves the entry in place, so the right request can still take it.
  if (it == entries_.end() || it->second.user != user || it->second.page != page) {
    return std::nullopt;
  }
  // A draft can be taken once: it is moved out before its entry is erased.
  FormDraft out = std::move(it->second.draft);
  bytes_ -= it->second.bytes;
  entries_.erase(it);
  return out;
}

std::size_t DraftStore::Count() {
  std::lock_guard lock(mu_);
  dropExpired();
  return entries_.size();
}

std::size_t DraftStore::Bytes() {
  std::lock_guard lock(mu_);
  dropExpired();
  return bytes_;
}

// The caller holds mu_. An entry whose expiry equals the present moment is dropped too.
void DraftStore::dropExpired() {
  const base::Time now = now_();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expires > now) {
      ++it;
      continue;
    }
    bytes_ -= it->second.bytes;
    it = entries_.erase(it);
  }
}

// The caller holds mu_. User 0 means the oldest of all users; no match changes nothing. Age goes
// by seq, which is unique, so entries stored at the same clock time still have an order.
void DraftStore::evictOldest(std::int64_t user) {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (user != 0 && it->second.user != user) continue;
    if (oldest == entries_.end() || it->second.seq < oldest->second.seq) oldest = it;
  }
  if (oldest == entries_.end()) return;
  bytes_ -= oldest->second.bytes;
  entries_.erase(oldest);
}

DraftStore& draftStore(Server& srv) { return srv.area<DraftStore>(); }

}  // namespace wendrix::server
