/*
 * Implements display table kinds, identities and the listing. FileIdentities::make hashes every
 * part except the table number once into a prefix, and at() copies that prefix and adds only the
 * table number. Listing n tables therefore costs one pass over the text plus n short hashes.
 * writeDisplayDeclarations walks the wm and then the outputs tables, skips tables whose names are
 * not display tables, and remembers the latest profile so its members can name it as their parent.
 */
#include "display/display_mutations.h"

#include <array>

#include "store/generation.h"

namespace display_mutations {

using ConfigDocument::ConfigFiles;
using schema::FileId;

namespace {

// Indexed by the Kind value in name, so the order must match the enum's order.
constexpr std::string_view kKindNames[] = {"other", "policy", "output", "profile", "member"};
constexpr std::string_view kIdentityDomain = "lumaren-display-declaration-v1";

}  // namespace

std::string_view name(Kind kind) { return kKindNames[static_cast<size_t>(kind)]; }

// Example: a plain [display] is policy, while a repeated [[display]] and a plain [output] are both
// other.
Kind kindOf(std::string_view table_name, bool repeated) {
  if (!repeated) return table_name == "display" ? Kind::policy : Kind::other;
  if (table_name == "output") return Kind::output;
  if (table_name == "display.profile") return Kind::profile;
  if (table_name == "display.profile.output") return Kind::member;
  return Kind::other;
}

lm::Result<FileIdentities> FileIdentities::make(const ConfigFiles& files, FileId id, std::string_view generation) {
  const auto& file = files[id];
  // A missing file reads as false here; only other failures of the existence test return an error.
  const bool present = LM_TRY(ConfigDocument::fileExists(file.path));
  FileIdentities out;
  ConfigDocument::hashPart(out.prefix_, kIdentityDomain);
  ConfigDocument::hashPart(out.prefix_, generation);
  ConfigDocument::hashPart(out.prefix_, schema::name(id));
  ConfigDocument::hashPart(out.prefix_, file.path);
  // One byte for presence, so a missing file and an existing empty file get different identities.
  const char flag = present ? 1 : 0;
  ConfigDocument::hashPart(out.prefix_, std::string_view(&flag, 1));
  ConfigDocument::hashPart(out.prefix_, file.document.source());
  return out;
}

std::string FileIdentities::at(uint64_t table) const {
  std::array<char, 8> number;
  // The table number is hashed as 8 big-endian bytes; table 1 is seven zero bytes then 1.
  for (int i = 0; i < 8; ++i) number[i] = static_cast<char>(table >> (56 - 8 * i));
  // Hashes a copy, so prefix_ stays unchanged and at() can be called for any number of tables.
  lm::Sha256 hash = prefix_;
  ConfigDocument::hashPart(hash, std::string_view(number.data(), number.size()));
  auto digest = hash.finish();
  std::string out(kIdentityPrefix);
  // 11 prefix characters plus 64 hex digits fill the 75 bytes, and the hex is written in place
  // after the prefix.
  out.resize(kIdentityBytes);
  lm::writeHex(digest.data(), digest.size(), out.data() + kIdentityPrefix.size());
  return out;
}

lm::Result<std::string> identity(const ConfigFiles& files, FileId id, uint64_t table) {
  // Computes the generation of the whole file set on every call, so listings use make and at()
  // directly instead of this.
  auto ids = LM_TRY(FileIdentities::make(files, id, ConfigDocument::generation(files)));
  return ids.at(table);
}

void writeIdentity(lm::json::Writer& w, std::string_view id, Kind kind, const std::optional<std::string>& parent_id) {
  w.key("id").string(id);
  w.key("kind").string(name(kind));
  w.key("parent_id");
  if (parent_id) {
    w.string(*parent_id);
  } else {
    w.null();
  }
}

}  // namespace display_mutations

namespace operations {

using display_mutations::Kind;

namespace {

bool listed(std::string_view table_name) {
  return table_name == "output" || table_name == "display" || table_name.starts_with("display.");
}

}  // namespace

lm::Status writeDisplayDeclarations(lm::json::Writer& w, const ConfigDocument::ConfigFiles& files,
                                    std::string_view generation, std::array<std::string, 2>* source_ids) {
  w.beginArray();
  size_t source = 0;
  for (schema::FileId id : {schema::FileId::wm, schema::FileId::outputs}) {
    const auto& file = files[id];
    const auto& document = file.document;
    const auto ids = LM_TRY(display_mutations::FileIdentities::make(files, id, generation));
    // The source identities are filled in file order, wm first, as the identity of table 0.
    if (source_ids != nullptr) (*source_ids)[source++] = ids.at(0);
    std::optional<std::string> profile;  // identity of the profile members may belong to
    for (size_t t = 0; t < document.tableCount(); ++t) {
      const auto table = document.tableView(t);
      const Kind kind = display_mutations::kindOf(table.name, table.repeated);
      // Any table other than a member ends the current profile, even one that is not listed, such
      // as [general] between a profile and its member.
      if (kind != Kind::member) profile.reset();
      if (!listed(table.name)) continue;
      // The identity uses the document's table index, the same number written as "declaration".
      std::string table_id = ids.at(table.index);
      w.beginObject();
      display_mutations::writeIdentity(w, table_id, kind, kind == Kind::member ? profile : std::nullopt);
      w.key("source").string(schema::name(id));
      w.key("path").string(file.path);
      w.key("declaration").integer(static_cast<int64_t>(table.index));
      w.key("section").string(table.name);
      w.key("repeated").boolean(table.repeated);
      w.key("entries").beginArray();
      const auto [first, end] = document.tableEntries(t);
      for (size_t i = first; i < end; ++i) {
        const auto entry = document.entryView(i);
        w.beginObject();
        w.key("key").string(entry.key);
        // The raw value text is written as the document holds it, without unquoting.
        w.key("raw").string(entry.value);
        w.endObject();
      }
      w.endArray();
      w.endObject();
      // Set after writing the profile itself, so the following members, and not the profile, get
      // it as their parent.
      if (kind == Kind::profile) profile = std::move(table_id);
    }
  }
  w.endArray();
  return {};
}

lm::Status writeDisplayDeclarations(lm::json::Writer& w, const ConfigDocument::ConfigFiles& files) {
  // The generation is computed once here for all tables of both files.
  return writeDisplayDeclarations(w, files, ConfigDocument::generation(files));
}

}  // namespace operations
