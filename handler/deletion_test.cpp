/*
 * Runs ClassifyDeletionError over a table of errors and session ids against one store that holds a
 * live session, a completed record, an unfinished one and an unreadable one. The not-exist rows
 * vary what the store shows; the others vary the error.
 */
#include "handler/deletion.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "internal/sessionstore/testing.h"

namespace tulm::handler {
namespace {

using sessionstore::DeletionRecord;
using sessionstore::ErrNotExist;

class ClassifyTest : public sessionstore::testing::StoreTest {};

TEST_F(ClassifyTest, OutcomeFollowsTheErrorAndWhatTheStoreShows) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->CreateSession({.ID = "live"}));
  // ASSERT_TRUE returns from the lambda only, so after a failed save the test still goes on to the
  // table.
  auto save = [&](std::string id, std::string_view phase) {
    DeletionRecord r{.SessionID = id, .Phase = std::string(phase)};
    ASSERT_TRUE(store->SaveDeletionRecord(&r));
  };
  save("done", sessionstore::kDeletionCompleted);
  save("half", sessionstore::kDeletionParentGone);
  // Written as a plain file because a save through the store starts from a whole record.
  WriteText(config_ / ".deletions" / "broken.json", "{not json");

  Error unsafe = Error::Wrap("unsafe managed workdir: refuse", sessionstore::ErrUnsafeManagedWorkdir());
  const std::optional<Error> joined_save = Join(std::vector<Error>{unsafe, Error("persist failed")});
  struct Case {
    const char* name;
    std::optional<Error> err;
    // Null in one row: without a store nothing shows that the session is gone, so not-exist is
    // retried.
    const sessionstore::Store* store;
    std::string id;
    DeletionOutcome want;
  };
  // The clean-up row repeats the unsafe error's message in a new error that does not wrap it, so
  // it is retried where the joined one is quarantined. Likewise "half" is retried on not-exist but
  // quarantined on an unrecoverable error.
  const Case cases[] = {
      {"no error", std::nullopt, store.get(), "live", DeletionOutcome::kDone},
      {"not exist, neither session nor record", ErrNotExist(), store.get(), "nobody", DeletionOutcome::kDone},
      {"not exist, completed record", ErrNotExist(), store.get(), "done", DeletionOutcome::kDone},
      {"not exist, unfinished record", ErrNotExist(), store.get(), "half", DeletionOutcome::kRetry},
      {"not exist, session still live", Wrapf(ErrNotExist(), "x"), store.get(), "live", DeletionOutcome::kRetry},
      {"not exist, unreadable record", ErrNotExist(), store.get(), "broken", DeletionOutcome::kRetry},
      {"not exist without a store", ErrNotExist(), nullptr, "nobody", DeletionOutcome::kRetry},
      {"conflict", Wrapf(sessionstore::ErrDeletionConflict(), "phase"), store.get(), "live",
       DeletionOutcome::kQuarantine},
      {"unsafe workdir joined with a save error", joined_save, store.get(), "live", DeletionOutcome::kQuarantine},
      {"unrecoverable record", Wrapf(sessionstore::ErrUnrecoverableDeletion(), "x"), store.get(), "half",
       DeletionOutcome::kQuarantine},
      {"actor clean-up text is not a chain", Error("cleanup actor shadow sessions failed: " + unsafe.Message()),
       store.get(), "half", DeletionOutcome::kRetry},
      {"deadline", ErrDeadlineExceeded(), store.get(), "live", DeletionOutcome::kRetry},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyDeletionError(c.err, c.store, c.id), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tulm::handler
