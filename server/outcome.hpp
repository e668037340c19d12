// How every call that can fail while the board serves reports its end:
// an Outcome<T> holds the call's value, or why there is none. Refusing to
// start stays an exception, and Asio's own calls keep their error_code.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quorvel::board {

// How a call on a store ended, and why, when it did not end well.
struct StoreOutcome {
  enum class Kind {
    done,
    failed,       // the store refused or failed it
    stopped,      // it passed its bound of time or work, and was given up
    unreachable,  // the store could not be reached
    unsettled,    // it may have been done: the store could not tell in time
    // Turned away unrun, by a bound of the board's own: a search past its
    // address's share of the queue, or posts past the room that the disk
    // has above its floor.
    refused,
  };
  Kind kind = Kind::done;
  std::string why;  // the store's message, for the log; empty when done

  bool done() const { return kind == Kind::done; }
};

// The value of a call that has none to give but its end.
struct Done {};

template <class T = Done>
class [[nodiscard]] Outcome {
 public:
  // Not explicit, so that `return id;` and `return end;` read as the
  // outcome they make.
  // cppcheck-suppress noExplicitConstructor
  Outcome(T value) : value_(std::move(value)) {}
  // `end` is not done: an outcome that is done has its value.
  // cppcheck-suppress noExplicitConstructor
  Outcome(StoreOutcome end) : end_(std::move(end)) {}

  bool done() const { return value_.has_value(); }
  // Done, or why not.
  const StoreOutcome& end() const { return end_; }
  StoreOutcome::Kind kind() const { return end_.kind; }
  const std::string& why() const { return end_.why; }

  // Only once done.
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  StoreOutcome end_;
  std::optional<T> value_;
};

}  // namespace quorvel::board

// The value of `expression`, an Outcome; or, when it is not done, returns
// its end from the calling function, whose own Outcome takes it.
#define QUORVEL_TRY(expression)         \
  ({                                    \
    auto quorvel_tried_ = (expression); \
    if (!quorvel_tried_.done()) {       \
      return quorvel_tried_.end();      \
    }                                   \
    std::move(quorvel_tried_).value();  \
  })
