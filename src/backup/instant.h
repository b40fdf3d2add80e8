// Instants of the backup records (connections, manifests, the staged restore's marker): UTC
// with nanoseconds, written as RFC 3339 with up to nine fractional digits and "Z". The zero
// Instant stands for "never" and is written as the first second of the year 1, the form the
// backup servers read as unset. Uses base.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrix::backup {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

inline bool IsZero(Instant t) { return t.time_since_epoch().count() == 0; }
Instant NowInstant();

// "2026-11-17T10:04:05.123Z"; the zero Instant gives "0001-01-01T00:00:00Z".
std::string FormatInstant(Instant t);
// Accepts what FormatInstant writes and any RFC 3339 offset; "0001-01-01T00:00:00Z" gives the
// zero Instant.
Result<Instant> ParseInstant(std::string_view text);

}  // namespace wendrix::backup
