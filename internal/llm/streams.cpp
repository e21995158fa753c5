/*
 * Turns upstream HTTP bodies into chunk streams that do work only when Next is called. EventSource
 * reads body pieces and decodes them into events; SSEChunkStream passes their JSON on, and
 * MessagesChatStream converts it to chat chunks. ChatToResponsesStream sits on top of another
 * chunk stream and converts its chunks once more. In the two streams that read a body,
 * cancellation comes back as an error, while other failures become one last error chunk, after
 * which Next returns nullopt.
 */
#include "internal/llm/streams.h"

#include <deque>

#include "base/json.h"
#include "base/sse.h"
#include "internal/llm/anthropic.h"
#include "internal/llm/chat_fallback.h"
#include "internal/llm/convert_util.h"
#include "internal/llm/upstream.h"

namespace tulm::llm {

namespace {

// An upstream failure inside a stream, in each format's error form.
Json ChatErrorChunk(std::string_view message) {
  return Json{{"error", {{"message", message}, {"type", kErrUpstream}}}};
}

Json ResponsesErrorEvent(std::string_view message) {
  return Json{{"type", "error"}, {"code", kErrUpstream}, {"message", message}};
}

bool HasErrorMember(const Json& v) { return v.is_object() && v.contains("error") && !v["error"].is_null(); }

// Pulls server-sent events from an upstream body.
class EventSource {
 public:
  EventSource(ContextPtr ctx, std::unique_ptr<httpclient::Stream> http)
      : ctx_(std::move(ctx)), http_(std::move(http)) {}

  // The next event; nullopt at the end of the body. A read failure is a
  // transport error, or the context's end (then the error carries it).
  Result<std::optional<sse::Event>> Next() {
    // One piece of the body may complete no event or several, so reading goes on until at least
    // one is pending. Pending events are handed out before ended_ is looked at, which lets those
    // decoded at the end of the body still reach the caller.
    while (pending_.empty()) {
      if (ended_) return std::optional<sse::Event>();
      auto piece = http_->Next();
      std::vector<sse::Event> events;
      if (!piece) {
        ended_ = true;
        return std::unexpected(ReadError(ctx_, piece.error()));
      }
      Status st;
      if (!*piece) {
        ended_ = true;
        // The end of the body can itself complete events, so the decoder is flushed before the
        // loop looks at pending_ again.
        st = decoder_.Finish(events);
      } else {
        st = decoder_.Feed(**piece, events);
      }
      if (!st) {  // only a bounded decoder fails
        ended_ = true;
        return std::unexpected(st.error());
      }
      for (auto& e : events) pending_.push_back(std::move(e));
    }
    sse::Event e = std::move(pending_.front());
    pending_.pop_front();
    return e;
  }

  // Stops reading; the connection goes.
  void Close() {
    // Both changes matter to a later Next: it finds nothing pending and returns nullopt without
    // touching the closed connection.
    ended_ = true;
    pending_.clear();
    http_->Close();
  }

 private:
  ContextPtr ctx_;
  std::unique_ptr<httpclient::Stream> http_;
  sse::Decoder decoder_;
  std::deque<sse::Event> pending_;
  bool ended_ = false;
};

class SSEChunkStream : public ChunkStream {
 public:
  SSEChunkStream(ContextPtr ctx, std::unique_ptr<httpclient::Stream> http, StreamFormat format)
      : source_(std::move(ctx), std::move(http)), format_(format) {}

  Result<std::optional<StreamChunk>> Next() override {
    while (!done_) {
      auto event = source_.Next();
      if (!event) return Failure(event.error());
      if (!*event) return End();
      const std::string& data = (*event)->data;
      // Only the chat format has this end mark, and it must be caught before parsing because it is
      // not an event object. A Responses stream runs until its body ends or an error event
      // arrives.
      if (format_ == StreamFormat::kChat && data == "[DONE]") return End();
      if (data.empty()) continue;
      auto value = json::Parse(data);
      if (!value) {
        return Failure(MakeLlmError(kErrUpstream, 0, "invalid upstream stream data: " + value.error().Message()));
      }
      const std::string* type = StringMember(*value, "type");
      // A chat error is known by a non-null "error" member. A Responses error is known by the
      // event's name or by the "type" inside its data, so either one is enough.
      bool is_error = format_ == StreamFormat::kChat ? HasErrorMember(*value)
                                                     : (*event)->event == "error" || (type && *type == "error");
      // An error event is the last chunk. The source can be closed here because the parsed value
      // no longer depends on it.
      if (is_error) End();
      return StreamChunk{std::move(*value), is_error};
    }
    return std::optional<StreamChunk>();
  }

 private:
  // Returns nullopt so that Next can end the stream and answer in one statement.
  std::optional<StreamChunk> End() {
    done_ = true;
    source_.Close();
    return std::nullopt;
  }

  // Ends the stream first, so the failure is reported once and the following Next returns nullopt.
  // Cancellation stays an error; anything else becomes a chunk in the stream's own format.
  Result<std::optional<StreamChunk>> Failure(const Error& err) {
    End();
    if (IsCanceled(err)) return std::unexpected(err);
    Json chunk = format_ == StreamFormat::kChat ? ChatErrorChunk(err.Message()) : ResponsesErrorEvent(err.Message());
    return StreamChunk{std::move(chunk), true};
  }

  EventSource source_;
  StreamFormat format_;
  bool done_ = false;
};

class MessagesChatStream : public ChunkStream {
 public:
  MessagesChatStream(ContextPtr ctx, std::unique_ptr<httpclient::Stream> http, bool include_usage)
      : source_(std::move(ctx), std::move(http)), converter_(include_usage) {}

  Result<std::optional<StreamChunk>> Next() override {
    while (true) {
      // The queue goes before the done_ check: Finish may already have run while converted chunks
      // or a final error chunk are still waiting here.
      if (!queue_.empty()) {
        Json chunk = std::move(queue_.front());
        queue_.pop_front();
        bool is_error = HasErrorMember(chunk);
        return StreamChunk{std::move(chunk), is_error};
      }
      if (done_) return std::optional<StreamChunk>();
      auto event = source_.Next();
      if (!event) {
        // Finish closes the source but leaves queue_ alone, so the error chunk pushed afterwards
        // is delivered on the next turn of the loop.
        Finish();
        if (IsCanceled(event.error())) return std::unexpected(event.error());
        queue_.push_back(ChatErrorChunk(event.error().Message()));
        continue;
      }
      if (!*event) {
        // A messages stream ends with message_stop; without it the answer
        // was cut off.
        Finish();
        queue_.push_back(ChatErrorChunk("upstream stream ended before message_stop"));
        continue;
      }
      if ((*event)->data.empty()) continue;
      auto value = json::Parse((*event)->data);
      if (!value) {
        Finish();
        queue_.push_back(ChatErrorChunk("invalid upstream stream data: " + value.error().Message()));
        continue;
      }
      // One messages event may yield no chunk or several. They are queued before Done is checked,
      // so the chunks of the closing event are not lost.
      for (Json& chunk : converter_.Feed(*value)) queue_.push_back(std::move(chunk));
      if (converter_.Done()) Finish();
    }
  }

 private:
  void Finish() {
    done_ = true;
    source_.Close();
  }

  EventSource source_;
  MessagesStreamToChat converter_;
  std::deque<Json> queue_;
  bool done_ = false;
};

class ChatToResponsesStream : public ChunkStream {
 public:
  ChatToResponsesStream(std::unique_ptr<ChunkStream> chat, Json request)
      : chat_(std::move(chat)), converter_(std::move(request)) {}

  Result<std::optional<StreamChunk>> Next() override {
    while (true) {
      // Converted events are drained before the end is tested, because the last chat chunk or
      // Finish can leave several of them.
      if (!queue_.empty()) {
        Json event = std::move(queue_.front());
        queue_.pop_front();
        return StreamChunk{std::move(event), false};
      }
      // Either the converter has completed its response or the chat stream has run out; in both
      // cases chat_ is not read again.
      if (converter_.Done() || ended_) return std::optional<StreamChunk>();
      auto chunk = chat_->Next();
      if (!chunk) return std::unexpected(chunk.error());
      std::vector<Json> events;
      if (!*chunk) {
        ended_ = true;
        // The end of the chat stream is itself input: the converter gets the chance to add closing
        // events, and ended_ keeps this from happening twice.
        events = converter_.Finish();
      } else {
        events = converter_.Feed((*chunk)->value);
      }
      for (Json& e : events) queue_.push_back(std::move(e));
    }
  }

 private:
  std::unique_ptr<ChunkStream> chat_;
  ChatStreamToResponses converter_;
  std::deque<Json> queue_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<ChunkStream> NewSSEChunkStream(ContextPtr ctx, std::unique_ptr<httpclient::Stream> http,
                                               StreamFormat format) {
  return std::make_unique<SSEChunkStream>(std::move(ctx), std::move(http), format);
}

std::unique_ptr<ChunkStream> NewMessagesChatStream(ContextPtr ctx, std::unique_ptr<httpclient::Stream> http,
                                                   bool include_usage) {
  return std::make_unique<MessagesChatStream>(std::move(ctx), std::move(http), include_usage);
}

std::unique_ptr<ChunkStream> NewChatToResponsesStream(std::unique_ptr<ChunkStream> chat, Json responses_request) {
  return std::make_unique<ChatToResponsesStream>(std::move(chat), std::move(responses_request));
}

}  // namespace tulm::llm
