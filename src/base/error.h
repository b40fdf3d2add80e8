// Errors as values. An Error is a cheap, copyable handle on an immutable chain of frames; each
// frame has its own text or a format around its cause, and may carry a localisable part
// (message key and arguments, translated at the edge), an HTTP status (the failure of a shared
// operation) and an identity (sentinels such as ErrNotFound, compared through the chain).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "base/format.h"

namespace wendrix {

class Error {
 public:
  struct Frame;

  // An error with a plain text (the system's "errors.New").
  explicit Error(std::string text);
  Error(const char* text) : Error(std::string(text)) {}

  // A localisable error: its English text comes from the registered catalog lookup (or is the
  // key, formatted with its arguments, when no lookup is registered).
  static Error Localised(std::string key, base::Args args = {});

  // The error's full text: its own frame and every cause it wraps.
  std::string Text() const;

  // The error this one wraps, or null.
  const Error* Cause() const;

  // True when this error or any cause is the same value as target (created by the same
  // constructor call, like a sentinel).
  bool Is(const Error& target) const;

  // The first localisable part from the outside inwards, or null.
  struct LocalisedPart {
    std::string key;
    base::Args args;
  };
  const LocalisedPart* AsLocalised() const;

  // The first non-zero HTTP status from the outside inwards, or 0.
  int Status() const;

  const Frame& frame() const { return *frame_; }

 private:
  friend Error Wrap(std::string_view context, Error cause);
  friend Error WithStatus(int status, Error cause);
  friend Error Errorf(std::string_view format, base::Args args);
  explicit Error(std::shared_ptr<const Frame> f) : frame_(std::move(f)) {}
  std::shared_ptr<const Frame> frame_;
};

// "context: cause".
Error Wrap(std::string_view context, Error cause);

// The cause with an HTTP status attached; its text is the cause's text.
Error WithStatus(int status, Error cause);

// A formatted error; a %w verb formats an Error argument and makes it the cause.
Error Errorf(std::string_view format, base::Args args);
template <class... T>
Error Errorf(std::string_view format, const T&... args) {
  return Errorf(format, base::Args{base::Arg(args)...});
}

// The English rendering of localisable errors, registered once by the message catalogs.
using EnglishRenderer = std::string (*)(const std::string& key, const base::Args& args);
void SetEnglishRenderer(EnglishRenderer r);

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// The usual way out of a function returning Result or Status:
//   auto repo = TRY(store::RepoByPath(st, ctx, owner, name));
#define WENDRIX_CONCAT_(a, b) a##b
#define WENDRIX_CONCAT(a, b) WENDRIX_CONCAT_(a, b)
#define TRY(expr)                                                   \
  ({                                                                \
    auto&& WENDRIX_CONCAT(try_r_, __LINE__) = (expr);               \
    if (!WENDRIX_CONCAT(try_r_, __LINE__))                          \
      return ::tl::unexpected(                                      \
          std::move(WENDRIX_CONCAT(try_r_, __LINE__)).error());     \
    ::wendrix::detail::TakeValue(std::move(WENDRIX_CONCAT(try_r_, __LINE__))); \
  })

namespace detail {
template <class T>
T TakeValue(tl::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void TakeValue(tl::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace wendrix
