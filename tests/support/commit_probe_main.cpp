// Runs one transaction step in a process of its own, so that tests can crash it at
// any system call (strace fault injection) and inspect what a real crash leaves.
//
//   commit_probe commit PLAN   commits the journal in the file PLAN;
//                              prints "ok durable=D" or "error NAME durable=D"
//   commit_probe recover       settles a leftover journal;
//                              prints "none", "rolled_back", "committed" or "error NAME"
//
// Both take the writer lock of the state directory the environment names. Exit status
// 0 on success, 1 when the step failed, 2 for a bad command line.
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/fd.h"
#include "store/config_transaction.h"

namespace {

int report(const std::string& line, int status) {
  std::string out = line + "\n";
  (void)lm::writeAll(STDOUT_FILENO, out);
  return status;
}

std::string failure(lm::Error e) { return "error " + std::string(lm::errorName(e)); }

int runCommit(const std::string& plan_path) {
  auto plan = lm::readFile(plan_path, ConfigTransaction::kJournalLimit);
  if (!plan) return report(failure(plan.error()) + " durable=0", 1);
  auto journal = ConfigTransaction::decodeJournal(*plan);
  if (!journal) return report(failure(journal.error()) + " durable=0", 1);
  auto lock = ConfigTransaction::Lock::acquire();
  if (!lock) return report(failure(lock.error()) + " durable=0", 1);
  bool durable = false;
  lm::Status done = ConfigTransaction::commit(*journal, durable);
  std::string flag = durable ? " durable=1" : " durable=0";
  if (!done) return report(failure(done.error()) + flag, 1);
  return report("ok" + flag, 0);
}

int runRecover() {
  auto lock = ConfigTransaction::Lock::acquire();
  if (!lock) return report(failure(lock.error()), 1);
  auto outcome = ConfigTransaction::recover();
  if (!outcome) return report(failure(outcome.error()), 1);
  switch (*outcome) {
    case ConfigTransaction::Recovery::none: return report("none", 0);
    case ConfigTransaction::Recovery::rolled_back: return report("rolled_back", 0);
    case ConfigTransaction::Recovery::committed: return report("committed", 0);
  }
  return report("error Unexpected", 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "commit" && argc == 3) return runCommit(argv[2]);
  if (command == "recover" && argc == 2) return runRecover();
  return report("usage: commit_probe commit PLAN | commit_probe recover", 2);
}
