// What the system needs to know about other processes by pid: whether one
// lives and when it started (to tell a reused pid from the original owner).
#ifndef TULM_BASE_PROCINFO_H_
#define TULM_BASE_PROCINFO_H_

#include <sys/types.h>

#include "base/error.h"
#include "base/timeutil.h"

namespace tulm {

// True when a process with this pid exists and is not a zombie (a killed but
// unreaped child is dead for every purpose here).
bool ProcessAlive(pid_t pid);
// The wall-clock start time of the process, to clock-tick precision.
Result<SystemTime> ProcessStartTime(pid_t pid);

}  // namespace tulm

#endif  // TULM_BASE_PROCINFO_H_
