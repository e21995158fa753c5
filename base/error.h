// Error values in the style the whole system uses: an error has a text, may
// wrap other errors, and can be tested for a fixed kind anywhere in its chain.
#ifndef TULM_BASE_ERROR_H_
#define TULM_BASE_ERROR_H_

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tulm {

// Typed data that an error may carry (an HTTP status, a provider name...).
// Callers find it with As<T>() anywhere in the chain.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
};

// An immutable, cheaply copied error. Two errors are the same kind (Is) when
// they share identity: copies of one Error value, such as a fixed `Err...`
// constant, compare equal; two errors with equal texts do not.
class Error {
 public:
  // A fresh error kind with the given text.
  explicit Error(std::string message);

  // An error whose full text is `message` and which wraps `cause`.
  static Error Wrap(std::string message, Error cause);
  // An error whose full text is `message`, wrapping every cause (a join).
  static Error WrapAll(std::string message, std::vector<Error> causes);
  // Attaches typed data; the text is `message`, the optional causes are kept.
  static Error WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload,
                           std::vector<Error> causes = {});

  const std::string& Message() const { return node_->message; }
  // The directly wrapped errors (none, one, or several for a join).
  const std::vector<Error>& Causes() const { return node_->causes; }
  const ErrorPayload* Payload() const { return node_->payload.get(); }

  // True when `target` is this error or any error it wraps, at any depth.
  bool Is(const Error& target) const;

  // The first payload of type T in the chain (depth first), or null.
  template <typename T>
  const T* As() const {
    if (auto* p = dynamic_cast<const T*>(node_->payload.get())) return p;
    for (const Error& c : node_->causes) {
      if (const T* p = c.template As<T>()) return p;
    }
    return nullptr;
  }

  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const ErrorPayload> payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The value of an operation that can fail, or its error. A thin type over
// std::expected so that the compiler flags a result nobody looked at; a
// deliberate discard is written (void)f(), with the reason where it is not
// obvious.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
};
using Status = Result<void>;

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
template <typename T>
bool Is(const Result<T>& r, const Error& target) {
  return !r.has_value() && r.error().Is(target);
}

// Formats a new error: Errorf("agent {} not found", id).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "step: cause", keeping the cause for Is/As. Wrapf(err, "read {}", path).
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  text += ": ";
  text += cause.Message();
  return Error::Wrap(std::move(text), std::move(cause));
}

// Joins several errors into one whose text is their texts joined with "\n".
// Returns nothing for an empty list; a single error is still wrapped so that
// the result behaves the same in both cases.
std::optional<Error> Join(std::span<const Error> errors);
// Collects the failures among `statuses`.
Status JoinStatus(std::span<const Status> statuses);

}  // namespace tulm

template <>
struct fmt::formatter<tulm::Error> : fmt::formatter<std::string_view> {
  auto format(const tulm::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

#endif  // TULM_BASE_ERROR_H_
