/*
 * Runs one configuration command from its argument words and writes a single newline-terminated
 * response. run resolves the command and shell, reads the request from a file, stdin or an option,
 * and calls root::execute. The output goes straight into the response or, with --result v1, into a
 * result document tied to an optional stored receipt. main turns any failure, running out of
 * memory, or an oversized response into a failure document with exit status 1.
 */
#include "cli/config_main.h"

#include <unistd.h>

#include <new>

#include "base/fd.h"
#include "cli/failures.h"
#include "cli/result_document.h"
#include "cli/root.h"
#include "runtime/control.h"
#include "store/receipts.h"

namespace config_main {

using lm::Error;

// Returns the word after the first occurrence of name; a name in last place has no value and
// counts as absent. Every word is compared, so a value equal to name also matches.
std::optional<std::string_view> option(const std::vector<std::string_view>& args, std::string_view name) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return std::nullopt;
}

std::optional<operations::Command> parseCommand(std::string_view word) { return operations::commandFromWord(word); }

namespace {

// "-" means standard input; both sources are capped at kMaxRequestBytes.
lm::Result<std::string> readRequest(std::string_view where) {
  if (where == "-") return lm::readAll(STDIN_FILENO, kMaxRequestBytes);
  return lm::readFile(std::string(where), kMaxRequestBytes);
}

// A result document or a stored status can hold a whole snapshot: moved into an empty
// response rather than copied.
void append(std::string& response, std::string& document) {
  if (response.empty()) {
    response.swap(document);
  } else {
    response += document;
  }
}

}  // namespace

lm::Status run(const std::vector<std::string_view>& args, std::string& response, int err_fd,
               std::string* failure_detail) {
  if (args.size() < 2) return Error::MissingCommand;

  if (args[1] == "operation-status") {
    auto id = option(args, "--operation-id");
    if (!id) return Error::InvalidOperationId;
    return receipts::status(*id, response);
  }

  auto command = parseCommand(args[1]);
  if (!command) return Error::UnknownCommand;

  auto shell_name = option(args, "--shell").value_or("noctalia");
  auto shell = toolkit_sync::shellFromName(shell_name);
  if (!shell) return Error::UnknownShell;

  std::string request;
  // Only validate and apply read a request body; preview_features passes its token, and the other
  // commands pass a --file path, which is empty when absent.
  switch (*command) {
    case operations::Command::validate:
    case operations::Command::apply: {
      auto where = option(args, "--request");
      if (!where) return Error::MissingRequest;
      request = LM_TRY(readRequest(*where));
      break;
    }
    case operations::Command::preview_features:
      request = std::string(option(args, "--token").value_or(""));
      break;
    default:
      request = std::string(option(args, "--file").value_or(""));
      break;
  }

  control::Control ctl;
  control::Control::init(ctl);

  // Only apply with format v1 is accepted here; an error from execute is recorded in the document,
  // and run still succeeds.
  if (auto format = option(args, "--result")) {
    if (*command != operations::Command::apply || *format != "v1") return Error::InvalidResultFormat;
    auto operation_id = option(args, "--operation-id");
    if (operation_id) {
      ctl.operation_id = std::string(*operation_id);
      auto stored = LM_TRY(receipts::begin(*operation_id, toolkit_sync::shellName(*shell), request));
      if (stored) {
        // The operation ran before: answer what is known of it, and run nothing.
        append(response, *stored);
        return {};
      }
    }
    std::string output;
    auto outcome = root::execute(*command, *shell, request, ctl, output);
    std::optional<Error> failure;
    if (!outcome.has_value()) failure = outcome.error();
    // An oversized snapshot is dropped and reported as SnapshotTooLarge; swapping with an empty
    // string releases its memory.
    if (output.size() > config_main::kMaxSnapshotBytes) {
      std::string().swap(output);
      failure = Error::SnapshotTooLarge;
    }
    // The document takes the output's place: the snapshot in it is not copied.
    ResultInPlace result(output);
    result.write(ctl, failure, true);
    if (operation_id) {
      auto stored = receipts::finish(*operation_id, output);
      if (!stored.has_value()) {
        // The caller must learn that no receipt will answer for this operation later.
        result.write(ctl, failure ? failure : stored.error(), false);
      }
    }
    append(response, output);
  } else {
    // An operation id is accepted only with --result v1.
    if (option(args, "--operation-id")) return Error::InvalidResultFormat;
    auto outcome = root::execute(*command, *shell, request, ctl, response);
    if (!outcome.has_value()) {
      if (failure_detail != nullptr) *failure_detail = control::failureDetail(ctl, outcome.error());
      return outcome.error();
    }
  }

  // A failed write of the reload line is ignored, so it cannot change the command's outcome.
  if (option(args, "--report-reload")) {
    std::string line = "reload=";
    line += control::reloadStatusName(ctl.reload);
    line += '\n';
    (void)lm::writeAll(err_fd, line);
  }
  return {};
}

// On failure, any partial response is discarded and replaced by a failure document carrying the
// detail run filled in.
int main(const std::vector<std::string_view>& args, int out_fd, int err_fd) {
  std::string response;
  std::string detail;
  int status = 0;
  lm::Status outcome;
  try {
    outcome = run(args, response, err_fd, &detail);
  } catch (const std::bad_alloc&) {
    outcome = Error::OutOfMemory;
  }
  if (!outcome.has_value()) {
    response.clear();
    operations::writeFailure(response, outcome.error(), detail);
    status = 1;
  }
  // Checked after failure handling, so the cap also covers failure documents.
  if (response.size() > kMaxResponseBytes) {
    response.clear();
    operations::writeFailure(response, Error::ResponseTooLarge);
    status = 1;
  }
  response += '\n';
  auto written = lm::writeAll(out_fd, response);
  // If the response cannot be written, the error name goes to err_fd and the status is 1 whatever
  // the command's result.
  if (!written.has_value()) {
    std::string line = "error: ";
    line += lm::errorName(written.error());
    line += '\n';
    (void)lm::writeAll(err_fd, line);
    return 1;
  }
  return status;
}

}  // namespace config_main
