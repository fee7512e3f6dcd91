#pragma once
// Display declarations as addressable tables of the wm and outputs files: their kinds,
// their generation-scoped identities and the listing the snapshot publishes.
//
// An identity names one table of one file as it stood in one generation of the whole
// configuration, so a request prepared against older text can never address the wrong
// table. The identity of table 0 is the file's source identity.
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

}  // namespace display_mutations

namespace operations {

// Every display table ("output", "display" and "display.*") of the wm and then the
// outputs file, with its identity, kind, profile, place and raw entries. Errors: those
// of the identities.
lm::Status writeDisplayDeclarations(lm::json::Writer& w, const ConfigDocument::ConfigFiles& files);
// The same with the generation already known.
lm::Status writeDisplayDeclarations(lm::json::Writer& w, const ConfigDocument::ConfigFiles& files,
                                    std::string_view generation);

}  // namespace operations
