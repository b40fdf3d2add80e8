/*
 * Turns a job's raw output into masked, time-stamped log lines and hands lines on in batches.
 * logSink joins the written bytes into lines, masks the secrets, adds the elapsed time to the end
 * of a section and passes each stamped line to its output function. Its caller has to call flush
 * for a last line without a line feed and closeSection for a section still open. logBatch collects
 * lines and appends them after an interval, once they reach a size, or on destruction.
 */
#include "runner/joblog.h"

#include <time.h>

#include "base/format.h"
#include "base/strings.h"
#include "ci/vars.h"

namespace wendrix::runner {

std::string stampAt(std::chrono::system_clock::time_point t, std::string_view text) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::string when = base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    when += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // Made positive before the division, so the sign appears once: -12600 seconds gives "-03:30".
    if (off < 0) off = -off;
    when += sign;
    when += base::Sprintf("%02d:%02d", off / 3600, (off % 3600) / 60);
  }
  std::string line = when;
  line += '\t';
  line += text;
  line += '\n';
  return line;
}

std::string stamp(std::string_view text) { return stampAt(std::chrono::system_clock::now(), text); }

// Minutes run on past the hour: 3725 seconds gives "62:05". A clock that was set back gives
// "00:00".
std::string elapsedText(std::chrono::system_clock::duration d) {
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 0) secs = 0;
  return base::Sprintf("%02d:%02d", secs / 60, secs % 60);
}

logSink::logSink(Out out, std::vector<std::string> secrets, std::function<Clock::time_point()> now)
    : out_(std::move(out)), secrets_(std::move(secrets)), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

std::size_t logSink::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // An unfinished line waits here for the next write: "ab" and then "c\nd" emits "abc" and keeps
  // "d".
  partial_.append(bytes);
  std::size_t start = 0;
  while (true) {
    std::size_t nl = partial_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(partial_.data() + start, nl - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    emitLocked(line);
    start = nl + 1;
  }
  partial_.erase(0, start);
  // A line this long without a line feed goes out as it stands.
  while (partial_.size() >= kMaxLogLine) {
    emitLocked(std::string_view(partial_).substr(0, kMaxLogLine));
    partial_.erase(0, kMaxLogLine);
  }
  return bytes.size();
}

void logSink::flush() {
  std::lock_guard lock(mu_);
  if (!base::TrimView(partial_).empty()) emitLocked(partial_);
  partial_.clear();
}

void logSink::emit(std::string_view line) {
  std::lock_guard lock(mu_);
  emitLocked(line);
}

// The caller holds mu_. Masking comes first, so current_ holds masked text as well.
void logSink::emitLocked(std::string_view raw) {
  std::string line = ci::Mask(raw, secrets_);
  Clock::time_point now = now_();
  if (line.starts_with("section_end:") && !current_.empty()) {
    line += '\t';
    line += elapsedText(now - opened_);
    current_.clear();
  }
  if (line.starts_with("section_start:")) {
    current_ = line;
    opened_ = now;
  }
  if (out_) out_(stampAt(now, line));
}

void logSink::closeSection() {
  std::lock_guard lock(mu_);
  if (current_.empty()) return;
  std::string_view rest =
      std::string_view(current_).substr(std::string_view("section_start:").size());
  std::string id(rest.substr(0, rest.find(':')));
  if (id.empty()) id = "prepare";
  // Calls emitLocked, as emit would lock mu_ a second time. For "section_start:build:Build app"
  // the id is "build"; the end line also gets the elapsed time there and clears current_.
  emitLocked("section_end:" + id + ":done");
}

void logSink::section(std::string_view id, std::string_view title) {
  emit("section_start:" + std::string(id) + ":" + std::string(title));
}

void logSink::setSecrets(std::vector<std::string> secrets) {
  std::lock_guard lock(mu_);
  secrets_ = std::move(secrets);
}

logBatch::logBatch(Append append, std::chrono::milliseconds every, std::size_t max_bytes)
    : append_(std::move(append)), every_(every), max_bytes_(max_bytes) {
  timer_ = std::jthread([this](std::stop_token stop) {
    for (;;) {
      {
        // The block releases mu_ before Flush, which takes it itself.
        std::unique_lock lock(mu_);
        // Waits for a first line, then lets the interval pass while more come.
        if (!cv_.wait(lock, stop, [&] { return !pending_.empty(); })) return;
        cv_.wait_for(lock, stop, every_, [] { return false; });
        if (stop.stop_requested()) return;
      }
      Flush();
    }
  });
}

// The timer returns on a stop without flushing, so the lines still pending go out here, after the
// join.
logBatch::~logBatch() {
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
  Flush();
}

void logBatch::Add(const std::string& line) {
  bool full = false;
  {
    std::lock_guard lock(mu_);
    bool first = pending_.empty();
    pending_ += line;
    full = pending_.size() >= max_bytes_;
    // Only the first line has to wake the timer, which otherwise is already letting its interval
    // pass.
    if (first) cv_.notify_all();
  }
  if (full) Flush();
}

void logBatch::Flush() {
  // write_mu_ is held through the append, so batches arrive in order; mu_ covers only the swap, so
  // Add need not wait for a slow append.
  std::lock_guard write(write_mu_);
  std::string batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
  }
  // Checked before the batch is counted: the batch that crosses the limit still goes out whole,
  // and later ones are dropped.
  if (batch.empty() || handed_ > store::kMaxJobLogBytes) return;
  handed_ += batch.size();
  if (append_) append_(batch);
}

}  // namespace wendrix::runner
