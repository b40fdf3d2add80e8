/*
 * Cancellation runs on a tree of shared states: a child's stop callback, registered on its
 * parent's token, passes a cancel down, never up. Deadlines are settled at creation instead, when
 * a child takes the earlier of its parent's and its own. They are compared with the clock when a
 * caller asks, so a passed deadline leaves the stop token untouched.
 */
#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace wendrix::base {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  // Declared last, so it is destroyed first and unregisters before the parent state is released.
  std::optional<std::stop_callback<std::function<void()>>> link;
};

Context Context::Background() {
  static std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

bool Context::Done() const {
  if (s_->source.stop_requested()) return true;
  return s_->deadline && Clock::now() >= *s_->deadline;
}

Status Context::Err() const {
  if (s_->source.stop_requested()) return Fail(ErrCanceled);
  if (s_->deadline && Clock::now() >= *s_->deadline) return Fail(ErrDeadlineExceeded);
  return {};
}

std::stop_token Context::Token() const { return s_->source.get_token(); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::Sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool byDeadline = false;
  if (s_->deadline && *s_->deadline < until) {
    until = *s_->deadline;
    byDeadline = true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token tok = Token();
  // The predicate never holds, so a spurious wake-up resumes the wait; a stop request or the time
  // limit ends it.
  cv.wait_until(lock, tok, until, [] { return false; });
  if (tok.stop_requested()) return false;
  return !byDeadline;
}

int Context::RemainingMs(int cap) const {
  if (!s_->deadline) return cap;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*s_->deadline - Clock::now());
  // The cast drops fractions, so one is added to keep poll from waking early: 2.4 ms left gives 3.
  long long ms = left.count() < 0 ? 0 : left.count() + 1;
  if (cap >= 0 && ms > cap) return cap;
  return static_cast<int>(ms);
}

namespace {
std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& parent,
                                      std::optional<Context::Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  // A 10 s timeout under a parent with 5 s left keeps the 5 s.
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  std::stop_source src = s->source;
  // Runs at once if the parent is already cancelled, so the child starts out cancelled.
  s->link.emplace(parent->source.get_token(), std::function<void()>([src]() mutable {
                    src.request_stop();
                  }));
  return s;
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = child(parent.state(), std::nullopt);
  std::stop_source src = s->source;
  return {Context(s), [src]() mutable { src.request_stop(); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration d) {
  auto s = child(parent.state(), Context::Clock::now() + d);
  std::stop_source src = s->source;
  return {Context(s), [src]() mutable { src.request_stop(); }};
}

CancelFd::CancelFd(const Context& ctx) : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  int fd = fd_;
  cb_.emplace(ctx.Token(), std::function<void()>([fd] {
                std::uint64_t one = 1;
                [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
              }));
}

CancelFd::~CancelFd() {
  // Reset waits for a callback running on another thread, so its write cannot reach a closed or
  // reused descriptor.
  cb_.reset();
  if (fd_ >= 0) close(fd_);
}

}  // namespace wendrix::base
