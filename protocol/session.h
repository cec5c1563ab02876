// The session state and the step context, for code that needs both.
#pragma once

#include "protocol/session_state.h"
#include "protocol/step_context.h"
