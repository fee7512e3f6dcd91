#pragma once
// The entry of lumaren-config: one command per process, one JSON document out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cli/dispatch.h"

namespace config_main {

inline constexpr size_t kMaxRequestBytes = 4 * 1024 * 1024 - 1;
inline constexpr size_t kMaxResponseBytes = 16 * 1024 * 1024;

// The value after the first argument equal to `name`, looking at every argument but
// the last (so a name given last counts as absent). Values are taken as they stand.
std::optional<std::string_view> option(const std::vector<std::string_view>& args, std::string_view name);

std::optional<operations::Command> parseCommand(std::string_view word);

// Parses the command line and runs the command into `response`. `err_fd` receives the
// "reload=" line when it is asked for. When the command fails, `failure_detail` (when
// given) receives what the operation noted beside that error, if anything.
lm::Status run(const std::vector<std::string_view>& args, std::string& response, int err_fd,
               std::string* failure_detail = nullptr);

// Runs `run`, turns its error into the failure document, enforces the response limit
// and writes the response and "\n" to `out_fd`. Returns the exit status.
int main(const std::vector<std::string_view>& args, int out_fd, int err_fd);

}  // namespace config_main
