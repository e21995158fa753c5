// The params of a session event: an untyped JSON value (everything that
// arrives from an agent or is read back from storage) or one of the records
// that the host builds.
#ifndef TULM_INTERNAL_ACP_PARAMS_H_
#define TULM_INTERNAL_ACP_PARAMS_H_

#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "internal/acp/codec.h"
#include "internal/acp/permission.h"
#include "internal/acp/session.h"
#include "internal/acp/update.h"

namespace tulm::acp {

class Params {
 public:
  Params() = default;  // JSON null
  Params(Json value) : value_(std::move(value)) {}
  Params(SessionNotification value)
      : Params(std::make_shared<const SessionNotification>(std::move(value))) {}
  Params(std::shared_ptr<const SessionNotification> value) : value_(std::move(value)), memo_(NewMemo()) {}
  Params(CustomParams value) : Params(std::make_shared<const CustomParams>(std::move(value))) {}
  Params(std::shared_ptr<const CustomParams> value) : value_(std::move(value)), memo_(NewMemo()) {}
  Params(RequestPermissionRequest value)
      : Params(std::make_shared<const RequestPermissionRequest>(std::move(value))) {}
  Params(std::shared_ptr<const RequestPermissionRequest> value)
      : value_(std::move(value)), memo_(NewMemo()) {}
  Params(PromptRequest value) : Params(std::make_shared<const PromptRequest>(std::move(value))) {}
  Params(std::shared_ptr<const PromptRequest> value) : value_(std::move(value)), memo_(NewMemo()) {}

  // A copy shares the value but not the remembered text (see Text): copies
  // are what stays in memory, and the text would double what they hold.
  Params(const Params& other) : value_(other.value_) {}
  Params& operator=(const Params& other) {
    if (this != &other) {
      value_ = other.value_;
      memo_.reset();
    }
    return *this;
  }
  Params(Params&&) noexcept = default;
  Params& operator=(Params&&) noexcept = default;
  ~Params() = default;

  // The untyped value, or null when the params are typed.
  const Json* AsJson() const { return std::get_if<Json>(&value_); }
  Json* MutableJson() { return std::get_if<Json>(&value_); }
  // The typed record, or null when the params hold something else (or a null
  // reference).
  const SessionNotification* AsSessionNotification() const { return Get<SessionNotification>(); }
  const CustomParams* AsCustomParams() const { return Get<CustomParams>(); }
  const RequestPermissionRequest* AsRequestPermission() const {
    return Get<RequestPermissionRequest>();
  }
  const PromptRequest* AsPromptRequest() const { return Get<PromptRequest>(); }

  // The text as written; the plain records keep their declaration order.
  Result<std::string> Marshal() const;
  // The same text. Typed params (which never change) remember a large one,
  // so that an event of megabytes that is measured, stored and broadcast is
  // encoded once; the text goes with this object, not with its copies.
  Result<std::shared_ptr<const std::string>> Text() const;
  Result<Json> ToJson() const;

  // Both hold the same typed record (not merely an equal one).
  bool SharesValue(const Params& other) const {
    return value_.index() == other.value_.index() && value_.index() != 0 && Address() == other.Address();
  }

  // Texts from this size on are remembered.
  static constexpr size_t kRememberFrom = 64 * 1024;

 private:
  struct Memo {
    std::mutex mu;
    std::shared_ptr<const std::string> text;
  };
  static std::unique_ptr<Memo> NewMemo() { return std::make_unique<Memo>(); }
  // The typed record's address; null for untyped params.
  const void* Address() const {
    return std::visit(
        [](const auto& v) -> const void* {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Json>) {
            return nullptr;
          } else {
            return v.get();
          }
        },
        value_);
  }
  Result<std::string> Encode() const;

  template <typename T>
  const T* Get() const {
    auto* p = std::get_if<std::shared_ptr<const T>>(&value_);
    return p == nullptr ? nullptr : p->get();
  }

  std::variant<Json, std::shared_ptr<const SessionNotification>,
               std::shared_ptr<const CustomParams>, std::shared_ptr<const RequestPermissionRequest>,
               std::shared_ptr<const PromptRequest>>
      value_;
  std::unique_ptr<Memo> memo_;  // typed params only
};

}  // namespace tulm::acp

#endif  // TULM_INTERNAL_ACP_PARAMS_H_
