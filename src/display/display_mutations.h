#pragma once
// Display declarations as addressable tables of the wm and outputs files: their kinds,
// their generation-scoped identities and the listing the snapshot publishes.
//
// An identity names one table of one file as it stood in one generation of the whole
// configuration, so a request prepared against older text can never address the wrong
// table. The identity of table 0 is the file's source identity.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/sha256.h"
#include "store/config_document.h"
#include "store/config_files.h"
#include "store/file_id.h"

namespace display_mutations {

enum class Kind : uint8_t { other, policy, output, profile, member };
std::string_view name(Kind kind);  // "other", "policy", "output", "profile", "member"
// A plain "display" table is the policy; repeated "output", "display.profile" and
// "display.profile.output" tables are outputs, profiles and members; anything else
// (the root table included) is other.
Kind kindOf(std::string_view table_name, bool repeated);
inline Kind kindOf(const ConfigDocument::Document::Table& table) { return kindOf(table.name, table.repeated); }
inline bool isDisplayKind(Kind kind) { return kind != Kind::other; }

inline constexpr std::string_view kIdentityPrefix = "display-v1:";
inline constexpr size_t kIdentityBytes = 75;

// The identities of every table of one file in one state of the file set. Everything
// but the table number is hashed once, so listing the identities of a large file is
// linear in its size.
class FileIdentities {
 public:
  // `generation` is the file set's generation text (computed once by the caller).
  // Errors: any failure of the existence test other than a missing file.
  static lm::Result<FileIdentities> make(const ConfigDocument::ConfigFiles& files, schema::FileId id,
                                         std::string_view generation);
  std::string at(uint64_t table) const;

 private:
  lm::Sha256 prefix_;
};

// "display-v1:" and the 64 hex digits of SHA-256 over seven length-prefixed parts: the
// domain "lumaren-display-declaration-v1", the generation, the file's id name, its
// resolved path, one byte telling whether it exists, its whole text, the table number.
lm::Result<std::string> identity(const ConfigDocument::ConfigFiles& files, schema::FileId id, uint64_t table);

// The members "id", "kind" and "parent_id" (null when `parent_id` is none).
void writeIdentity(lm::json::Writer& w, std::string_view id, Kind kind,
                   const std::optional<std::string>& parent_id);

// ---- Values of declarations and the canonical form ----

// Whether the key belongs to a declaration of the kind: the 5 policy keys, the 16
// output keys for outputs and members, "name" for profiles, none otherwise.
bool known(Kind kind, std::string_view key);
// "enabled", "primary", "hdr", "auto_hdr", "adaptive_sync",
// "fullscreen_only_adaptive_sync", "apply_on_start", "apply_on_reload".
bool boolean(std::string_view key);

// The value text to write after "key = " for a JSON value: booleans as true/false,
// numbers as compact JSON, a position as [x,y], texts between apostrophes (between
// double quotation marks when they hold one). Every value is proved against the display
// grammar before it is accepted, so no edit can write a declaration the compositor would
// drop. Errors: InvalidDisplayField (a key the kind does not know), InvalidDisplayValue.
lm::Result<std::string> encode(Kind kind, std::string_view key, const lm::json::Value& value);

// Whether a whole configuration text is in the canonical form the engine can cut into
// tables and join again without loss: a trivia signature, every non-blank line a
// header the document model takes or an assignment, display tables under their exact
// headers with each known key once and in canonical spelling, at most one "[display]",
// and nothing the display grammar drops. InvalidDisplaySource otherwise.
lm::Status validateSource(const ConfigDocument::Document& document);

// ---- The edit engine ----

// Which of the files a request's display declaration changes touch (only wm and outputs
// can be set).
using TouchedSet = std::array<bool, schema::kFileCount>;

// Judges the request before any file is read. None when it has no
// "display_declaration_changes". Errors: InvalidDisplayMutation, CandidateMismatch,
// ConflictingDisplayEdits, InvalidRawFiles, InvalidChange, UnknownField.
lm::Result<std::optional<TouchedSet>> preflight(const lm::json::Value& request);

// Runs the operations on the loaded files and replaces the documents of the touched
// files. On error the file set may hold replaced documents: the caller discards it.
// Errors: ExternalChange, InvalidDisplaySource, InvalidDisplayMutation,
// ConflictingDisplayEdits, InvalidDisplayId, InvalidDisplayField, InvalidDisplayValue,
// InvalidDisplayReference, the operation's deadline, and the identities' errors.
lm::Status apply(ConfigDocument::ConfigFiles& files, const lm::json::Value& request, const TouchedSet& touched);

// The snapshot's constant description of the edit contract.
void writeContract(lm::json::Writer& w);

}  // namespace display_mutations

namespace operations {

// Every display table ("output", "display" and "display.*") of the wm and then the
// outputs file, with its identity, kind, profile, place and raw entries. Errors: those
// of the identities.
lm::Status writeDisplayDeclarations(lm::json::Writer& w, const ConfigDocument::ConfigFiles& files);
// The same with the generation already known; `source_ids`, when given, receives the
// source identities (table 0) of the wm and outputs files, which cost a pass over each
// text to compute.
lm::Status writeDisplayDeclarations(lm::json::Writer& w, const ConfigDocument::ConfigFiles& files,
                                    std::string_view generation, std::array<std::string, 2>* source_ids = nullptr);

}  // namespace operations
