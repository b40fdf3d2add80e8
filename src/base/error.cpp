/*
 * Builds errors as chains of immutable frames and reads them back. Each way of making an error
 * allocates one new frame, in front of a cause if there is one; text is rendered when Text is
 * called, while Is, AsLocalised and Status walk from the outermost frame inwards. Copying an Error
 * shares its frame, whose address is its identity.
 */
#include "base/error.h"

#include <atomic>

namespace wendrix {

struct Error::Frame {
  std::string text;  // Own text; for a wrapping frame the format around the cause.
  base::Args args;   // Arguments of a wrapping frame's format.
  bool formatted = false;
  bool own_text = false;  // Reads as text even with a cause (WithText).
  std::shared_ptr<LocalisedPart> localised;
  int status = 0;
  std::shared_ptr<const Error> cause;
};

namespace {
std::atomic<EnglishRenderer> g_english{nullptr};
}  // namespace

void SetEnglishRenderer(EnglishRenderer r) { g_english.store(r); }

Error::Error(std::string text) {
  auto f = std::make_shared<Frame>();
  f->text = std::move(text);
  frame_ = std::move(f);
}

Error Error::Localised(std::string key, base::Args args) {
  auto f = std::make_shared<Frame>();
  f->localised = std::make_shared<LocalisedPart>(LocalisedPart{std::move(key), std::move(args)});
  return Error(std::shared_ptr<const Frame>(std::move(f)));
}

std::string Error::Text() const {
  const Frame& f = *frame_;
  if (f.localised) {
    // The renderer is loaded at each call, so an error built before SetEnglishRenderer ran still
    // gets the catalog's text.
    if (auto r = g_english.load()) return r(f.localised->key, f.localised->args);
    if (f.localised->args.empty()) return f.localised->key;
    return base::Format(f.localised->key, f.localised->args);
  }
  if (f.formatted) return base::Format(f.text, f.args);
  if (f.own_text) return f.text;
  // A status frame (opError) reads as its cause, status 0 ("none chosen") included.
  if (f.cause) return f.cause->Text();
  return f.text;
}

const Error* Error::Cause() const { return frame_->cause.get(); }

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e; e = e->Cause()) {
    // Compares addresses: two errors made separately from the same text do not match, but copies
    // of one do.
    if (e->frame_ == target.frame_) return true;
  }
  return false;
}

const Error::LocalisedPart* Error::AsLocalised() const {
  for (const Error* e = this; e; e = e->Cause()) {
    if (e->frame_->localised) return e->frame_->localised.get();
  }
  return nullptr;
}

int Error::Status() const {
  for (const Error* e = this; e; e = e->Cause()) {
    // Zero is skipped: status 0 around a 404 gives 404, while 500 around it gives 500.
    if (e->frame_->status != 0) return e->frame_->status;
  }
  return 0;
}

Error Wrap(std::string_view context, Error cause) {
  return Errorf("%s: %w", base::Args{base::Arg(context), base::Arg(cause)});
}

Error opError(int status, Error cause) {
  auto f = std::make_shared<Error::Frame>();
  f->status = status;
  f->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::shared_ptr<const Error::Frame>(std::move(f)));
}

Error WithText(std::string text, Error cause) {
  auto f = std::make_shared<Error::Frame>();
  f->text = std::move(text);
  // Without this flag Text would return the cause's text; Is and Status still reach the cause.
  f->own_text = true;
  f->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::shared_ptr<const Error::Frame>(std::move(f)));
}

Error Errorf(std::string_view format, base::Args args) {
  auto f = std::make_shared<Error::Frame>();
  f->text = std::string(format);
  f->formatted = true;
  // The first %w argument becomes the cause.
  for (const base::Verb& v : base::Verbs(format)) {
    // An index out of range or an argument that is not an Error is passed over, and a later %w may
    // still supply the cause.
    if (v.verb == 'w' && v.arg < args.size() && args[v.arg].IsError()) {
      f->cause = std::make_shared<const Error>(args[v.arg].Err());
      break;
    }
  }
  f->args = std::move(args);
  return Error(std::shared_ptr<const Error::Frame>(std::move(f)));
}

}  // namespace wendrix
