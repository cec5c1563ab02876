// The read-backs of an automatic pass: the comparison of the device with the file before
// anything is written (--if-changed, --compare) and the backup of the device's image into a
// file before the first erase (backup, --backup). The runner asks which of the row's steps
// still run once they are done.
#pragma once

#include <string_view>

#include "engine/link_session.h"
#include "engine/procedure.h"

namespace zq {

class Session;

struct PassFilter {
  bool connectDone = false;    // the connect steps have run already
  bool writesSkipped = false;  // only the run steps are left
  bool stop = false;           // nothing more runs
  bool runs(const Step& step) const {
    if (stop) return false;
    if (connectDone && step.bit == mask::kConnect) return false;
    return !writesSkipped || step.bit == mask::kRun;
  }
};

// Runs one step with its begin and end reported to the front-end and its sectors counted; the
// failure the step kept (StepContext::ending) is reported and the session finished here
// (concludeStep), the one place that does it for the steps.
bool runTrackedStep(Session& session, const Procedure& row, LinkSession& link, StepContext& ctx,
                    const Step& step, std::string_view name);

// At the start of an automatic pass in a read-back mode: connects, then compares or backs up.
// What of the row's steps is left to run.
PassFilter readBackBeforeWrite(Session& session, const Procedure& row, LinkSession& link, StepContext& ctx);

}  // namespace zq
