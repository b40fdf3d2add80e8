// The self-update handshake as it lies in files and in starting the updater's unit: the
// shared token of the endpoints, the refs an update may ask for, the request and status files
// the updater reads and writes in the state directory, the tail of its log, and the start of
// "wendrix-update.service". Nothing here keeps state. Uses base.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace wendrix::update {

inline constexpr const char* kRequestFile = "update-request";
inline constexpr const char* kStatusFile = "update-status.json";
inline constexpr const char* kLogFile = "update.log";
inline constexpr const char* kForceFile = "update-force";

// "WENDRIX_UPDATE_TOKEN" without blanks around it, read at every call; empty switches the
// endpoints off.
std::string Token();
// Equal texts, compared through their digests in constant time; never for an empty one.
bool Equal(std::string_view a, std::string_view b);
// The empty ref, or a letter or digit and at most 199 more of letters, digits, ".", "_", "/"
// and "-" that git takes as a ref name (names::GitRefName: no "..", "@{", "//", component
// beginning with "." or ending in ".lock", nor a last "/" or ".").
bool ValidRef(std::string_view ref);

// The record of "update-status.json".
struct Status {
  std::string Time;    // RFC 3339, UTC.
  std::string SHA;     // The requested ref or the commit.
  std::string Result;  // "waiting", "running", "ok", "failed".
  std::string Error;   // Left out when empty.
};
std::string StatusJSON(const Status& s);  // Compact, no line break.

// The ref and a line break, mode 0640, by rename. Fails with "state-map ontbreekt" without a
// state directory.
wendrix::Status WriteRequest(const std::string& state_dir, std::string_view ref);
// The record (Time now when empty) and a line break, mode 0644, by rename.
wendrix::Status WriteStatus(const std::string& state_dir, Status s);
// No state directory, no file or no JSON: the empty record; other read failures: the error.
Result<Status> ReadStatus(const std::string& state_dir);

// The last n lines of "update.log", from at most its last 256 KiB and never a cut first line;
// "" without a state directory, for n of 0 or less, or without a log.
Result<std::string> ReadLogTail(const std::string& state_dir, int n);
std::string lastLines(std::string_view text, int n);

// "running", with a readable time less than max_age old and not a minute or more ahead.
bool FreshRunning(const Status& s, std::chrono::seconds max_age, base::Time now);

// "systemctl start --no-block wendrix-update.service"; a failure reads "systemctl: " and the
// first 200 bytes of its output.
wendrix::Status StartSystemd(const base::Context& ctx);

}  // namespace wendrix::update
