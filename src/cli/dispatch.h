#pragma once
// Runs one command once the execution frame holds the writer lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/toolkit_sync.h"
#include "store/protocol.h"

namespace operations {

enum class Command : uint8_t { version = 0, snapshot = 1, validate = 2, apply = 3, raw = 4, preview_features = 5 };

std::optional<Command> commandFromWord(std::string_view word);

void writeVersion(std::string& out);

// `request` is what the front end prepared: the change request for validate and apply,
// the token for preview-features, the "--file" value for the others.
lm::Status execute(Command command, toolkit_sync::Shell shell, std::string_view request, std::string& out);

}  // namespace operations
