// The history seed's codec: the compact message history (items whose `role`
// is "user", "assistant" or "tool") from which a session is re-created in a
// new kernel process, made from final ACP updates, rebuilt from a session's
// stored events, and trimmed to a byte budget.
#ifndef TULM_INTERNAL_EXECUTOR_KERNEL_HISTORY_H_
#define TULM_INTERNAL_EXECUTOR_KERNEL_HISTORY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/acp/session_event.h"

namespace tulm::executor::kernel {


inline constexpr int64_t kTulmKernelHistoryBudget = int64_t{4} << 20;
inline constexpr int64_t kTulmKernelHistoryReserve = 2048;
// Compaction notices with longer params are dropped unread.
inline constexpr size_t kTulmKernelHistoryEventLimit = size_t{6} << 20;

inline constexpr std::string_view kMethodHistoryCompacted = "_tulm/history/compacted";

// History items of final updates. Chunks are skipped; with `by_seq` the
// updates are first put in the order of their sequence numbers (stable),
// otherwise they are taken as given.
std::vector<Json> MessagesFromACPUpdates(const std::vector<Json>& updates, bool by_seq = true);
// The plain text of a content value: texts, `text` members, `content`
// members and lists of them, joined without separator.
std::string ExtractContentText(const Json& value);
// The item's size as the system's one JSON encoder writes it.
int64_t EstimateMessageBytes(const Json& item);
// The items when they fit `budget` (0 or less: 4 MiB); otherwise the pinned
// and summary items, a truncation marker and the newest blocks that fit.
std::vector<Json> CompactHistoryFallback(std::vector<Json> items, int64_t budget);

struct HistoryEventUpdate {
  std::optional<Json> update;
  int64_t seq = 0;
};
// The update object that a stored event stands for in the history, with its
// sequence number.
HistoryEventUpdate ParseHistoryEvent(const acp::SessionEvent& event);
// The history of a session's stored events (in the store's order), from its
// latest compaction on.
std::vector<Json> TulmKernelHistory(const std::vector<acp::SessionEvent>& events);
// The seed a compaction notice gives: its replacement history when that is a
// non-empty list, else its summary text as one user item, else nothing.
std::vector<Json> CompactionSeed(const Json& params);

}  // namespace tulm::executor::kernel

#endif  // TULM_INTERNAL_EXECUTOR_KERNEL_HISTORY_H_
