/*
 * Wraps argv, program name included, as string views and hands them with stdout and stderr to
 * config_main::main.
 */
#include <unistd.h>

#include <string_view>
#include <vector>

#include "cli/config_main.h"
#include "cli/startup.h"

int main(int argc, char** argv) {
  startup::prepareProcess();
  std::vector<std::string_view> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return config_main::main(args, STDOUT_FILENO, STDERR_FILENO);
}
