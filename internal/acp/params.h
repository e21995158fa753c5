// The params of a session event: an untyped JSON value (everything that
// arrives from an agent or is read back from storage) or one of the records
// that the host builds.
#ifndef TULM_INTERNAL_ACP_PARAMS_H_
#define TULM_INTERNAL_ACP_PARAMS_H_

#include <memory>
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
      : value_(std::make_shared<const SessionNotification>(std::move(value))) {}
  Params(std::shared_ptr<const SessionNotification> value) : value_(std::move(value)) {}
  Params(CustomParams value) : value_(std::make_shared<const CustomParams>(std::move(value))) {}
  Params(std::shared_ptr<const CustomParams> value) : value_(std::move(value)) {}
  Params(RequestPermissionRequest value)
      : value_(std::make_shared<const RequestPermissionRequest>(std::move(value))) {}
  Params(std::shared_ptr<const RequestPermissionRequest> value) : value_(std::move(value)) {}
  Params(PromptRequest value) : value_(std::make_shared<const PromptRequest>(std::move(value))) {}
  Params(std::shared_ptr<const PromptRequest> value) : value_(std::move(value)) {}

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
  Result<Json> ToJson() const;

 private:
  template <typename T>
  const T* Get() const {
    auto* p = std::get_if<std::shared_ptr<const T>>(&value_);
    return p == nullptr ? nullptr : p->get();
  }

  std::variant<Json, std::shared_ptr<const SessionNotification>,
               std::shared_ptr<const CustomParams>, std::shared_ptr<const RequestPermissionRequest>,
               std::shared_ptr<const PromptRequest>>
      value_;
};

}  // namespace tulm::acp

#endif  // TULM_INTERNAL_ACP_PARAMS_H_
