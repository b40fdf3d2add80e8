/*
 * Formats log records as key=value lines and writes them to a sink, or parks them while the thread
 * has a LogHold. Holds nest through heldHere like a stack, so they must end in reverse order on
 * the thread that made them. A held line points to its logger's mutex and sink, so the logger must
 * outlive it.
 */
#include "base/log.h"

#include <cstdio>
#include <utility>

#include "base/log_hold.h"
#include "base/time.h"
#include "base/utf8.h"

namespace wendrix::base {

namespace {

// The innermost hold of this thread, if any.
thread_local LogHold* heldHere = nullptr;

// Quotes whatever would blur the bounds between fields: empty text, spaces, equals signs, quotes,
// and control, unprintable or invalid characters.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x21 || c == 0x7f) return true;
      ++i;
      continue;
    }
    std::size_t len;
    char32_t r = DecodeRune(s.substr(i), &len);
    if ((r == kBadRune && len == 1) || !IsPrintable(r)) return true;
    i += len;
  }
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s))
    out += Quote(s);
  else
    out += s;
}

void appendRecord(std::string& out, Level level, std::string_view msg,
                  std::initializer_list<Attr> attrs) {
  static const char* names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  out += "level=";
  out += names[static_cast<int>(level)];
  out += " msg=";
  appendText(out, msg);
  for (const Attr& a : attrs) {
    out += ' ';
    appendText(out, a.key);
    out += '=';
    appendText(out, a.value.String());
  }
}

}  // namespace

Logger::Logger()
    : sink_([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      }) {}

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < Level::kInfo) return;
  std::string line = "time=" + FormatLocalMillis(std::chrono::system_clock::now()) + " ";
  appendRecord(line, level, msg, attrs);
  line += '\n';
  if (heldHere) {
    // The time was taken above, so a held line shows when it was logged, not when it was released.
    heldHere->hold({&mu_, &sink_, std::move(line)});
    return;
  }
  std::lock_guard lock(mu_);
  sink_(line);
}

LogHold::LogHold() : outer_(heldHere) { heldHere = this; }

LogHold::~LogHold() {
  // Runs before heldHere is restored and passes leftover lines outward.
  Release();
  heldHere = outer_;
}

void LogHold::hold(line l) {
  lines_.push_back(std::move(l));
  // A full hold releases early, so Drop discards only lines held since then.
  if (lines_.size() >= kMost) Release();
}

void LogHold::Release() {
  std::vector<line> held = std::exchange(lines_, {});
  for (line& l : held) {
    if (outer_) {
      outer_->hold(std::move(l));
    } else {
      // Locked per line, so other threads' lines may fall between released ones.
      std::lock_guard lock(*l.mu);
      (*l.sink)(l.text);
    }
  }
}

std::size_t LogHold::Drop() { return std::exchange(lines_, {}).size(); }

// Gives the record without time or newline, and without Log's level filter.
std::string Logger::FormatRecord(Level level, std::string_view msg,
                                 std::initializer_list<Attr> attrs) {
  std::string out;
  appendRecord(out, level, msg, attrs);
  return out;
}

}  // namespace wendrix::base
