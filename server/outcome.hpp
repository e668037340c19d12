// How every call that can fail while the board serves reports its end:
// an Outcome<T> holds the call's value, or the StoreError that says why
// there is none. Refusing to start stays an exception, and Asio's own calls
// keep their error_code.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::board {

// Why a call on a store did not end well. There is no kind for success: a
// call that succeeded has its value instead.
struct StoreError {
  enum class Kind {
    failed,       // the store refused or failed it
    stopped,      // it passed its bound of time or work, and was given up
    unreachable,  // the store could not be reached
    unsettled,    // it may have been done: the store could not tell in time
    // Turned away unrun, by a bound of the board's own: a search past its
    // address's share of the queue, or posts past the room that the disk
    // has above its floor.
    refused,
  };
  Kind kind = Kind::failed;
  std::string why;  // the store's message, for the log
};

// A value asked of an outcome that has none, or an error of one that is
// done, is the board's own fault: it stops there in every build, the
// release ones too, rather than go on with what is not there.
inline void holds_or_abort(bool holds, const char* fault) {
  if (!holds) {
    std::fprintf(stderr, "quorvel-board: %s\n", fault);
    std::abort();
  }
}

// The value of a call that has none to give but its end.
struct Done {};

template <class T = Done>
class [[nodiscard]] Outcome {
 public:
  // Not explicit, so that `return id;` and `return error;` read as the
  // outcome they make.
  // cppcheck-suppress noExplicitConstructor
  Outcome(T value) : value_(std::move(value)) {}
  // cppcheck-suppress noExplicitConstructor
  Outcome(StoreError error) : error_(std::move(error)) {}

  bool done() const { return value_.has_value(); }
  // Not done, and for this reason.
  bool ended_in(StoreError::Kind kind) const { return !done() && error_.kind == kind; }

  // Only when not done.
  const StoreError& error() const {
    holds_or_abort(!done(), "the error of an outcome that is done");
    return error_;
  }
  StoreError::Kind kind() const { return error().kind; }
  const std::string& why() const { return error().why; }

  // Only once done.
  T& value() & {
    holds_or_abort(done(), "the value of an outcome that is not done");
    return *value_;
  }
  const T& value() const& {
    holds_or_abort(done(), "the value of an outcome that is not done");
    return *value_;
  }
  T&& value() && {
    holds_or_abort(done(), "the value of an outcome that is not done");
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  StoreError error_;
  std::optional<T> value_;
};

}  // namespace quorvel::board

// The value of `expression`, an Outcome; or, when it is not done, returns
// its error from the calling function, whose own Outcome takes it.
#define QUORVEL_TRY(expression)         \
  ({                                    \
    auto quorvel_tried_ = (expression); \
    if (!quorvel_tried_.done()) {       \
      return quorvel_tried_.error();    \
    }                                   \
    std::move(quorvel_tried_).value();  \
  })
