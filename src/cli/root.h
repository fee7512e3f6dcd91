#pragma once
// The frame around every command but "operation-status": the current operation, the
// writer lock, settling an interrupted commit, the deadline check and the reload.
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/dispatch.h"
#include "runtime/control.h"

namespace root {

lm::Status execute(operations::Command command, toolkit_sync::Shell shell, std::string_view request,
                   control::Control& ctl, std::string& out);

}  // namespace root
