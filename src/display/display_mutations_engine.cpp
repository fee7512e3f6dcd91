// The display declaration edit engine: whole tables of the wm and outputs files added,
// updated, moved and deleted, every untouched table kept byte for byte.
#include <memory>
#include <vector>

#include "base/sha256.h"
#include "display/display_mutations.h"
#include "display/display_mutations_internal.h"
#include "display/output_config.h"
#include "runtime/control.h"
#include "store/generation.h"
#include "store/schema.h"

namespace display_mutations {

namespace {

namespace oc = wm::output::config;
using ConfigDocument::ConfigFiles;
using ConfigDocument::Document;
using lm::Error;
using lm::json::Type;
using lm::json::Value;
using schema::FileId;

constexpr size_t kMaxOperations = 256;
constexpr size_t kMaxRefBytes = 64;
// Long operation lists look at the operation's deadline this often.
constexpr size_t kCheckEvery = 16;

constexpr std::string_view kRequestMembers[] = {
    "protocol",           "expected_generation",      "protected_apply",
    "display_declaration_changes", "candidate_digest", "preview_token",
    "expected_display_revision", "expected_session",  "backup_dir",
    "create_user_override", "raw_files",              "changes",
    "custom_keybind_changes", "window_rule_changes",  "snap_layouts",
    "snap_zone_changes",  "default_snap_layout",      "normalize_stacking",
    "sync_cursor",        "sync_typography",          "monitor_changes",
    "collection_preconditions", "collection_preconditions_v2", "collection_apply_version"};

size_t at(FileId id) { return static_cast<size_t>(id); }

// ---- Small readers of the request; every refusal is InvalidDisplayMutation ----

lm::Result<const Value*> get(const Value& object, std::string_view name) {
  const Value* v = object.find(name);
  if (v == nullptr) return Error::InvalidDisplayMutation;
  return v;
}

lm::Result<std::string_view> text(const Value& value) {
  if (value.type != Type::String) return Error::InvalidDisplayMutation;
  return std::string_view(value.text);
}

lm::Result<FileId> source(const Value& value) {
  if (value.type == Type::String) {
    if (value.text == "wm") return FileId::wm;
    if (value.text == "outputs") return FileId::outputs;
  }
  return Error::InvalidDisplayMutation;
}

lm::Status keys(const Value& object, std::initializer_list<std::string_view> allowed) {
  if (!object.isObject()) return Error::InvalidDisplayMutation;
  for (const auto& member : object.members) {
    bool ok = false;
    for (auto name : allowed) ok = ok || name == member.name;
    if (!ok) return Error::InvalidDisplayMutation;
  }
  return {};
}

bool validRef(std::string_view ref) {
  if (ref.empty() || ref.size() > kMaxRefBytes) return false;
  for (char c : ref) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// ---- The working set ----

struct Node {
  std::string id;  // empty for an added declaration
  std::optional<std::string> local_ref;
  Node* parent = nullptr;
  // The table's own text: its leading comments, header line and lines, up to the
  // comments that introduce the next table. A declaration of an output holds the tables
  // directly after it that extend its item too. The lines that open the next table
  // follow it here, not to be edited nor written with it: a key added goes above the
  // blank lines and comments that end the table, and one removed leaves the text parted
  // as it was.
  Document doc;
  size_t next_lines = 0;  // the bytes at the end of doc that open the next table
  std::string_view text() const {
    std::string_view all = doc.source();
    all.remove_suffix(next_lines);
    return all;
  }
  // Its own tables, the root table of doc counted.
  size_t tableCount() const { return doc.tableCount() - (next_lines > 0 ? 1 : 0); }
  // Where the text stood in its file, as the layout of the new text needs it (its
  // views are into the file's text, which stays until the new one replaces it); first
  // is kNewBlock for an added declaration.
  ConfigDocument::Block origin;
  bool added() const { return origin.first == ConfigDocument::kNewBlock; }
  // A table that extends an output's item but stands apart from it, further down: it
  // stays where it is while its owner does, goes with it, and comes to stand after it
  // when the owner moves.
  Node* owner = nullptr;
  std::vector<Node*> apart;
  bool moved = false;
  FileId source = FileId::wm;
  Kind kind = Kind::other;
  bool used = false;
  bool deleted = false;
};

struct Batch {
  std::vector<Node*> nodes;                 // the output, in order
  std::vector<std::unique_ptr<Node>> all;   // every node created, in creation order
  std::unique_ptr<oc::Snapshot> scratch = std::make_unique<oc::Snapshot>();

  Node* create(Node node) {
    all.push_back(std::make_unique<Node>(std::move(node)));
    return all.back().get();
  }

  size_t index(const Node* node) const {
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i] == node) return i;
    }
    return nodes.size();
  }

  // The index after the node's block: a profile is followed by its members.
  size_t end(const Node* node) const {
    size_t i = index(node);
    if (i == nodes.size()) return i;
    ++i;
    if (node->kind == Kind::profile) {
      while (i < nodes.size() && nodes[i]->parent == node) ++i;
    }
    return i;
  }

  lm::Result<Node*> resolve(const Value& address, FileId file) {
    std::string_view a = LM_TRY(text(address));
    const bool local = a.starts_with("new:");
    if (!local && !(a.size() == kIdentityBytes && a.starts_with(kIdentityPrefix))) return Error::InvalidDisplayId;
    Node* found = nullptr;
    for (const auto& node : all) {
      if ((local && node->local_ref == a) || (!local && node->id == a)) {
        found = node.get();
        break;
      }
    }
    if (found == nullptr || found->source != file || !isDisplayKind(found->kind)) return Error::InvalidDisplayId;
    if (found->deleted) return Error::ConflictingDisplayEdits;
    return found;
  }

  lm::Result<Node*> parent(const Value& value, FileId file) {
    if (value.isNull()) return static_cast<Node*>(nullptr);
    Node* node = LM_TRY(resolve(value, file));
    if (node->kind != Kind::profile) return Error::InvalidDisplayId;
    return node;
  }

  lm::Status relocate(Node* node, Node* new_parent, Node* before) {
    if (node->kind != Kind::output && node->kind != Kind::member && node->kind != Kind::profile) {
      return Error::InvalidDisplayMutation;
    }
    if (node->kind == Kind::profile && new_parent != nullptr) return Error::InvalidDisplayMutation;
    if (before != nullptr) {
      const bool want_profile = node->kind == Kind::profile;
      const bool is_profile = before->kind == Kind::profile;
      const bool is_output = before->kind == Kind::output || before->kind == Kind::member;
      if (before == node || before->source != node->source || before->parent != new_parent ||
          (want_profile ? !is_profile : !is_output)) {
        return Error::InvalidDisplayMutation;
      }
    }
    const size_t first = index(node);
    std::vector<Node*> block;
    if (first < nodes.size()) {
      const size_t last = end(node);
      block.assign(nodes.begin() + first, nodes.begin() + last);
      nodes.erase(nodes.begin() + first, nodes.begin() + last);
    } else {
      block.push_back(node);
    }
    for (Node* moving : block) moving->moved = true;
    if (node->kind != Kind::profile) {
      const Kind kind = new_parent != nullptr ? Kind::member : Kind::output;
      // Tables extending the output's item would have to be renamed with it, and the
      // display grammar has no place for them under a profile: such a move is refused
      // rather than leaving them to a declaration they do not belong to.
      if (kind != node->kind && (node->tableCount() > 2 || !node->apart.empty())) {
        return Error::InvalidDisplayMutation;
      }
      if (kind != node->kind) LM_TRY(rewriteHeader(*node, kind));
      node->kind = kind;
      node->parent = new_parent;
    }
    size_t at = nodes.size();
    if (before != nullptr) {
      at = index(before);
    } else if (new_parent != nullptr) {
      at = end(new_parent);
    }
    nodes.insert(nodes.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
    return {};
  }

  // The header line up to its comment (kept after one space), or the whole line but
  // its carriage return; the comment lines above it stay.
  static lm::Status rewriteHeader(Node& node, Kind kind) {
    const std::string_view header = kind == Kind::member ? "[[display.profile.output]]" : "[[output]]";
    const std::string_view t = node.doc.source();
    const size_t start = node.doc.tableBounds(1)->start;
    const size_t line_end = std::min(t.find('\n', start), t.size());
    const std::string_view line = t.substr(start, line_end - start);
    const size_t comment = ConfigDocument::lineMarks(line).comment;
    std::string replacement(header);
    size_t cut = comment;
    if (comment < line.size()) {
      replacement += ' ';
    } else if (line.ends_with('\r')) {
      --cut;
    }
    return node.doc.replace(start, start + cut, replacement);
  }

  void remove(Node* node) {
    node->deleted = true;
    size_t i = index(node);
    if (i < nodes.size()) nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // "set" then "unset" on the node's one table.
  lm::Status patch(Node& node, const Value* set, const Value* unset) {
    if (set != nullptr) {
      if (!set->isObject()) return Error::InvalidDisplayMutation;
      for (const auto& member : set->members) {
        std::string raw = LM_TRY(encodeWith(*scratch, node.kind, member.name, member.value));
        auto [first, last] = node.doc.tableEntries(1);
        std::optional<size_t> existing;
        for (size_t i = first; i < last && !existing; ++i) {
          if (node.doc.entryView(i).key == member.name) existing = i;
        }
        if (existing) {
          LM_TRY(node.doc.setEntryRaw(*existing, raw));
        } else {
          LM_TRY(node.doc.addToTable(1, member.name, raw));
        }
      }
    }
    if (unset != nullptr) {
      if (!unset->isArray()) return Error::InvalidDisplayMutation;
      for (size_t i = 0; i < unset->items.size(); ++i) {
        const Value& item = unset->items[i];
        if (item.type != Type::String) return Error::InvalidDisplayMutation;
        if (!known(node.kind, item.text)) return Error::InvalidDisplayField;
        if (set != nullptr && set->find(item.text) != nullptr) return Error::ConflictingDisplayEdits;
        for (size_t j = 0; j < i; ++j) {
          if (unset->items[j].text == item.text) return Error::ConflictingDisplayEdits;
        }
        node.doc.deleteTableEntries(1, item.text);
      }
    }
    return {};
  }
};

std::string_view headerOf(Kind kind) {
  switch (kind) {
    case Kind::policy: return "[display]";
    case Kind::profile: return "[[display.profile]]";
    case Kind::member: return "[[display.profile.output]]";
    default: return "[[output]]";
  }
}

lm::Status addOperation(Batch& batch, const Value& op, FileId file) {
  LM_TRY(keys(op, {"op", "source", "kind", "ref", "parent", "before", "set"}));
  std::string_view kind_name = LM_TRY(text(*LM_TRY(get(op, "kind"))));
  const Value* set = LM_TRY(get(op, "set"));
  const Value* parent_value = op.find("parent");
  const Value* before_value = op.find("before");
  Kind kind;
  if (kind_name == "output") {
    kind = Kind::output;
    if (parent_value == nullptr) return Error::InvalidDisplayMutation;
  } else if (kind_name == "profile") {
    kind = Kind::profile;
    if (parent_value != nullptr) return Error::InvalidDisplayMutation;
  } else if (kind_name == "policy") {
    kind = Kind::policy;
    if (parent_value != nullptr || before_value != nullptr) return Error::InvalidDisplayMutation;
  } else {
    return Error::InvalidDisplayMutation;
  }
  Node* parent = nullptr;
  if (kind == Kind::output) {
    parent = LM_TRY(batch.parent(*parent_value, file));
    if (parent != nullptr) kind = Kind::member;
  }
  Node fresh;
  fresh.source = file;
  fresh.kind = kind;
  fresh.parent = parent;
  fresh.doc = Document(std::string(headerOf(kind)) + "\n");
  if (const Value* ref = op.find("ref")) {
    std::string_view r = LM_TRY(text(*ref));
    if (!validRef(r)) return Error::InvalidDisplayMutation;
    std::string local = "new:" + std::string(r);
    for (const auto& node : batch.all) {
      if (node->local_ref == local) return Error::ConflictingDisplayEdits;
    }
    fresh.local_ref = std::move(local);
  }
  LM_TRY(batch.patch(fresh, set, nullptr));
  Node* node = batch.create(std::move(fresh));
  batch.nodes.push_back(node);
  // The policy stays where it was appended: after the file's existing tables.
  if (kind == Kind::policy) return {};
  Node* before = before_value != nullptr ? LM_TRY(batch.resolve(*before_value, file)) : nullptr;
  return batch.relocate(node, parent, before);
}

lm::Status addressedOperation(Batch& batch, const Value& op, std::string_view name, FileId file) {
  Node* node = LM_TRY(batch.resolve(*LM_TRY(get(op, "id")), file));
  if (node->used) return Error::ConflictingDisplayEdits;
  if (name == "update") {
    LM_TRY(keys(op, {"op", "source", "id", "set", "unset"}));
    const Value* set = op.find("set");
    const Value* unset = op.find("unset");
    if (set == nullptr && unset == nullptr) return Error::InvalidDisplayMutation;
    LM_TRY(batch.patch(*node, set, unset));
  } else if (name == "move") {
    LM_TRY(keys(op, {"op", "source", "id", "parent", "before"}));
    const Value* parent_value = op.find("parent");
    Node* parent = nullptr;
    if (node->kind == Kind::output || node->kind == Kind::member) {
      if (parent_value == nullptr) return Error::InvalidDisplayMutation;
      parent = LM_TRY(batch.parent(*parent_value, file));
    } else if (node->kind == Kind::profile && parent_value != nullptr) {
      return Error::InvalidDisplayMutation;
    }
    const Value* before_value = op.find("before");
    Node* before = before_value != nullptr ? LM_TRY(batch.resolve(*before_value, file)) : nullptr;
    LM_TRY(batch.relocate(node, parent, before));
  } else if (name == "delete") {
    LM_TRY(keys(op, {"op", "source", "id", "members", "parent"}));
    const Value* members = op.find("members");
    const Value* parent_value = op.find("parent");
    if (node->kind == Kind::profile) {
      if (members == nullptr) return Error::InvalidDisplayMutation;
      std::string_view how = LM_TRY(text(*members));
      std::vector<Node*> block;
      for (size_t i = batch.index(node) + 1; i < batch.end(node); ++i) block.push_back(batch.nodes[i]);
      if (how == "move") {
        if (parent_value == nullptr) return Error::InvalidDisplayMutation;
        Node* parent = LM_TRY(batch.parent(*parent_value, file));
        // Members placed after the profile that is about to go would silently join
        // whichever profile precedes it.
        if (parent == node) return Error::InvalidDisplayMutation;
        for (Node* member : block) {
          if (member->used) return Error::ConflictingDisplayEdits;
          LM_TRY(batch.relocate(member, parent, nullptr));
          member->used = true;
        }
      } else if (how == "delete") {
        if (parent_value != nullptr) return Error::InvalidDisplayMutation;
        for (Node* member : block) batch.remove(member);
      } else {
        return Error::InvalidDisplayMutation;
      }
    } else if (members != nullptr || parent_value != nullptr) {
      return Error::InvalidDisplayMutation;
    }
    batch.remove(node);
  } else {
    return Error::InvalidDisplayMutation;
  }
  node->used = true;
  return {};
}

}  // namespace

lm::Result<std::optional<TouchedSet>> preflight(const Value& request) {
  const Value* changes = request.find("display_declaration_changes");
  if (changes == nullptr) return std::optional<TouchedSet>();
  for (const auto& member : request.members) {
    bool ok = false;
    for (auto name : kRequestMembers) ok = ok || name == member.name;
    if (!ok) return Error::InvalidDisplayMutation;
  }
  LM_TRY(keys(*changes, {"version", "sources", "operations"}));
  const Value* version = LM_TRY(get(*changes, "version"));
  if (version->type != Type::Integer || version->integer != 1) return Error::InvalidDisplayMutation;
  const Value* protected_apply = request.find("protected_apply");
  if (protected_apply == nullptr || protected_apply->type != Type::Bool || !protected_apply->boolean) {
    return Error::InvalidDisplayMutation;
  }
  if (const Value* digest = request.find("candidate_digest")) {
    if (digest->type != Type::String || !lm::isLowerHex(digest->text, 64)) return Error::CandidateMismatch;
  }
  for (auto name : {"create_user_override", "sync_cursor", "sync_typography", "normalize_stacking"}) {
    const Value* v = request.find(name);
    if (v != nullptr && v->type != Type::Bool) return Error::InvalidDisplayMutation;
  }
  for (auto name : {"preview_token", "expected_display_revision", "expected_session", "backup_dir"}) {
    const Value* v = request.find(name);
    if (v != nullptr && v->type != Type::String) return Error::InvalidDisplayMutation;
  }
  for (auto name : {"collection_preconditions", "collection_preconditions_v2", "collection_apply_version"}) {
    if (request.find(name) != nullptr) return Error::ConflictingDisplayEdits;
  }
  const Value* operations = LM_TRY(get(*changes, "operations"));
  if (!operations->isArray() || operations->items.empty() || operations->items.size() > kMaxOperations) {
    return Error::InvalidDisplayMutation;
  }
  TouchedSet touched{};
  for (const Value& op : operations->items) {
    if (!op.isObject()) return Error::InvalidDisplayMutation;
    touched[at(LM_TRY(source(*LM_TRY(get(op, "source")))))] = true;
  }
  const Value* sources = LM_TRY(get(*changes, "sources"));
  if (!sources->isObject()) return Error::InvalidDisplayMutation;
  size_t count = 0;
  for (FileId id : {FileId::wm, FileId::outputs}) {
    if (!touched[at(id)]) continue;
    ++count;
    const Value* quoted = sources->find(schema::name(id));
    if (quoted == nullptr || quoted->type != Type::String) return Error::InvalidDisplayMutation;
  }
  if (sources->members.size() != count) return Error::InvalidDisplayMutation;
  if (const Value* raw = request.find("raw_files")) {
    if (!raw->isObject()) return Error::InvalidRawFiles;
    for (const auto& member : raw->members) {
      auto id = schema::fromName(member.name);
      if (id && touched[at(*id)]) return Error::ConflictingDisplayEdits;
    }
  }
  if (request.find("monitor_changes") != nullptr) return Error::ConflictingDisplayEdits;
  if (touched[at(FileId::wm)] && request.find("custom_keybind_changes") != nullptr) {
    return Error::ConflictingDisplayEdits;
  }
  if (const Value* items = request.find("changes"); items != nullptr && items->isArray()) {
    for (const Value& item : items->items) {
      if (!item.isObject()) return Error::InvalidChange;
      const Value* id = item.find("id");
      const schema::Field* field = id != nullptr && id->type == Type::String ? schema::find(id->text) : nullptr;
      if (field == nullptr) return Error::UnknownField;
      if (touched[at(field->file)]) return Error::ConflictingDisplayEdits;
    }
  }
  return std::optional<TouchedSet>(touched);
}

lm::Status apply(ConfigFiles& files, const Value& request, const TouchedSet& touched) {
  const Value& changes = *request.find("display_declaration_changes");
  const Value& sources = *changes.find("sources");
  const std::string generation = ConfigDocument::generation(files);
  Batch batch;

  for (FileId id : {FileId::wm, FileId::outputs}) {
    if (!touched[at(id)]) continue;
    const auto ids = LM_TRY(FileIdentities::make(files, id, generation));
    if (ids.at(0) != sources.find(schema::name(id))->text) return Error::ExternalChange;
    const Document& doc = files[id].document;
    LM_TRY(validateSource(doc));
    Node* profile = nullptr;
    const size_t tables = doc.tableCount();
    // The item each table extending an output's item but standing apart belongs to.
    std::vector<Node*> owner_of(tables, nullptr);
    for (size_t t = 0; t < tables;) {
      const auto view = doc.tableView(t);
      Node node;
      node.id = ids.at(t);
      node.kind = kindOf(view.name, view.repeated);
      node.source = id;
      // An output's declaration holds the tables directly after it that extend its item.
      const bool output = node.kind == Kind::output || node.kind == Kind::member;
      const size_t end = output ? doc.entryEnd(t) : t + 1;
      // Each table carries the comments written directly above its header.
      const size_t own_start = doc.ownStart(t), next_end = doc.headerEnd(end);
      node.doc = Document(doc.source().substr(own_start, next_end - own_start));
      node.next_lines = next_end - doc.ownStart(end);
      node.origin = doc.block(t, end);
      node.origin.text = {};
      node.owner = owner_of[t];
      if (node.kind == Kind::member) {
        if (profile == nullptr) return Error::InvalidDisplaySource;
        node.parent = profile;
      } else if (node.owner == nullptr) {
        profile = nullptr;
      }
      Node* created = batch.create(std::move(node));
      if (created->kind == Kind::profile) profile = created;
      if (created->owner != nullptr) created->owner->apart.push_back(created);
      if (output) {
        for (size_t u : doc.itemTables(t)) {
          if (u >= end) owner_of[u] = created;
        }
      }
      batch.nodes.push_back(created);
      t = end;
    }
  }

  size_t n = 0;
  for (const Value& op : changes.find("operations")->items) {
    if (++n % kCheckEvery == 0) LM_TRY(control::check());
    std::string_view name = LM_TRY(text(*LM_TRY(get(op, "op"))));
    const FileId file = LM_TRY(source(*LM_TRY(get(op, "source"))));
    if (name == "add") {
      LM_TRY(addOperation(batch, op, file));
    } else {
      LM_TRY(addressedOperation(batch, op, name, file));
    }
  }

  for (FileId id : {FileId::wm, FileId::outputs}) {
    if (!touched[at(id)]) continue;
    // The tables in their new order, laid out as the document lays out tables that
    // move: a table standing apart from its output's item stays where it is unless
    // the item moved, and then follows it.
    std::vector<std::string> texts;
    std::vector<ConfigDocument::Block> blocks;
    const Node* placed = nullptr;
    auto place = [&](const Node* node) {
      // A new profile's new members stand directly under it, as its own lines do.
      const bool under_new = node->added() && node->parent != nullptr && node->parent->added() &&
                             placed != nullptr && placed->added() &&
                             (placed == node->parent || placed->parent == node->parent);
      placed = node;
      if (under_new) {
        std::string& text = texts.back();
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += node->text();
        return;
      }
      texts.push_back(std::string(node->text()));
      blocks.push_back(node->origin);
    };
    for (const Node* node : batch.nodes) {
      if (node->source != id) continue;
      if (node->owner != nullptr && (node->owner->deleted || node->owner->moved)) continue;
      place(node);
      if (node->moved) {
        for (const Node* part : node->apart) place(part);
      }
    }
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i].text = texts[i];
    std::string joined = ConfigDocument::joinBlocks(blocks, files[id].document.ending());
    Document rebuilt(std::move(joined));
    LM_TRY(validateSource(rebuilt));
    files[id].document = std::move(rebuilt);
  }

  // A fallback profile must name a profile the compositor will find.
  auto wm = oc::parse(files[FileId::wm].document.source());
  auto outputs = oc::parse(files[FileId::outputs].document.source());
  for (const oc::Snapshot* s : {wm.get(), outputs.get()}) {
    if (!s->fallback_profile_set || s->fallback_profile.empty()) continue;
    if (oc::effectiveProfile(*wm, *outputs, s->fallback_profile.slice()) == nullptr) {
      return Error::InvalidDisplayReference;
    }
  }
  return {};
}

void writeContract(lm::json::Writer& w) {
  w.beginObject();
  w.key("version").integer(1);
  w.key("request").string("display_declaration_changes");
  w.key("identity_scope").string("generation_source_occurrence");
  w.key("protected_apply_required").boolean(true);
  w.key("operations").beginArray().string("add").string("update").string("delete").string("move").endArray();
  w.key("sources").beginArray().string("wm").string("outputs").endArray();
  w.key("schema").string("lumaren-config-additions-v1.schema.json#/$defs/display_declaration_changes");
  w.endObject();
}

}  // namespace display_mutations
