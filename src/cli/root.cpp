#include "cli/root.h"

#include "runtime/reload.h"
#include "store/config_transaction.h"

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
  ConfigTransaction::Lock lock;
  if (command != operations::Command::version) {
    lock = LM_TRY(ConfigTransaction::Lock::acquire());
    if (command == operations::Command::validate) {
      // A check must never be made against files a half-finished commit left behind,
      // and validating must not settle that commit either: the journal stays as it is.
      if (LM_TRY(ConfigTransaction::pending())) return lm::Error::RecoveryRequired;
    } else {
      (void)LM_TRY(ConfigTransaction::recover());
    }
  }

  auto outcome = operations::execute(command, shell, request, out);
  if (!outcome.has_value() && !ctl.saved) return outcome.error();
  lock.release();

  // An operation that committed nothing is held to its deadline even though its
  // document is complete; one that saved its files is past the point of failing.
  auto phase = ctl.phase.load();
  if (phase == control::Phase::preparing || phase == control::Phase::cancelled) LM_TRY(control::check());

  if (command != operations::Command::apply) return outcome;
  if (ctl.preview_token && ctl.display != control::DisplayOutcome::kept) return outcome;
  if (ctl.phase.load() == control::Phase::preparing) LM_TRY(control::beginCommit());
  ctl.phase.store(control::Phase::synchronizing);
  ctl.reload = control::ReloadStatus::applied;
  // A failed reload never fails the command: the files are written either way, and
  // the status tells the settings application whether the compositor took them.
  auto reloaded = ctl.operation_id ? reload::requestRecorded(ctl) : reload::request();
  if (!reloaded.has_value()) ctl.reload = control::ReloadStatus::failed;
  return outcome;
}

}  // namespace root
