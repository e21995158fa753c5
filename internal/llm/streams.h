// The library's chunk streams: upstream event streams read on demand and
// turned into chat chunks or Responses events.
#ifndef TULM_INTERNAL_LLM_STREAMS_H_
#define TULM_INTERNAL_LLM_STREAMS_H_

#include <memory>

#include "base/context.h"
#include "base/httpclient.h"
#include "internal/llm/llm.h"

namespace tulm::llm {

enum class StreamFormat {
  kChat,       // "data:" frames of chat chunks, ended by "data: [DONE]"
  kResponses,  // named events whose data is the event object
};

// An OpenAI-style upstream stream, chunk by chunk.
std::unique_ptr<ChunkStream> NewSSEChunkStream(ContextPtr ctx, std::unique_ptr<httpclient::Stream> http,
                                               StreamFormat format);
// An Anthropic-style messages event stream as chat chunks.
std::unique_ptr<ChunkStream> NewMessagesChatStream(ContextPtr ctx, std::unique_ptr<httpclient::Stream> http,
                                                   bool include_usage);
// A chat chunk stream as the Responses events of `responses_request`.
std::unique_ptr<ChunkStream> NewChatToResponsesStream(std::unique_ptr<ChunkStream> chat, Json responses_request);

}  // namespace tulm::llm

#endif  // TULM_INTERNAL_LLM_STREAMS_H_
