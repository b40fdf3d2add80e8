// Form drafts: what a person typed into a form that was refused comes back on the page the form
// returns to. A form handler names its form and the fields worth keeping with one call
// (keepDraft) after its form check; when it then redirects back with a one-shot error
// (Server::redirect, and so uiOK and answerForm), the posted values of those fields are kept on
// the server for ten minutes under a random id, and the cookie "wendrix_draft", scoped to the
// page's path, carries that id sealed with the instance key. The next page that the same user
// opens at that path takes the draft while building its model (Server::view): View::Draft, read
// by the page's code (draftFields) or its template (the functions draftFor, draft, drafted). A
// draft is shown once. "csrf" is never kept, and forms leave secret values out of their list.
// Uses http, secretbox and the request pipeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "http/form.h"
#include "http/fwd.h"

namespace wendrix::server {

class Server;
struct View;

inline constexpr std::string_view kDraftCookie = "wendrix_draft";

// The refused input of one form: the form's name on its page ("issue", "webhook", ...) and the
// kept fields as they were posted.
struct FormDraft {
  std::string Form;
  http::Values Fields;
};

// Names the form the request posts and the fields that come back when the handler redirects
// back with an error. A name ending in "*" keeps every field that begins with the rest
// ("event_*"). Only values of the request body are kept, never "csrf". A later call replaces an
// earlier one; forgetDraft drops the wish (for instance once the form's work is stored).
void keepDraft(http::Request& r, std::string form, std::initializer_list<std::string_view> fields);
void forgetDraft(http::Request& r);

// The draft the request asked for (keepDraft) from its own body, for a form that answers a
// refusal with its page at once rather than with a redirect; nothing without a wish.
std::optional<FormDraft> requestDraft(const http::Request& r);

// The redirect's part: keeps the draft the request asked for (keepDraft) for the page of the
// target (its path, before "?" and "#") and sets its cookie. Nothing without a wish, a signed-in
// user, a target path that a cookie can be scoped to, or within the size limit.
void saveDraft(Server& srv, http::ResponseWriter& w, const http::Request& r,
               std::string_view target);

// The page's part: the draft kept for this path and this user, taken out of the store and its
// cookie cleared in this answer (which is then not cached); nothing when there is none.
std::optional<FormDraft> takeDraft(Server& srv, http::ResponseWriter& w, const http::Request& r);

// The draft's fields when the page's draft belongs to the form, else null.
const http::Values* draftFields(const View& v, std::string_view form);

// The drafts kept on the server: by random id, each for one user and one page, for a limited
// time, within limits of size. A new draft of the same user and page replaces the old one; past
// the limits the oldest drafts go first.
class DraftStore {
 public:
  static constexpr int kLifeSeconds = 600;  // Also the cookie's Max-Age.
  // Field names and values together. A draft beyond this is not kept at all: it exceeds every
  // text limit of the forms (20,000 characters for a description) many times over.
  static constexpr std::size_t kMaxDraftBytes = 2 << 20;
  static constexpr std::size_t kMaxTotalBytes = 64 << 20;  // All drafts together.
  static constexpr std::size_t kMaxPerUser = 16;           // Drafts of one user.

  // now: the clock (base::Now when empty).
  explicit DraftStore(std::function<base::Time()> now = {});

  // Keeps the draft and gives its new id; nothing when it is too large.
  std::optional<std::string> Put(std::int64_t user, std::string page, FormDraft draft);
  // The draft of that id when it is for the user and the page, removed from the store; nothing
  // otherwise (an unknown or expired id, another user's or another page's draft, which stay).
  std::optional<FormDraft> Take(std::string_view id, std::int64_t user, std::string_view page);
  std::size_t Count();
  std::size_t Bytes();

 private:
  struct Entry {
    std::int64_t user = 0;
    std::string page;
    FormDraft draft;
    std::size_t bytes = 0;
    base::Time expires;
    std::uint64_t seq = 0;  // Order of arrival; the lowest goes first.
  };
  void dropExpired();                   // mu_ held.
  void evictOldest(std::int64_t user);  // mu_ held; of the user, or of all when 0.

  std::function<base::Time()> now_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // Guarded by mu_.
  std::size_t bytes_ = 0;                              // Guarded by mu_.
  std::uint64_t seq_ = 0;                              // Guarded by mu_.
};

// The store of the server's drafts.
DraftStore& draftStore(Server& srv);

}  // namespace wendrix::server
