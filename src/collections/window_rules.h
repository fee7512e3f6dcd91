#pragma once
// Window rules: the repeated "[[window]]" tables of the rules file. The editor turns
// a request's "window_rule_changes" into edits of the rules document in memory, the
// whole-document check judges every candidate, and the listing publishes the rules
// with the ids the changes use.
//
// A rule id is "rule:" and the rule's table number (the root table is 0, every header
// counts), valid only for the text it was read from.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "store/config_document.h"

namespace operations {

// The table number of a rule id: InvalidWindowRuleId unless "rule:" and an unsigned
// decimal number; UnknownWindowRule unless that table is a "[[window]]" table.
lm::Result<size_t> ruleTableFromId(const ConfigDocument::Document& document, std::string_view id);

// The stored form of a request value for a rule key, by the key's class: "true" or
// "false", a decimal integer, the shortest decimal, or a JSON string literal of at
// most 1024 bytes ("float", "floating" and "stack" become "stacking" for "layout").
// InvalidWindowRuleValue.
lm::Result<std::string> encodeRuleValue(std::string_view key, const lm::json::Value& value);

// Applies the changes (a non-empty list): a lone move, or updates, then deletes (from
// the highest table down), then adds; then checks the whole document. Errors:
// InvalidWindowRuleChange, ConflictingRuleOperations, InvalidWindowRuleId,
// UnknownWindowRule, InvalidWindowRuleMove, InvalidWindowRuleValues,
// InvalidWindowRuleKey, InvalidWindowRuleOperation, InvalidWindowRuleValue and those of
// validateWindowRules. A failure may leave the document partly edited. The entries of
// the rules deleted and the keys unset are noted in `named`.
lm::Status applyWindowRuleChanges(ConfigDocument::Document& rules, const lm::json::Value& changes,
                                  ConfigDocument::NamedRemovals* named = nullptr);

// Every rule table in file order: its scope rules, every known key's value, and at
// least one matcher (WindowRuleMissingMatcher). The first failure is returned.
lm::Status validateWindowRules(const ConfigDocument::Document& rules);

// The "window_rules" listing: one object per rule with its id, position, typed values
// (each key once, with its last assignment's value) and diagnostics (one per entry).
// A value its key refuses, a tag that does not decode included, is shown as a text and
// gets the diagnostic "invalid_value". `checked` says the
// document has passed validateWindowRules: no known key's value is then invalid, and
// none is checked again.
lm::Status writeWindowRules(lm::json::Writer& w, const ConfigDocument::Document& rules, bool checked = false);

// One stored value as the listing types it.
lm::Status writeRuleJsonValue(lm::json::Writer& w, std::string_view key, std::string_view raw);

}  // namespace operations
