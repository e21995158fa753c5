// The Agent Client Protocol records as the host speaks them with its agents
// and republishes them, their builders and the readers of stored events.
#ifndef TULM_INTERNAL_ACP_ACP_H_
#define TULM_INTERNAL_ACP_ACP_H_

#include "internal/acp/codec.h"
#include "internal/acp/config_option.h"
#include "internal/acp/content.h"
#include "internal/acp/params.h"
#include "internal/acp/permission.h"
#include "internal/acp/plan.h"
#include "internal/acp/readers.h"
#include "internal/acp/session.h"
#include "internal/acp/session_event.h"
#include "internal/acp/state.h"
#include "internal/acp/terminal.h"
#include "internal/acp/toolcall.h"
#include "internal/acp/update.h"
#include "internal/acp/usage.h"

#endif  // TULM_INTERNAL_ACP_ACP_H_
