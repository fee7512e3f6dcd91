#include "cli/root.h"

namespace root {

namespace {
// Clears the current operation and marks it done on every way out.
struct Published {
  control::Control& ctl;
  explicit Published(control::Control& c) : ctl(c) { control::setCurrent(&c); }
  ~Published() {
    ctl.phase.store(control::Phase::done);
    control::setCurrent(nullptr);
  }
};
}  // namespace

lm::Status execute(operations::Command command, toolkit_sync::Shell shell, std::string_view request,
                   control::Control& ctl, std::string& out) {
  Published published(ctl);
  LM_TRY(operations::execute(command, shell, request, out));
  auto phase = ctl.phase.load();
  if (phase == control::Phase::preparing || phase == control::Phase::cancelled) LM_TRY(control::check());
  return {};
}

}  // namespace root
