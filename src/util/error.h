#pragma once
// Errors are values. An Error carries a text; wrap() puts a label in front of
// a cause so that chains read outermost first ("label: cause"). Shared error
// values (ErrNotFound and friends) are compared by identity with is(), never
// by text: an Error created once and handed out by reference keeps its
// identity through any number of wraps.
//
// Error is immutable and cheap to copy (one shared pointer); safe to share
// between threads.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tolvane {

class [[nodiscard]] Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string text);

  // The full text: "label: label: cause".
  const std::string& text() const { return node_->text; }
  // True when this error is `target` or wraps it (identity, not text).
  bool is(const Error& target) const;
  // The wrapped cause, or nullptr for an error that wraps nothing.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  friend Error wrap(std::string_view label, const Error& cause);

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// "label: cause". The result is() the cause and everything the cause is().
Error wrap(std::string_view label, const Error& cause);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace tolvane
