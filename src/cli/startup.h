#pragma once
// Process start-up of lumaren-config, before the command line is looked at.
namespace startup {

// Makes descriptors 0-2 exist, raises the stack limit, installs the signal handlers.
void prepareProcess();

}  // namespace startup
