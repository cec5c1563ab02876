// The worker's side of the file-dialog handshake with the front-end.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "protocol/session.h"

namespace zq {

inline constexpr int kSaveDialog = 1;
inline constexpr int kOpenDialog = 2;

struct FileDialogRequest {
  int kind = kSaveDialog;
  std::optional<std::string> fileName;  // save dialog: the proposed name
  std::optional<std::string> filter;    // save dialog: the filter
  // Called every 10 ms while the user chooses (the UDP readout keeps its link alive here).
  std::function<void()> onPoll;
};

// Sets dialogPending, clears dialogAccepted, posts the request and waits until the front-end
// clears dialogPending (or the session ends). True when the user accepted a file, whose path is
// then in dialogFile.
bool askForFile(StepContext& ctx, const FileDialogRequest& request);

}  // namespace zq
