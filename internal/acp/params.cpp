#include "internal/acp/params.h"

#include "internal/acp/codec_impl.h"

namespace tulm::acp {

Result<std::string> Params::Marshal() const {
  return std::visit(
      [](const auto& v) -> Result<std::string> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Json>) {
          return codec::UntypedText(v);
        } else {
          if (!v) return std::string("null");
          return acp::Marshal(*v);
        }
      },
      value_);
}

Result<Json> Params::ToJson() const {
  return std::visit(
      [](const auto& v) -> Result<Json> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Json>) {
          return codec::Untyped(v);
        } else {
          if (!v) return Json(nullptr);
          return acp::ToJson(*v);
        }
      },
      value_);
}

}  // namespace tulm::acp
