/*
 * Builds error nodes and compares them by pointer along the cause chain, so equal texts alone do
 * not match.
 */
#include "util/error.h"

namespace tolvane {

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), nullptr})) {}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

Error wrap(std::string_view label, const Error& cause) {
  std::string text;
  text.reserve(label.size() + 2 + cause.text().size());
  text.append(label).append(": ").append(cause.text());
  // The copied cause shares its node, which lets is() recognise it through the wrap.
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(text), std::make_shared<const Error>(cause)}));
}

}  // namespace tolvane
