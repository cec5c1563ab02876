// The one procedure runner: the shape that every update procedure of every link shares.
#pragma once

#include <string>

#include "engine/link_session.h"
#include "engine/procedure.h"

namespace zq {

class Session;

// The worker body of every procedure: opens the row's link, loads the image with the row's
// reader, refuses an automatic pass whose file holds no data for the model or data in its
// protected sectors (before anything is sent to the device), then serves the command mask with
// the row's steps until the session ends.
void runProcedure(Session& session, const Procedure& row, LinkSession& link);

// The automatic pass's checks of the image loaded into ctx.state.image: the text of the
// refusal, or empty.
std::string automaticPassRefusal(const Procedure& row, const LinkSession& link, const StepContext& ctx);

}  // namespace zq
