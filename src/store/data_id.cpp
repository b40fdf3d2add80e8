/*
 * Reads the stored identity and, when there is none, creates one and reads it back.
 */
#include "store/data_id.h"

#include "base/crypto.h"
#include "store/store.h"

namespace wendrix::store {

Result<std::string> DataID(Store& st, const base::Context& ctx) {
  auto read = [&] {
    return st.QueryRow(ctx, "SELECT value FROM instance_settings WHERE key = ?",
                       {std::string(kDataIDKey)});
  };
  // Only ErrNotFound leads on to creating an identity; other read failures are returned.
  if (auto row = read(); row || !row.error().Is(ErrNotFound)) {
    if (!row) return Fail(row.error());
    return row->Text(0);
  }
  // Two callers at once keep the first one's.
  const std::string fresh = TRY(base::RandomHex(16));
  TRY(st.Exec(ctx, "INSERT OR IGNORE INTO instance_settings (key, value) VALUES (?, ?)",
              {std::string(kDataIDKey), fresh}));
  // Reads again because the insert may have been ignored, leaving fresh unused.
  return TRY(read()).Text(0);
}

}  // namespace wendrix::store
