/*
 * Builds error chains out of shared immutable nodes and turns errno values into errors. Wrapping
 * shares the cause's node instead of copying it, which is what lets Is recognise a sentinel by
 * address at any depth.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace corvid {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(cause.node_), nullptr})) {}

Error::Error(std::string message, std::optional<Error> cause, std::shared_ptr<const ErrorDetail> detail)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), cause ? std::move(cause->node_) : nullptr, std::move(detail)})) {}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  // The new handle points to the same node, so identity tests still work on it.
  return Error(node_->cause);
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += std::strerror(err);
  std::optional<Error> cause;
  switch (err) {
    case ENOENT: cause = ErrNotExist; break;
    case EEXIST: cause = ErrExist; break;
    case EACCES:
    case EPERM: cause = ErrPermission; break;
    default: break;
  }
  // The errno is attached even when no sentinel fits, so ErrnoOf still answers for codes such as
  // EIO.
  return Error(std::move(msg), cause, std::make_shared<ErrnoDetail>(err));
}

int ErrnoOf(const Error& e) {
  const auto* d = e.As<ErrnoDetail>();
  return d != nullptr ? d->err : 0;
}

}  // namespace corvid
