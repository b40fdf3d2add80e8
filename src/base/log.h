// The structured logger: one key=value text line per record on standard output, with time
// (local, RFC 3339 with milliseconds), level and msg first, then the attributes. Records below
// info are dropped. Values are quoted when they hold blanks, "=", quotes or unprintable text.
// Never log a secret: tokens, session ids and client secrets stay out of attributes.
#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace wendrix::base {

struct Attr {
  Attr(std::string k, Arg v) : key(std::move(k)), value(std::move(v)) {}
  std::string key;
  Arg value;
};

// The attribute for an error: key "err".
inline Attr ErrAttr(const Error& e) { return Attr("err", Arg(e.Text())); }

enum class Level { kDebug, kInfo, kWarn, kError };

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // Writes to standard output.
  Logger();
  // Writes each line (ending in a line feed) to the sink; for tests.
  explicit Logger(Sink sink);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kError, msg, attrs);
  }

  // One record's text without the time, for tests: "level=INFO msg=hi k=v".
  static std::string FormatRecord(Level level, std::string_view msg,
                                  std::initializer_list<Attr> attrs);

 private:
  std::mutex mu_;
  Sink sink_;
};

}  // namespace wendrix::base
