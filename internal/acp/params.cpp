/*
 * Renders params as text or as untyped JSON, depending on whether the variant holds a Json or a
 * pointer to a typed record. Marshal and Text both end in Encode; Text puts the memo in front of
 * it, and Marshal copies its string out of the shared text. ToJson does not use the memo.
 */
#include "internal/acp/params.h"

#include "internal/acp/codec_impl.h"

namespace tulm::acp {

Result<std::string> Params::Marshal() const {
  if (!memo_) return Encode();
  auto text = Text();
  if (!text) return std::unexpected(text.error());
  return **text;
}

Result<std::shared_ptr<const std::string>> Params::Text() const {
  // Copies of typed params have no memo either, so each call on a copy encodes again.
  if (!memo_) {
    auto text = Encode();
    if (!text) return std::unexpected(text.error());
    return std::make_shared<const std::string>(std::move(*text));
  }
  // Held while encoding, so that a second thread waits for a large text instead of encoding it
  // too.
  std::lock_guard lock(memo_->mu);
  if (memo_->text) return memo_->text;
  auto text = Encode();
  if (!text) return std::unexpected(text.error());
  auto shared = std::make_shared<const std::string>(std::move(*text));
  if (shared->size() >= kRememberFrom) memo_->text = shared;
  return shared;
}

Result<std::string> Params::Encode() const {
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
