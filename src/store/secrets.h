// CI secrets (secrets.cpp): named values of a repository or a group, sealed with the instance
// key, handed to CI jobs and webhook placeholders. A scope's own secrets only; combining a
// group's with its repositories' is the callers' work. Uses store, base, access and
// secretbox.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/kinds.h"

namespace wendrix::store {

class Store;

// Whether a person may ever see a secret's value again. Fixed when the secret is made: a
// write-only value can be replaced or deleted, and it still reaches CI jobs and webhooks.
enum class SecretKind { kVisible, kWriteOnly };

// A secret without its value.
struct SecretMeta {
  std::string Name;
  SecretKind Kind = SecretKind::kVisible;
  bool Protected = false;  // Only jobs on protected branches and tags receive it.
  bool Expand = false;     // A job expands variable references inside the value.
  base::Time CreatedAt{};

  bool WriteOnly() const { return Kind == SecretKind::kWriteOnly; }
};

// Which values SecretValues opens. Both default to leaving out: protected values go only to
// jobs on protected refs, and write-only values only to the machine (CI jobs, webhook
// placeholders, masking), never to a person (an account export lists them by name).
struct SecretSelection {
  bool Protected = false;
  bool WriteOnly = false;
};

// Refusals, in this order: "err.secretLen" or "err.secretForm" for the name (not trimmed),
// "err.emptyValue" for a value of only white space; then the operation's own.
// A new secret; "err.secretExists" when the scope has one of that name.
Status CreateSecret(Store& st, const base::Context& ctx, ScopeKind kind, std::int64_t scope_id,
                    std::string_view name, std::string_view value, bool is_protected,
                    SecretKind secret_kind);
// A new value and protected flag for a visible secret: "err.secretHidden" for a write-only
// one, ErrNotFound without one.
Status UpdateSecret(Store& st, const base::Context& ctx, ScopeKind kind, std::int64_t scope_id,
                    std::string_view name, std::string_view value, bool is_protected);
// The same for a write-only secret: "err.secretVisible" for a visible one.
Status ReplaceSecret(Store& st, const base::Context& ctx, ScopeKind kind, std::int64_t scope_id,
                     std::string_view name, std::string_view value, bool is_protected);
// Adds a visible secret or overwrites the value and protected flag of whatever secret has the
// name, keeping its kind, expand flag and creation time.
Status PutSecret(Store& st, const base::Context& ctx, ScopeKind kind, std::int64_t scope_id,
                 std::string_view name, std::string_view value, bool is_protected);
// ErrNotFound when the scope has no such secret.
Status DeleteSecret(Store& st, const base::Context& ctx, ScopeKind kind, std::int64_t scope_id,
                    std::string_view name);
// The value of a visible secret; "err.secretHidden" for a write-only one, ErrNotFound.
Result<std::string> RevealSecret(Store& st, const base::Context& ctx, ScopeKind kind,
                                 std::int64_t scope_id, std::string_view name);
// By name, in byte order; no value is opened.
Result<std::vector<SecretMeta>> ListSecrets(Store& st, const base::Context& ctx, ScopeKind kind,
                                            std::int64_t scope_id);
// Name to value for the selected secrets. A value that does not open fails the whole call
// ("geheim ontcijferen mislukt").
Result<std::map<std::string, std::string>> SecretValues(Store& st, const base::Context& ctx,
                                                        ScopeKind kind, std::int64_t scope_id,
                                                        SecretSelection which);
// No such secret is no error.
Status SetSecretExpand(Store& st, const base::Context& ctx, ScopeKind kind, std::int64_t scope_id,
                       std::string_view name, bool expand);
Result<std::map<std::string, bool>> SecretExpandFlags(Store& st, const base::Context& ctx,
                                                      ScopeKind kind, std::int64_t scope_id);
// Copies the sealed value with its kind and protected flag into another scope (expand off,
// created now); the value is neither opened nor sealed again. ErrNotFound without a source;
// "err.secretExists" when the target has the name.
Status CopySecret(Store& st, const base::Context& ctx, ScopeKind from_kind, std::int64_t from_id,
                  std::string_view name, ScopeKind to_kind, std::int64_t to_id);

}  // namespace wendrix::store
