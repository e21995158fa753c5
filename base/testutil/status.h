// Statuses in test expectations.
#ifndef TULM_BASE_TESTUTIL_STATUS_H_
#define TULM_BASE_TESTUTIL_STATUS_H_

#include <string>

#include "base/error.h"

namespace tulm::testutil {

// Empty for success, else the error's text: EXPECT_EQ(ErrorText(st), "")
// shows the error when it fails.
inline std::string ErrorText(const Status& st) { return st ? "" : st.error().Message(); }

}  // namespace tulm::testutil

#endif  // TULM_BASE_TESTUTIL_STATUS_H_
