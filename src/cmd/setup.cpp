/*
 * Does the groundwork of a command before it opens the store: parsing flags, loading the
 * configuration, and reading or creating the key. Failures come back as values, which the caller
 * turns into an exit status.
 */
#include "cmd/setup.h"

#include <cstdio>

#include "apppaths/apppaths.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"

namespace wendrix::cmd {

namespace {

// Counts raw bytes without trimming, so a key file that gained a line feed has 33 bytes and is
// refused.
Result<std::string> checkedKey(const std::string& path, std::string key) {
  if (key.size() != kKeySize) return Fail(Errorf("%s moet 32 bytes zijn", path));
  return key;
}

}  // namespace

int failWith(const Error& err) {
  std::string line = err.Text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

std::optional<int> parseFlags(base::FlagSet& flags, const std::vector<std::string>& args) {
  std::string message;
  auto outcome = flags.Parse(args, &message);
  if (outcome == base::FlagSet::Outcome::kOk) return std::nullopt;
  std::fwrite(message.data(), 1, message.size(), stderr);
  return outcome == base::FlagSet::Outcome::kHelp ? 0 : 2;
}

Result<config::Config> loadConfig(const std::string& flag_value) {
  std::string path = apppaths::ConfigFile(flag_value, "WENDRIX_CONFIG", "wendrix.yml",
                                          "/etc/wendrix/config.yml", "Wendrix");
  return config::Load(path);
}

Result<std::string> loadKey(const std::string& path) {
  auto existing = base::ReadFile(path);
  if (existing) return checkedKey(path, std::move(*existing));
  // Only a missing file leads on to creation; another read error, such as denied permission, goes
  // back to the caller.
  if (!existing.error().Is(base::ErrNotExist)) return Fail(existing.error());

  TRY(base::MakeDirs(base::DirName(path), 0750));
  std::string key = TRY(base::RandomBytes(kKeySize));
  // Exclusive creation makes the loser of a race fail with ErrExist instead of replacing a key the
  // winner may already be using.
  auto written = base::WriteFileExclusive(path, key, 0600);
  if (written) return key;
  if (!written.error().Is(base::ErrExist)) return Fail(written.error());
  // Another process created the key between our read and our write: use its key. The file
  // appears only complete (linked into place after it was written and synced).
  auto winner = base::ReadFile(path);
  if (!winner) return Fail(winner.error());
  return checkedKey(path, std::move(*winner));
}

}  // namespace wendrix::cmd
