// A store with a group repository ("team/app", default branch "master" protected) and a user
// repository ("rix/solo"), hooks made on demand, the delivery rows read back, and a dispatcher
// whose secrets come from a table and whose calls are recorded.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/log.h"
#include "store/groups.h"
#include "store/patterns.h"
#include "store/repos.h"
#include "store/store.h"
#include "store/users.h"
#include "store/webhooks.h"
#include "support/testutil.h"
#include "webhook/dispatch.h"

namespace wendrix::webhook::testing {

// The defaults describe an active generic hook for pushes with no branch filter. Designated
// initializers must follow the order of these fields.
struct HookSpec {
  std::string url;
  std::vector<std::string> events = {"push"};
  std::string filter;
  std::string preset = "generic";
  std::map<std::string, std::string> headers;
  std::string body;
  std::string method;
  bool active = true;
};

// One secret of a scope.
struct SecretSpec {
  std::string value;
  // When true, the secret is left out of lookups made for a ref that is not protected.
  bool protected_only = false;
};

class HookFixture : public ::testing::Test {
 public:
  // A derived SetUp must call this first, then change d_ as it needs. Each record is made before
  // the ones that use its ID. A failed ASSERT leaves this function alone, so a derived SetUp still
  // runs on.
  void SetUp() override {
    auto s = store::Store::Open(dir_.Sub("wendrix.db"), std::string(32, 'k'));
    ASSERT_TRUE(s) << s.error().Text();
    st_ = std::move(*s);
    auto user = store::UpsertUser(*st_, ctx(), 1, "rix", "", false);
    ASSERT_TRUE(user) << user.error().Text();
    user_ = *user;
    auto g = store::CreateGroup(*st_, ctx(), user_.ID, "team", "team", "", "");
    ASSERT_TRUE(g) << g.error().Text();
    group_ = *g;
    auto r = store::CreateRepo(*st_, ctx(), store::RepoOwner::kGroup, group_.ID, "app", "",
                               "master", "private");
    ASSERT_TRUE(r) << r.error().Text();
    repo_ = *r;
    auto solo = store::CreateRepo(*st_, ctx(), store::RepoOwner::kUser, user_.ID, "solo", "",
                                  "master", "private");
    ASSERT_TRUE(solo) << solo.error().Text();
    solo_ = *solo;

    // The dispatcher borrows the store and the logger, and its secrets callback captures the
    // fixture, so deliveries must end before the fixture goes.
    d_.Store = st_.get();
    d_.BaseURL = "https://git.example.com/";
    d_.Log = &log_;
    d_.HookSecrets = [this](const base::Context&, store::ScopeKind kind, std::int64_t id,
                            bool protected_ref, const store::Repo& repo) -> Result<Secrets> {
      // The log sink takes the same non-recursive mutex, so logging through log_ from inside this
      // callback would deadlock.
      std::lock_guard l(mu_);
      // Recorded before the lookup, so a call that fails is listed too.
      secret_calls_.emplace_back(kind, id, protected_ref);
      Secrets out;
      auto add = [&](store::ScopeKind k, std::int64_t scope) -> Status {
        auto key = std::make_pair(k, scope);
        // One failing scope fails the whole lookup: for a group's repository, a failing group ends
        // it before the repository's own secrets are read.
        if (failing_.count(key)) return Fail(Error("secrets unreadable"));
        for (const auto& [name, s] : secrets_[key])
          if (protected_ref || !s.protected_only) out[name] = s.value;
        return {};
      };
      // The repository scope of a group's repository sees the group's secrets under its own.
      if (kind == store::ScopeKind::kRepo && repo.OwnerKind == store::RepoOwner::kGroup)
        TRY(add(store::ScopeKind::kGroup, repo.OwnerID));
      // Runs after the group so that the repository's value wins: TOKEN=a on the group and TOKEN=b
      // here give b. If b is protected-only and the ref is not protected, a stays.
      TRY(add(kind, id));
      return out;
    };
  }

  static base::Context ctx() { return base::Context::Background(); }

  // Returns the new hook's ID, or 0 after recording a test failure; a fatal ASSERT cannot be used
  // in a function that returns a value.
  std::int64_t AddHook(store::ScopeKind kind, std::int64_t scope_id, const HookSpec& spec) {
    store::Webhook h;
    h.Scope = kind;
    h.ScopeID = scope_id;
    h.Name = "hook";
    h.Preset = spec.preset;
    h.URLTemplate = spec.url;
    h.Headers = spec.headers;
    h.BodyTemplate = spec.body;
    h.Events = spec.events;
    h.BranchFilter = spec.filter;
    h.Method = spec.method;
    auto id = store::CreateWebhook(*st_, ctx(), h);
    EXPECT_TRUE(id) << id.error().Text();
    // The record built above carries no active flag, so an inactive hook is created first and then
    // switched off.
    if (id && !spec.active) {
      EXPECT_TRUE(store::SetWebhookActive(*st_, ctx(), kind, scope_id, *id, false));
    }
    return id ? *id : 0;
  }
  std::int64_t RepoHook(const HookSpec& spec) {
    return AddHook(store::ScopeKind::kRepo, repo_.ID, spec);
  }
  std::int64_t GroupHook(const HookSpec& spec) {
    return AddHook(store::ScopeKind::kGroup, group_.ID, spec);
  }

  // Replaces an earlier secret of that name in the scope. It takes no lock, so call it before
  // deliveries start.
  void Secret(store::ScopeKind kind, std::int64_t id, const std::string& name, SecretSpec s) {
    secrets_[{kind, id}][name] = std::move(s);
  }

  // "status|error" of the hook's deliveries, oldest first.
  std::vector<std::string> Rows(std::int64_t hook) {
    auto rows = store::RecentDeliveries(*st_, ctx(), hook);
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> out;
    // A failed read looks like no rows, so a caller waiting for a row count keeps waiting.
    if (!rows) return out;
    for (auto it = rows->rbegin(); it != rows->rend(); ++it)
      out.push_back(std::to_string(it->StatusCode) + "|" + it->Error);
    return out;
  }
  // The one row of the hook, or a note that there is none or several.
  std::string Row(std::int64_t hook) {
    auto rows = Rows(hook);
    // The count becomes the text, such as "2 rows", so a failed comparison shows what was found
    // and front() never meets an empty list.
    if (rows.size() != 1) return std::to_string(rows.size()) + " rows";
    return rows.front();
  }

  std::vector<std::string> LogLines() {
    // Copied under the lock, since delivery threads may still be adding lines.
    std::lock_guard l(mu_);
    return lines_;
  }

  static Event Push(std::string branch) {
    Event ev;
    ev.Type = "push";
    ev.Branch = branch;
    ev.Ref = "refs/heads/" + branch;
    ev.After = std::string(40, 'a');
    ev.Summary = "pushed to " + branch;
    return ev;
  }

 protected:
  // Members are destroyed in reverse order: the dispatcher first, then the logger, and the store
  // before the directory that holds its database.
  wendrix::testing::TempDir dir_;
  std::unique_ptr<store::Store> st_;
  store::User user_;
  store::Group group_;
  store::Repo repo_, solo_;
  // Held by the secrets callback, the log sink and LogLines, which may run on different threads.
  std::mutex mu_;
  std::vector<std::string> lines_;
  base::Logger log_{[this](std::string_view line) {
    std::lock_guard l(mu_);
    lines_.emplace_back(line);
  }};
  std::map<std::pair<store::ScopeKind, std::int64_t>, std::map<std::string, SecretSpec>> secrets_;
  std::set<std::pair<store::ScopeKind, std::int64_t>> failing_;
  // Holds the scope as asked for; the group lookup implied by a group's repository adds no entry.
  std::vector<std::tuple<store::ScopeKind, std::int64_t, bool>> secret_calls_;
  Dispatcher d_;
};

}  // namespace wendrix::webhook::testing
