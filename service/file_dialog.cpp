#include "service/file_dialog.h"

#include <chrono>
#include <thread>

namespace zq {

bool askForFile(StepContext& ctx, const FileDialogRequest& request) {
  auto& st = ctx.state;
  if (request.fileName) st.dialogFileName.set(*request.fileName);
  if (request.filter) st.dialogFilter.set(*request.filter);
  st.dialogAccepted = false;
  st.dialogPending = true;
  ctx.hooks.requestFileDialog(request.kind);
  // The flag is looked at every millisecond so that the step goes on as soon as the user has
  // chosen; the poll callback keeps its 10-ms rhythm.
  using namespace std::chrono;
  auto nextPoll = steady_clock::now() + milliseconds(10);
  while (st.dialogPending.load()) {
    if (!st.workerRun.load()) return false;  // the session was ended meanwhile
    std::this_thread::sleep_for(milliseconds(1));
    if (request.onPoll && steady_clock::now() >= nextPoll) {
      request.onPoll();
      nextPoll += milliseconds(10);
    }
  }
  return st.dialogAccepted.load();
}

}  // namespace zq
