// CI secrets: every value is sealed with the instance key (AES-256-GCM, a fresh nonce per
// write) before it reaches the database, and opened only for the callers that may see it.
#include "store/secrets.h"

#include "access/scopes.h"
#include "base/utf8.h"
#include "secretbox/secretbox.h"
#include "store/core.h"
#include "store/secrets_internal.h"

namespace wendrix::store {

namespace {

// The checks every write of a value makes, then the seal. The name is checked as given; the
// value is sealed untrimmed.
Result<secretbox::Sealed> secretCipher(Store& st, std::string_view name, std::string_view value) {
  // Both checks come before the sealing, and the callers seal before they touch the database, so a
  // refused name or value never starts a statement or a transaction.
  TRY(access::ValidSecretName(name));
  // Trimming serves this test alone: " \n" is refused, while " x " passes and is sealed with both
  // its blanks.
  if (base::TrimUnicodeSpace(value).empty()) return Fail(Error::Localised("err.emptyValue"));
  return secretbox::Encrypt(st.key(), value);
}

// Why an update of a value matched no row: the secret is missing, or of the other kind.
Status secretMiss(Conn& c, const base::Context& ctx, ScopeKind kind, std::int64_t scope_id,
                  std::string_view name, SecretKind expected) {
  // A name that the scope lacks leaves through TRY here, so the tests below may rely on a row
  // being there.
  auto row = TRY(c.QueryRow(
      ctx, "SELECT invisible FROM secrets WHERE scope_kind = ? AND scope_id = ? AND name = ?",
      {ScopeKindText(kind), scope_id, name}));
  bool writeOnly = row.Bool(0);
  // Example: ReplaceSecret on a visible secret arrives with kWriteOnly expected and writeOnly
  // false, and gets "err.secretVisible"; UpdateSecret on a write-only one takes the opposite
  // branch below.
  if (expected == SecretKind::kWriteOnly && !writeOnly) {
    return Fail(Error::Localised("err.secretVisible", {name}));
  }
  if (expected == SecretKind::kVisible && writeOnly) {
    return Fail(Error::Localised("err.secretHidden", {name}));
  }
  // Reached only if the row exists and has the expected kind. The function thus returns a failure
  // on every path, and its caller can't mistake a missed update for success.
  return Fail(ErrNotFound);
}

// The shared body of UpdateSecret and ReplaceSecret: only a secret of the expected kind takes
// the new value.
Status writeSecret(Store& st, const base::Context& ctx, ScopeKind kind, std::int64_t scope_id,
                   std::string_view name, std::string_view value, bool is_protected,
                   SecretKind expected) {
  // Sealing needs nothing from the database, so it is done before the transaction begins and
  // doesn't lengthen it.
  auto sealed = TRY(secretCipher(st, name, value));
  return st.Tx(ctx, [&](Conn& c) -> Status {
    // The expected kind is part of the WHERE clause, so testing it and writing the value are one
    // statement. Ciphertext and nonce must change together, since a value opens only with the
    // nonce it was sealed with. The kind, expand flag and creation time aren't in the SET list and
    // survive.
    auto res =
        TRY(c.Exec(ctx,
                   "UPDATE secrets SET ciphertext = ?, nonce = ?, protected = ? "
                   "WHERE scope_kind = ? AND scope_id = ? AND name = ? AND invisible = ?",
                   {Blob{sealed.sealed}, Blob{sealed.nonce}, is_protected, ScopeKindText(kind),
                    scope_id, name, expected == SecretKind::kWriteOnly}));
    // Scope and name identify at most one row, so the count is 1 or 0. On 0 the reason is looked
    // up on the same connection, inside the same transaction as the update that missed.
    if (res.rows_affected == 1) return {};
    return secretMiss(c, ctx, kind, scope_id, name, expected);
  });
}

}  // namespace

Status CreateSecret(Store& st, const base::Context& ctx, ScopeKind kind, std::int64_t scope_id,
                    std::string_view name, std::string_view value, bool is_protected,
                    SecretKind secret_kind) {
  auto sealed = TRY(secretCipher(st, name, value));
  // No lookup precedes the insert: the unique key on scope and name decides, so two callers
  // creating the same name can't both succeed.
  auto ins = st.Exec(ctx,
                     "INSERT INTO secrets (scope_kind, scope_id, name, ciphertext, nonce, "
                     "protected, invisible, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     {ScopeKindText(kind), scope_id, name, Blob{sealed.sealed}, Blob{sealed.nonce},
                      is_protected, secret_kind == SecretKind::kWriteOnly, now()});
  // The result is tested by hand instead of with TRY because a unique violation has to become a
  // message naming the secret; other errors pass through unchanged.
  if (!ins) {
    if (isUniqueViolation(ins.error())) return Fail(Error::Localised("err.secretExists", {name}));
    return Fail(ins.error());
  }
  return {};
}

Status UpdateSecret(Store& st, const base::Context& ctx, ScopeKind kind, std::int64_t scope_id,
                    std::string_view name, std::string_view value, bool is_protected) {
  // The kind given here is a condition on the existing row, not a value to be stored.
  return writeSecret(st, ctx, kind, scope_id, name, value, is_protected, SecretKind::kVisible);
}

Status ReplaceSecret(Store& st, const base::Context& ctx, ScopeKind kind, std::int64_t scope_id,
                     std::string_view name, std::string_view value, bool is_protected) {
  return writeSecret(st, ctx, kind, scope_id, name, value, is_protected, SecretKind::kWriteOnly);
}

Status PutSecret(Store& st, const base::Context& ctx, ScopeKind kind, std::int64_t scope_id,
                 std::string_view name, std::string_view value, bool is_protected) {
  auto sealed = TRY(secretCipher(st, name, value));
  // On a conflict only the three columns after DO UPDATE SET change, so putting a value over a
  // write-only secret leaves it write-only. The time bound last counts for a new row only. A
  // column added to the table keeps its old value on overwrite unless it is listed there too.
  TRY(st.Exec(ctx,
              "INSERT INTO secrets (scope_kind, scope_id, name, ciphertext, nonce, protected, "
              "created_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
              "ON CONFLICT (scope_kind, scope_id, name) DO UPDATE SET "
              "ciphertext = excluded.ciphertext, nonce = excluded.nonce, "
              "protected = excluded.protected",
              {ScopeKindText(kind), scope_id, name, Blob{sealed.sealed}, Blob{sealed.nonce},
               is_protected, now()}));
  return {};
}

Status DeleteSecret(Store& st, const base::Context& ctx, ScopeKind kind, std::int64_t scope_id,
                    std::string_view name) {
  auto res =
      TRY(st.Exec(ctx, "DELETE FROM secrets WHERE scope_kind = ? AND scope_id = ? AND name = ?",
                  {ScopeKindText(kind), scope_id, name}));
  // The row count is the only sign of a missing secret, since a DELETE that matches nothing
  // succeeds.
  if (res.rows_affected == 0) return Fail(ErrNotFound);
  return {};
}

Result<std::string> RevealSecret(Store& st, const base::Context& ctx, ScopeKind kind,
                                 std::int64_t scope_id, std::string_view name) {
  auto row = TRY(st.QueryRow(ctx,
                             "SELECT ciphertext, nonce, invisible FROM secrets "
                             "WHERE scope_kind = ? AND scope_id = ? AND name = ?",
                             {ScopeKindText(kind), scope_id, name}));
  // The kind is tested before decryption, so a write-only value isn't even opened on this path.
  if (row.Bool(2)) return Fail(Error::Localised("err.secretHidden", {name}));
  // Decrypt takes the nonce first, the reverse of the column order in the SELECT.
  return secretbox::Decrypt(st.key(), row.Bytes(1), row.Bytes(0));
}

Result<std::vector<SecretMeta>> ListSecrets(Store& st, const base::Context& ctx, ScopeKind kind,
                                            std::int64_t scope_id) {
  std::vector<SecretMeta> out;
  // BINARY collation: byte order.
  TRY(st.Each(ctx,
              "SELECT name, protected, invisible, expand, created_at FROM secrets "
              "WHERE scope_kind = ? AND scope_id = ? ORDER BY name",
              {ScopeKindText(kind), scope_id}, [&](const Row& r) -> Status {
                SecretMeta m;
                m.Name = r.Text(0);
                m.Protected = r.Bool(1);
                m.Kind = r.Bool(2) ? SecretKind::kWriteOnly : SecretKind::kVisible;
                m.Expand = r.Bool(3);
                m.CreatedAt = r.Time(4);
                out.push_back(std::move(m));
                return {};
              }));
  return out;
}

Result<std::map<std::string, std::string>> SecretValues(Store& st, const base::Context& ctx,
                                                        ScopeKind kind, std::int64_t scope_id,
                                                        SecretSelection which) {
  std::map<std::string, std::string> out;
  TRY(st.Each(ctx,
              "SELECT name, ciphertext, nonce, protected, invisible FROM secrets "
              "WHERE scope_kind = ? AND scope_id = ?",
              {ScopeKindText(kind), scope_id}, [&](const Row& r) -> Status {
                // Both skips come before decryption, so a value left out is never opened and can't
                // fail the call. A secret that is protected and write-only needs both flags: with
                // Protected false and WriteOnly true it is dropped here.
                if (r.Bool(3) && !which.Protected) return {};
                if (r.Bool(4) && !which.WriteOnly) return {};
                // Names are unique within a scope, so no entry overwrites another. A failed
                // decryption returns from the callback, and the entries gathered so far aren't
                // handed out.
                out[r.Text(0)] = TRY(secretbox::Decrypt(st.key(), r.Bytes(2), r.Bytes(1)));
                return {};
              }));
  return out;
}

Status SetSecretExpand(Store& st, const base::Context& ctx, ScopeKind kind, std::int64_t scope_id,
                       std::string_view name, bool expand) {
  // The row count is ignored on purpose, and the kind isn't tested: the flag can be set on visible
  // and write-only secrets alike, without sealing the value again.
  TRY(st.Exec(ctx,
              "UPDATE secrets SET expand = ? WHERE scope_kind = ? AND scope_id = ? AND name = ?",
              {expand, ScopeKindText(kind), scope_id, name}));
  return {};
}

Result<std::map<std::string, bool>> SecretExpandFlags(Store& st, const base::Context& ctx,
                                                      ScopeKind kind, std::int64_t scope_id) {
  std::map<std::string, bool> out;
  // Covers protected and write-only secrets too, as it reads no values; a caller pairing it with
  // SecretValues may find names here that the selection left out there.
  TRY(st.Each(ctx, "SELECT name, expand FROM secrets WHERE scope_kind = ? AND scope_id = ?",
              {ScopeKindText(kind), scope_id}, [&](const Row& r) -> Status {
                out[r.Text(0)] = r.Bool(1);
                return {};
              }));
  return out;
}

namespace detail {

// Works on a connection instead of the store, so it can run as one step of a transaction that the
// caller already holds.
Status copySecret(Conn& c, const base::Context& ctx, ScopeKind from_kind, std::int64_t from_id,
                  std::string_view name, ScopeKind to_kind, std::int64_t to_id) {
  // The seal binds no scope, so the sealed bytes open in the target row as they are.
  auto ins =
      c.Exec(ctx,
             "INSERT INTO secrets (scope_kind, scope_id, name, ciphertext, nonce, "
             "protected, invisible, expand, created_at) "
             "SELECT ?, ?, name, ciphertext, nonce, protected, invisible, 0, ? "
             "FROM secrets WHERE scope_kind = ? AND scope_id = ? AND name = ?",
             {ScopeKindText(to_kind), to_id, now(), ScopeKindText(from_kind), from_id, name});
  // Copying a secret onto its own scope also ends here, because the source row already holds the
  // name.
  if (!ins) {
    if (isUniqueViolation(ins.error())) return Fail(Error::Localised("err.secretExists", {name}));
    return Fail(ins.error());
  }
  // INSERT ... SELECT without a source row inserts nothing and reports no error, so the count has
  // to be checked. This also means that a missing source gives ErrNotFound even when the target
  // already has the name.
  if (ins->rows_affected == 0) return Fail(ErrNotFound);
  return {};
}

}  // namespace detail

Status CopySecret(Store& st, const base::Context& ctx, ScopeKind from_kind, std::int64_t from_id,
                  std::string_view name, ScopeKind to_kind, std::int64_t to_id) {
  return st.Tx(ctx, [&](Conn& c) -> Status {
    return detail::copySecret(c, ctx, from_kind, from_id, name, to_kind, to_id);
  });
}

}  // namespace wendrix::store
