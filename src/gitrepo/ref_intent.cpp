/*
 * Keeps a per-thread stack of scopes, whose top one hears the updates.
 */
#include "gitrepo/ref_intent.h"

#include <utility>

namespace wendrix::gitrepo {

namespace {
thread_local IntentScope* innermost = nullptr;
}  // namespace

IntentScope::IntentScope(std::function<void(const RefChanges&)> heard)
    : heard_(std::move(heard)), outer_(innermost) {
  innermost = this;
}

// Scopes must end in reverse order, on their own thread.
IntentScope::~IntentScope() { innermost = outer_; }

void AboutToMove(const RefChanges& changes) {
  // An innermost scope with an empty function mutes the outer ones too.
  if (innermost && innermost->heard_ && !changes.empty()) innermost->heard_(changes);
}

}  // namespace wendrix::gitrepo
