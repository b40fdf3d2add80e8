// The refs a change of the server's own is about to move, told before they move
// (ref_intent.cpp): every operation of gitrepo that moves a bare repository's refs calls
// AboutToMove with the updates it is going to make, right before git makes them; the caller
// that wants them (the push queue's journal, through postReceive) sets an IntentScope on its
// task. A kill between the two then leaves a record of what may have moved. Uses nothing but
// the standard library and RefChanges.
#pragma once

#include <functional>

#include "gitrepo/ref_changes.h"

namespace wendrix::gitrepo {

// While it lives, the updates told on this task go to its function; scopes nest, the innermost
// hearing them.
class IntentScope {
 public:
  explicit IntentScope(std::function<void(const RefChanges&)> heard);
  ~IntentScope();
  IntentScope(const IntentScope&) = delete;
  IntentScope& operator=(const IntentScope&) = delete;

 private:
  friend void AboutToMove(const RefChanges& changes);
  std::function<void(const RefChanges&)> heard_;
  IntentScope* outer_;
};

// The updates about to be made; nothing without a scope.
void AboutToMove(const RefChanges& changes);

}  // namespace wendrix::gitrepo
