// The web layer's Server, one per process: only what every page and API family shares. The
// fields serve sets before anything uses it, the storage path behind its own reader/writer
// lock, the rewrite of every repository's hook, the site's HTTP handler (the route table of
// routes.cpp inside the middleware chain of middleware.cpp), sessions and their cookie,
// one-shot messages, pages (view, render), the answers of failed forms (uiOK) and the state
// objects of the areas. The handlers of each family are free functions taking a Server,
// declared in the family's own header in its area's folder; adding a family or an area does
// not touch this header (see routes.cpp). Uses config, store, http, auth and the request
// pipeline (pipeline.h).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "http/response.h"
#include "server/core/pipeline.h"

namespace wendrix::store {
class Store;
struct Repo;
struct User;
}  // namespace wendrix::store
namespace wendrix::auth {
class Mailer;
class Provider;
}  // namespace wendrix::auth
namespace wendrix::tmpl {
class Value;
}

namespace wendrix::server {

class Templates;
struct View;

// A repository's refs by full name ("refs/heads/main") with their object ids.
using RefMap = std::unordered_map<std::string, std::string>;

class Server {
 public:
  Server();
  ~Server();  // Ends the areas' objects first, the last made first.

  // Set by serve before the server is used; read-only afterwards.
  config::Config Cfg;                    // The whole configuration, copied.
  store::Store* Store = nullptr;         // Owned by serve; outlives the server's use.
  std::shared_ptr<auth::Provider> Auth;  // The sign-in provider for auth.mode.
  // Mail through the account server: only when the provider can send mail and a client secret
  // is configured; may be absent.
  std::shared_ptr<auth::Mailer> Mail;
  bool Dev = false;             // Sign-in mode "dev".
  std::string Git;              // The git program.
  std::string HookBin;          // The program every pre-receive hook runs.
  base::Logger* Log = nullptr;  // May be absent.
  std::string StateDir;         // May be empty.
  // Hands a newly adopted, non-empty storage path to the CI runner and the SSH listener.
  std::function<void(const std::string& path)> AfterStorage;
  // Asks serve to restart once a staged restore waits (drain, close the store, run afresh).
  std::function<void()> RequestRestart;
  // The processing after every change of a repository's refs (git/afterpush.h): what was
  // before and after, by the pusher. The site's assembly sets it once (Handler); areas below
  // the git area reach it through postReceive (push.h).
  std::function<void(const store::Repo& repo, const store::User& pusher, const RefMap& before,
                     const RefMap& after)>
      AfterRefs;
  // Tells connected backup servers that data may have changed; set by the area that keeps
  // them, before serving. Called through BackupChanged.
  std::function<void()> OnBackupChange;
  // Sets the page model's link preview (View::Social) for the page at the decoded path and raw
  // query, as view does for every page. The site's assembly sets it once (Handler) to the
  // link previews' card selection; without it pages carry no preview.
  std::function<void(const base::Context& ctx, const std::string& path,
                     const std::string& raw_query, View& v)>
      PageCard;
  // The rows of the backup compatibility banner that render puts on an installation
  // administrator's pages; set by the area that keeps the backup connections. Absent: none.
  std::function<std::vector<tmpl::Value>()> BackupBanner;

  // The page templates with each language's functions (render.h); set once by mustTemplates
  // before serving, read-only afterwards.
  std::shared_ptr<const Templates> tmpl;

  // The current storage directory; empty while none is chosen. The first call adopts the
  // configuration's storage_path unless a path was adopted before.
  std::string StoragePath();
  // Makes the path the current one (an empty path too, so the configuration is no longer
  // consulted) and then, for a non-empty path, calls AfterStorage outside the lock.
  void AdoptStorage(const std::string& path);

  // Rewrites the pre-receive hook of every repository whose bare directory exists on the
  // storage path, so each runs the current HookBin, and fills a missing push time from the
  // newest commit of its branches and tags. Does nothing without storage path, hook program
  // or store; never fails (write failures are logged per repository).
  void RefreshHooks();

  // The handler of the whole site: the route table wrapped in the middleware chain, with the
  // callbacks that join the areas (AfterRefs, PageCard) set on the first call. Defined with the
  // route table (routes.cpp), the one place that knows every area. Called at start, after the
  // storage path was adopted. Two routes that match the same requests are a programming error
  // and throw std::logic_error before anything is served.
  http::Handler Handler();

  // Backups. While a restore is staged (from the start of its staging until the process
  // ends), every request other than GET, HEAD and OPTIONS answers 503.
  void SetRestoreActive(bool active) { restoreActive_.store(active); }
  bool RestoreActive() const { return restoreActive_.load(); }
  // Tells connected backup servers that data may have changed (OnBackupChange, when set).
  void BackupChanged() {
    if (OnBackupChange) OnBackupChange();
  }

  // The state of an area (a cache, a queue, a manager, the CI runner): one object per type,
  // made on first use (from the Server when its type takes one, else from nothing) and kept
  // until the server goes. An area reaches its own through an accessor in its header
  // (ciArea(srv), repoArea(srv)); serve sets what it hands an area through the same accessor
  // before serving. The server knows none of these types.
  template <class T>
  T& area() {
    std::shared_ptr<void> made = areaSlot(typeid(T), [this]() -> std::shared_ptr<void> {
      if constexpr (std::is_constructible_v<T, Server&>) {
        return std::make_shared<T>(*this);
      } else {
        return std::make_shared<T>();
      }
    });
    return *static_cast<T*>(made.get());
  }

  // The middleware layers, outermost first in the chain Handler builds: the client address
  // behind trusted proxies, the session's principal (extended near its expiry), the security
  // headers, the backup write freeze and the storage gate. Each wraps next.
  http::Handler realIP(http::Handler next);
  http::Handler withSession(http::Handler next);
  http::Handler secure(http::Handler next);
  http::Handler backupWatch(http::Handler next);
  http::Handler gate(http::Handler next);

  // Sessions. Asks the provider to extend a session with at most 6 hours left and stores the
  // new expiry; failures leave the session as it was. The second form takes the present time.
  void maybeExtend(const base::Context& ctx, const store::Session& session);
  void maybeExtend(const base::Context& ctx, const store::Session& session, base::Time now);
  // Cookies of the web layer carry Secure exactly when base_url begins with "https://".
  bool secureCookies() const;
  // Writes "wendrix_session" with the session's expiry.
  void setSessionCookie(http::ResponseWriter& w, std::string_view id, base::Time expires);

  // One-shot messages: flash writes the non-empty ones as cookies for the next page,
  // takeFlash reads both and clears those that had a value, redirect is flash and a 303 to the
  // target (the end of every form handler).
  void flash(http::ResponseWriter& w, std::string_view notice, std::string_view err);
  struct Flash {
    std::string notice, err;
  };
  Flash takeFlash(http::ResponseWriter& w, const http::Request& r);
  void redirect(http::ResponseWriter& w, http::Request& r, std::string_view target,
                std::string_view notice, std::string_view err);

  // Pages (view.h, render.h). view makes the common page model of the request and takes the
  // one-shot messages, so a handler calls it once, and only when it renders; render executes
  // the named template with the model into a buffer and sends it, or logs "sjabloon" and
  // answers 500. renderStreamed, for pages that may be long (a commit's diff), sends the page
  // while it is written, so it is never held whole; a failure after the first part went out is
  // logged and leaves the page cut. mustTemplates parses the built-in templates once (a
  // template that does not parse throws, so the program stops before it serves).
  View view(http::ResponseWriter& w, http::Request& r, std::string_view title);
  // A page whose card counts what the page itself reads (a merge request's changes) builds its
  // card once it has read them, when the card finds their count held: deferCard before view,
  // then pageCard.
  void deferCard(http::Request& r);
  void pageCard(http::Request& r, View& v);
  void render(http::ResponseWriter& w, std::string_view name, View v);
  void renderStreamed(http::ResponseWriter& w, std::string_view name, View v);
  void mustTemplates();

  // Failed operations on web forms (answer.h). uiOK is true for success; otherwise it has
  // answered: 401, 403, 404 and 500 as status pages (answerStatus); any other status, and a
  // failed database, a redirect to back with commitProblem as the one-shot error.
  // commitProblem gives the text a person sees; it logs a refusal of input at info with only
  // its message key ("form refused"), any other failure at error with its cause ("form failed").
  bool uiOK(http::ResponseWriter& w, http::Request& r, std::string_view back, const Status& result);
  std::string commitProblem(const http::Request& r, const Error* err);

 private:
  std::shared_mutex storageMu_;
  std::string storage_;      // Guarded by storageMu_.
  bool storageSet_ = false;  // Guarded by storageMu_.
  std::atomic<bool> restoreActive_{false};
  std::once_flag wired_;  // Handler sets AfterRefs and PageCard once.

  std::shared_ptr<void> areaSlot(std::type_index type,
                                 const std::function<std::shared_ptr<void>()>& make);
  std::mutex areaMu_;
  // In the order they were made; the destructor ends them the other way round.
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> areas_;  // Guarded by areaMu_.
};

// The bare repository of a stored repository below the current storage path; empty while no
// storage path is set. A row whose owner path or name would not give a folder of its own
// fails with gitrepo::ErrRepoPath (404).
Result<std::string> repoDir(Server& srv, const store::Repo& repo);

}  // namespace wendrix::server
