// Holding the exception that is being raised while other code runs, so that
// it can be examined, matched and then raised again or dropped.
#pragma once

#include "runtime/internals.h"
#include "runtime/ref.h"

namespace auth {

class PendingError {
 public:
  // Takes the current exception out of the thread state (there must be one).
  PendingError() noexcept = default;
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;

  // The exception object itself.
  [[nodiscard]] Borrowed value() const noexcept { return raised_.value(); }

  // Raises the held exception again.
  void restore() noexcept { raised_.restore(); }

  // Makes the held exception the context of the exception now being raised,
  // as an exception raised inside an `except` clause gets it.
  void become_context_of_current() noexcept {
    PendingError current;
    if (current.value() != nullptr && raised_.value() != nullptr) {
      PyException_SetContext(current.value(), raised_.release_value());
    }
    current.restore();
  }

 private:
  compat::RaisedException raised_;
};

}  // namespace auth
