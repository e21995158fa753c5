/*
 * Builds errors as shared, immutable nodes and searches the trees they form. Copying an Error
 * shares its node, so Is can recognise a kind by comparing node pointers, however deep the copy
 * was wrapped.
 */
#include "base/error.h"

namespace tulm {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}, nullptr})) {}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {std::move(cause)}, nullptr}));
}

Error Error::WrapAll(std::string message, std::vector<Error> causes) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(causes), nullptr}));
}

Error Error::WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload,
                         std::vector<Error> causes) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), std::move(causes), std::move(payload)}));
}

bool Error::Is(const Error& target) const {
  if (node_ == target.node_) return true;
  // A node's causes exist before the node does and cannot change afterwards, so the chain has no
  // cycle and the recursion ends.
  for (const Error& c : node_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

std::optional<Error> Join(std::span<const Error> errors) {
  if (errors.empty()) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += '\n';
    text += errors[i].Message();
  }
  return Error::WrapAll(std::move(text), std::vector<Error>(errors.begin(), errors.end()));
}

Status JoinStatus(std::span<const Status> statuses) {
  std::vector<Error> errs;
  for (const Status& s : statuses) {
    if (!s) errs.push_back(s.error());
  }
  // With no failures Join gets an empty list and returns nothing, which becomes success here.
  if (auto joined = Join(errs)) return std::unexpected(*joined);
  return {};
}

}  // namespace tulm
