// Any outputs file and any list of declaration edits addressed by the identities the
// snapshot lists: the edit engine never crashes; an edit it accepts keeps what it did
// not touch, byte for byte and as a TOML reader reads it; and a file a TOML reader
// read before stays read, unless the whole request is refused.
//
// Input: the outputs text, a NUL byte, then the program. The program's first byte picks
// the wm text; then each operation takes a few bytes (a missing byte reads as 0):
//   op    bits 0-1 add, update, move, delete; bit 2 the wm file; bits 3-5 variants
//   then  the bytes each operation reads below: addresses, set pairs, unset keys.
// An address byte picks among the file's listed identities, the new declarations'
// local names, and a few addresses that must be refused.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apply/pipeline.h"
#include "base/json.h"
#include "display/display_mutations.h"
#include "store/config_document.h"
#include "store/config_files.h"
#include "store/file_id.h"
#include "store/generation.h"
// Fuzz targets see only the source tree's src/ on their include path.
#include "../support/toml_data.h"

namespace {

void fail(int line) {
  std::fprintf(stderr, "display edit check failed at line %d\n", line);
  std::abort();
}
#define require(ok) ((ok) ? (void)0 : fail(__LINE__))

using ConfigDocument::Document;
using display_mutations::Kind;
using schema::FileId;

struct Paths {
  std::string dir, wm, outputs;
};
Paths* g_paths = nullptr;

const char* const kWmTexts[] = {
    "",
    ("[blur]\nenabled = true\n\n[[output]]\nname = 'DP-1'\nscale = 1\n\n[[display.profile]]\nname = 'desk'\n"
     "[[display.profile.output]]\nname = 'DP-1'\n"),
    "# legacy\n[display]\nidentify_by = 'name'\n[[output]]\nedid = 'x'\n[output.extra]\nk = 1\n",
};

constexpr std::string_view kKeys[] = {
    "name",          "edid",  "mirror_of", "enabled",         "mode",   "scale",
    "transform",     "position", "adaptive_sync", "fullscreen_only_adaptive_sync", "hdr", "hdr_level",
    "sdr_white_level", "auto_hdr", "auto_hdr_boost", "primary", "apply_on_start", "apply_on_reload",
    "fallback_profile", "identify_by", "rollback_seconds", "bogus"};

// JSON texts of values: right for some key, wrong for most.
constexpr std::string_view kValues[] = {
    "true", "false", "1", "2", "0.5", "1.25", "3.5", "80", "1000", "0.3", "-1", "15", "70000", "[0,0]",
    "[1920,-1080]", "[1,2,3]", "\"1920x1080@60\"", "\"1920x1080\"", "\"90\"", "\"flipped-90\"", "\"auto\"",
    "\"400\"", "\"HDMI-A-1\"", "\"desk\"", "\"travel\"", "\"a'b\"", "\"a\\\"b\"", "\"\"", "\"x # y\"",
    "\"'''\"", "\"\\\"\\\"\\\"\"", "\"[x]\"", "\"a = b\"", "\"\u00e9\"", "null", "{}"};

void writeText(const std::string& path, std::string_view text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  require(f != nullptr);
  require(std::fwrite(text.data(), 1, text.size(), f) == text.size());
  require(std::fclose(f) == 0);
}

void removeFiles() {
  if (g_paths == nullptr) return;
  std::remove(g_paths->wm.c_str());
  std::remove(g_paths->outputs.c_str());
  std::remove((g_paths->dir + "/cfg").c_str());
  std::remove(g_paths->dir.c_str());
}

struct Bytes {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool done() const { return at >= size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
};

// One listed declaration: its identity, its kind and its table.
struct Listed {
  std::string id;
  Kind kind;
  size_t table;
};

// What the request does to one existing table, as far as the oracle cares.
enum class Fate : uint8_t { kept, updated, moved, deleted };

struct Source {
  FileId id;
  std::string text;
  std::string source_id;
  std::vector<Listed> listed;
  std::vector<Fate> fate;  // per table of the loaded text
  std::vector<std::string> refs;  // "new:..." names added so far
  // set and unset per updated table
  std::vector<const lm::json::Value*> sets, unsets;
};

std::optional<Kind> kindNamed(std::string_view name) {
  if (name == "output") return Kind::output;
  if (name == "profile") return Kind::profile;
  if (name == "member") return Kind::member;
  if (name == "policy") return Kind::policy;
  return std::nullopt;
}

// ---- Writing the request ----

// Values that suit a key, as JSON texts; most requests then get as far as the edit.
struct Suited {
  std::string_view key;
  std::initializer_list<std::string_view> values;
};
const Suited kSuited[] = {
    {"name", {"\"HDMI-A-1\"", "\"DP-2\"", "\"eDP-1\"", "\"a'b\"", "\"x # y\"", "\"travel\""}},
    {"edid", {"\"GSM-1\"", "\"\""}},
    {"mirror_of", {"\"eDP-1\"", "\"\""}},
    {"enabled", {"true", "false"}},
    {"mode", {"\"1920x1080@60\"", "\"2560x1440\"", "\"1x1@0.001\""}},
    {"scale", {"1", "1.25", "2", "0.5", "3"}},
    {"transform", {"\"90\"", "\"flipped-270\"", "\"normal\""}},
    {"position", {"[0,0]", "[1920,-1080]"}},
    {"adaptive_sync", {"true", "false"}},
    {"fullscreen_only_adaptive_sync", {"true", "false"}},
    {"hdr", {"true", "false"}},
    {"hdr_level", {"\"auto\"", "\"400\""}},
    {"sdr_white_level", {"80", "203.5", "1000"}},
    {"auto_hdr", {"true", "false"}},
    {"auto_hdr_boost", {"0", "0.5", "1"}},
    {"primary", {"true", "false"}},
    {"apply_on_start", {"true", "false"}},
    {"apply_on_reload", {"true", "false"}},
    {"fallback_profile", {"\"travel\"", "\"desk\"", "\"\""}},
    {"identify_by", {"\"name\"", "\"edid\""}},
    {"rollback_seconds", {"0", "15", "65535"}},
};
// Indices into kSuited: the keys of each kind.
constexpr size_t kSpecKeys = 16, kPolicyFirst = 16, kPolicyKeys = 5;

struct Program {
  Bytes in;
  Source* sources[2];
  size_t refs = 0;
  struct Ref {
    std::string name;
    Kind kind;
  };
  std::vector<Ref> local[2];

  Source& other(const Source& s) { return *sources[s.id == FileId::wm ? 1 : 0]; }
  std::vector<Ref>& localOf(const Source& s) { return local[s.id == FileId::wm ? 0 : 1]; }

  // An address, mostly of a declaration of one of the kinds wanted, else any listed one
  // or one that must be refused. Returns the kind of what it named.
  Kind address(lm::json::Writer& w, Source& s, std::initializer_list<Kind> wanted) {
    const uint8_t b = in.next();
    std::vector<std::pair<std::string_view, Kind>> all, fit;
    for (const auto& l : s.listed) all.emplace_back(l.id, l.kind);
    for (const auto& r : localOf(s)) all.emplace_back(r.name, r.kind);
    for (const auto& a : all) {
      for (Kind k : wanted) {
        if (a.second == k) fit.push_back(a);
      }
    }
    if (!fit.empty() && b < 0xC0) {
      const auto& a = fit[b % fit.size()];
      w.string(a.first);
      return a.second;
    }
    if (!all.empty() && b < 0xF0) {
      const auto& a = all[b % all.size()];
      w.string(a.first);
      return a.second;
    }
    switch (b % 4) {
      case 0: w.string("new:nowhere"); break;
      case 1: w.string("display-v1:0000"); break;
      case 2: {
        Source& o = other(s);
        w.string(o.listed.empty() ? o.source_id : o.listed[0].id);
        break;
      }
      default: w.string(s.source_id); break;
    }
    return Kind::other;
  }

  // A profile's address or null.
  void parent(lm::json::Writer& w, Source& s) {
    if (in.next() % 2 == 0) {
      address(w, s, {Kind::profile});
    } else {
      w.null();
    }
  }

  void value(lm::json::Writer& w, size_t suited) {
    const uint8_t b = in.next();
    if (b < 0xA0 && suited < std::size(kSuited)) {
      const auto& values = kSuited[suited].values;
      w.raw(values.begin()[b % values.size()]);
    } else if (b < 0xF0) {
      w.raw(kValues[b % std::size(kValues)]);
    } else {
      // A text of the input's own bytes.
      const size_t size = in.next() % 40;
      std::string text;
      for (size_t i = 0; i < size && !in.done(); ++i) text += static_cast<char>(in.next());
      w.string(text);
    }
  }

  // Mostly a key of the kind, sometimes any.
  size_t key(Kind kind) {
    const uint8_t b = in.next();
    if (b >= 0xE0) return b % std::size(kKeys);  // kKeys begins as kSuited does
    switch (kind) {
      case Kind::policy: return kPolicyFirst + b % kPolicyKeys;
      case Kind::profile: return 0;
      default: return b % kSpecKeys;
    }
  }

  void set(lm::json::Writer& w, Kind kind) {
    const size_t pairs = 1 + in.next() % 3;
    w.beginObject();
    std::vector<size_t> used;
    for (size_t i = 0; i < pairs; ++i) {
      const size_t k = key(kind);
      bool again = false;
      for (auto u : used) again = again || u == k;
      if (again) continue;  // a repeated member is no request at all
      used.push_back(k);
      w.key(kKeys[k]);
      value(w, k);
    }
    w.endObject();
  }

  void unset(lm::json::Writer& w, Kind kind) {
    const size_t count = 1 + in.next() % 2;
    w.beginArray();
    for (size_t i = 0; i < count; ++i) w.string(kKeys[key(kind)]);
    w.endArray();
  }

  void operation(lm::json::Writer& w) {
    const uint8_t op = in.next();
    Source& s = *sources[(op & 4) ? 0 : 1];
    const uint8_t variant = op >> 3;
    w.beginObject();
    switch (op % 4) {
      case 0: {
        w.key("op").string("add");
        w.key("source").string(schema::name(s.id));
        const std::string_view kinds[] = {"output", "output", "profile", "policy"};
        const std::string_view kind = kinds[variant % 4];
        w.key("kind").string(kind);
        Kind made = kind == "profile" ? Kind::profile : kind == "policy" ? Kind::policy : Kind::output;
        if (kind == "output") {
          w.key("parent");
          parent(w, s);
        }
        if (variant & 4) {
          w.key("before");
          address(w, s, {made == Kind::profile ? Kind::profile : Kind::output, Kind::member});
        }
        if (variant & 8) {
          std::string ref = "r" + std::to_string(refs++);
          w.key("ref").string(ref);
          localOf(s).push_back({"new:" + ref, made});
        }
        w.key("set");
        set(w, made);
        break;
      }
      case 1: {
        w.key("op").string("update");
        w.key("source").string(schema::name(s.id));
        w.key("id");
        const Kind kind = address(w, s, {Kind::output, Kind::member, Kind::profile, Kind::policy});
        if (variant % 3 != 1) {
          w.key("set");
          set(w, kind);
        }
        if (variant % 3 != 0) {
          w.key("unset");
          unset(w, kind);
        }
        break;
      }
      case 2: {
        w.key("op").string("move");
        w.key("source").string(schema::name(s.id));
        w.key("id");
        const Kind kind = address(w, s, {Kind::output, Kind::member, Kind::profile});
        if ((kind != Kind::profile) != ((variant & 1) != 0)) {
          w.key("parent");
          parent(w, s);
        }
        if (variant & 2) {
          w.key("before");
          address(w, s, {kind == Kind::profile ? Kind::profile : Kind::output, Kind::member});
        }
        break;
      }
      default: {
        w.key("op").string("delete");
        w.key("source").string(schema::name(s.id));
        w.key("id");
        const Kind kind = address(w, s, {Kind::output, Kind::member, Kind::profile, Kind::policy});
        const bool members = (kind == Kind::profile) != ((variant & 1) != 0);
        if (members && (variant & 2)) {
          w.key("members").string("move");
          w.key("parent");
          parent(w, s);
        } else if (members) {
          w.key("members").string("delete");
        }
        break;
      }
    }
    w.endObject();
  }
};

// ---- The oracle ----

Source* sourceOf(Source* const (&sources)[2], std::string_view name) {
  if (name == "wm") return sources[0];
  if (name == "outputs") return sources[1];
  return nullptr;
}

const Listed* listedAs(const Source& s, const lm::json::Value* address) {
  if (address == nullptr || address->type != lm::json::Type::String) return nullptr;
  for (const auto& l : s.listed) {
    if (l.id == address->text) return &l;
  }
  return nullptr;
}

// The fates of the loaded tables after a request the engine accepted. A declaration of
// an output holds the tables after it that extend its item, and those standing apart
// further down go where it goes; a profile's block goes with it.
void markFates(Source* (&sources)[2], const lm::json::Value& operations) {
  for (Source* s : sources) {
    Document doc(s->text);
    s->fate.assign(doc.tableCount(), Fate::kept);
    s->sets.assign(doc.tableCount(), nullptr);
    s->unsets.assign(doc.tableCount(), nullptr);
  }
  auto mark = [](Source& s, size_t table, Fate fate) {
    const Document doc(s.text);
    const auto view = doc.tableView(table);
    const Kind kind = display_mutations::kindOf(view.name, view.repeated);
    std::vector<size_t> tables;
    if (kind == Kind::output || kind == Kind::member) {
      for (size_t t = table; t < doc.entryEnd(table); ++t) tables.push_back(t);
      for (size_t t : doc.itemTables(table)) {
        if (t >= doc.entryEnd(table)) tables.push_back(t);
      }
    } else {
      tables.push_back(table);
    }
    if (kind == Kind::profile && fate != Fate::updated) {
      for (size_t t = table + 1; t < doc.tableCount(); ++t) {
        const auto member = doc.tableView(t);
        if (display_mutations::kindOf(member.name, member.repeated) != Kind::member) break;
        tables.push_back(t);
      }
    }
    for (size_t t : tables) {
      // A deletion outranks a move, and both outrank an update of the same table.
      if (static_cast<uint8_t>(fate) > static_cast<uint8_t>(s.fate[t])) s.fate[t] = fate;
    }
  };
  for (const auto& op : operations.items) {
    Source* s = sourceOf(sources, op.find("source")->text);
    const std::string& name = op.find("op")->text;
    if (name == "add") {
      // A new declaration placed in front of a listed one moves nothing.
      continue;
    }
    const Listed* l = listedAs(*s, op.find("id"));
    if (l == nullptr) continue;  // a declaration the request added
    if (name == "update") {
      mark(*s, l->table, Fate::updated);
      s->sets[l->table] = op.find("set");
      s->unsets[l->table] = op.find("unset");
    } else if (name == "move") {
      mark(*s, l->table, Fate::moved);
    } else {
      mark(*s, l->table, Fate::deleted);
    }
  }
}

// A table's own lines: its header line up to the end of its last entry's lines (the
// root table from the start, when it has entries).
std::string_view body(const Document& doc, size_t t) {
  const std::string_view text = doc.source();
  const auto [first, last] = doc.tableEntries(t);
  size_t start = 0, end = 0;
  if (t > 0) {
    start = doc.tableBounds(t)->start;
    end = std::min(text.find('\n', start), text.size());
  }
  if (last > first) end = doc.entryLines(last - 1).end;
  return text.substr(start, end - start);
}

// Every table the request did not touch is in the new text as it was, in its old order;
// a moved one is there too, somewhere, below a header of its new kind.
void checkBytes(const Source& s, const std::string& after) {
  const Document doc(s.text);
  size_t from = 0;
  for (size_t t = 0; t < doc.tableCount(); ++t) {
    const std::string_view own = body(doc, t);
    if (own.empty()) continue;
    if (s.fate[t] == Fate::kept) {
      const size_t at = after.find(own, from);
      if (at == std::string::npos) {
        std::fprintf(stderr, "table %zu lost:\n%.*s\n---- before:\n%s\n---- after:\n%s\n", t,
                     static_cast<int>(own.size()), own.data(), s.text.c_str(), after.c_str());
        fail(__LINE__);
      }
      from = at + own.size();
    } else if (s.fate[t] == Fate::moved && t > 0) {
      const size_t header = own.find('\n');
      if (header != std::string_view::npos) require(after.find(own.substr(header)) != std::string::npos);
    }
  }
}

// The TOML value the engine writes for a JSON value.
std::optional<toml::table> written(Kind kind, std::string_view key, const lm::json::Value& value) {
  auto raw = display_mutations::encode(kind, key, value);
  if (!raw) return std::nullopt;
  return lmtest::tomlData("v = " + *raw);
}

// The data an updated declaration must read as: its old data with the set values and
// without the unset keys.
bool expectUpdate(toml::table& data, Kind kind, const lm::json::Value* set, const lm::json::Value* unset) {
  if (set != nullptr) {
    for (const auto& member : set->members) {
      auto v = written(kind, member.name, member.value);
      if (!v) return false;
      data.insert_or_assign(member.name, *v->get("v"));
    }
  }
  if (unset != nullptr) {
    for (const auto& item : unset->items) data.erase(item.text);
  }
  return true;
}

// Whether `want`, in order, is among `have`.
bool subsequence(const std::vector<toml::table>& want, const toml::array* have) {
  size_t i = 0;
  if (have != nullptr) {
    for (const auto& node : *have) {
      if (i < want.size() && node.is_table() && *node.as_table() == want[i]) ++i;
    }
  }
  return i == want.size();
}

// What a TOML reader reads of the file outside the declarations the request touched
// is the same after it: every other table and key, every kept or updated output (with
// exactly its update), every kept profile's own keys, and the policy.
void checkData(const Source& s, const toml::table& before, const toml::table& after) {
  const Document doc(s.text);
  // The oracle maps declarations to array items by order, which holds only while the
  // line grammar and TOML see the same headers.
  size_t outputs = 0, profiles = 0;
  std::optional<size_t> policy;
  for (size_t t = 1; t < doc.tableCount(); ++t) {
    const auto view = doc.tableView(t);
    const Kind kind = display_mutations::kindOf(view.name, view.repeated);
    outputs += kind == Kind::output;
    profiles += kind == Kind::profile;
    if (kind == Kind::policy) policy = t;
  }
  const toml::array* old_outputs = before["output"].as_array();
  const toml::array* old_profiles = before["display"]["profile"].as_array();
  if ((old_outputs ? old_outputs->size() : 0) != outputs || (old_profiles ? old_profiles->size() : 0) != profiles) {
    return;
  }

  for (const auto& [key, node] : before) {
    if (key.str() == "output" || key.str() == "display") continue;
    require(toml::node_view<const toml::node>(node) == after[key.str()]);
  }

  std::vector<toml::table> kept_outputs, kept_profiles;
  size_t o = 0, p = 0;
  bool complete = true;
  for (size_t t = 1; t < doc.tableCount(); ++t) {
    const auto view = doc.tableView(t);
    const Kind kind = display_mutations::kindOf(view.name, view.repeated);
    if (kind == Kind::output) {
      const toml::table* data = (*old_outputs)[o++].as_table();
      if (data == nullptr) return;
      if (s.fate[t] == Fate::kept || s.fate[t] == Fate::updated) {
        toml::table want = *data;
        complete = complete && expectUpdate(want, kind, s.sets[t], s.unsets[t]);
        kept_outputs.push_back(std::move(want));
      }
    } else if (kind == Kind::profile) {
      const toml::table* data = (*old_profiles)[p++].as_table();
      if (data == nullptr) return;
      if (s.fate[t] == Fate::kept || s.fate[t] == Fate::updated) {
        toml::table want = *data;
        want.erase("output");
        complete = complete && expectUpdate(want, kind, s.sets[t], s.unsets[t]);
        kept_profiles.push_back(std::move(want));
      }
    }
  }
  if (!complete) return;
  require(subsequence(kept_outputs, after["output"].as_array()));
  std::vector<toml::table> now_profiles;
  if (const toml::array* list = after["display"]["profile"].as_array()) {
    for (const auto& node : *list) {
      if (!node.is_table()) continue;
      toml::table own = *node.as_table();
      own.erase("output");
      now_profiles.push_back(std::move(own));
    }
  }
  toml::array own_profiles;
  for (auto& t : now_profiles) own_profiles.push_back(std::move(t));
  require(subsequence(kept_profiles, &own_profiles));

  if (policy && s.fate[*policy] != Fate::deleted) {
    auto own = [](const toml::table* display) {
      toml::table out;
      if (display == nullptr) return out;
      out = *display;
      out.erase("profile");
      return out;
    };
    toml::table want = own(before["display"].as_table());
    if (!expectUpdate(want, Kind::policy, s.sets[*policy], s.unsets[*policy])) return;
    require(own(after["display"].as_table()) == want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/lm-display-edit-fuzz.XXXXXX";
  require(::mkdtemp(tmpl) != nullptr);
  g_paths = new Paths;
  g_paths->dir = tmpl;
  require(::mkdir((g_paths->dir + "/cfg").c_str(), 0700) == 0);
  const char* const variables[] = {"LUMAREN_CONFIG", "LUMAREN_LAYOUT",   "LUMAREN_INPUT",
                                   "LUMAREN_OUTPUTS", "LUMAREN_RULES", "LUMAREN_APPEARANCE"};
  for (size_t i = 0; i < schema::kFileCount; ++i) {
    std::string path = g_paths->dir + "/cfg/" + std::string(schema::kFileNames[i]) + ".toml";
    ::setenv(variables[i], path.c_str(), 1);
    if (i == static_cast<size_t>(FileId::wm)) g_paths->wm = path;
    if (i == static_cast<size_t>(FileId::outputs)) g_paths->outputs = path;
  }
  ::setenv("HOME", g_paths->dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_paths->dir + "/xdg").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (g_paths->dir + "/state").c_str(), 1);
  // No outside program can be found: the font check passes without one.
  ::setenv("PATH", (g_paths->dir + "/bin").c_str(), 1);
  ::unsetenv("LUMAREN_SOCKET");
  std::atexit(removeFiles);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  if (cut == std::string_view::npos || size - cut - 1 < 2) return 0;
  const std::string_view outputs_text = input.substr(0, cut);
  Bytes program{data + cut + 1, size - cut - 1};
  const std::string_view wm_text = kWmTexts[program.next() % std::size(kWmTexts)];
  writeText(g_paths->wm, wm_text);
  writeText(g_paths->outputs, outputs_text);

  auto loaded = ConfigDocument::ConfigFiles::init();
  if (!loaded) return 0;  // a file too long
  const std::string generation = ConfigDocument::generation(*loaded);

  // The identities as the snapshot lists them.
  std::string listing;
  std::array<std::string, 2> source_ids;
  {
    lm::json::Writer w(listing);
    require(operations::writeDisplayDeclarations(w, *loaded, generation, &source_ids).has_value());
  }
  const auto listed = lm::json::parse(listing);
  require(listed.has_value() && listed->type == lm::json::Type::Array);
  Source wm{FileId::wm, std::string(wm_text), source_ids[0], {}, {}, {}, {}, {}};
  Source outputs{FileId::outputs, std::string(outputs_text), source_ids[1], {}, {}, {}, {}, {}};
  Source* sources[2] = {&wm, &outputs};
  for (const auto& item : listed->items) {
    Source* s = sourceOf(sources, item.find("source")->text);
    require(s != nullptr);
    // Tables listed as "other" are addresses too, ones the engine must refuse.
    const Kind kind = kindNamed(item.find("kind")->text).value_or(Kind::other);
    s->listed.push_back({item.find("id")->text, kind, static_cast<size_t>(item.find("declaration")->integer)});
  }

  std::string request;
  {
    lm::json::Writer w(request);
    Program p{program, {&wm, &outputs}, 0, {}};
    std::string ops;
    lm::json::Writer o(ops);
    o.beginArray();
    bool touched[2] = {false, false};
    size_t count = 0;
    const size_t wanted = 1 + p.in.next() % 4;
    while (!p.in.done() && count < wanted) {
      const uint8_t next = p.in.data[p.in.at];
      touched[(next & 4) ? 0 : 1] = true;
      p.operation(o);
      ++count;
    }
    o.endArray();
    w.beginObject();
    w.key("protocol").integer(1);
    w.key("expected_generation").string(generation);
    w.key("protected_apply").boolean(true);
    w.key("display_declaration_changes").beginObject();
    w.key("version").integer(1);
    w.key("sources").beginObject();
    if (touched[0]) w.key("wm").string(wm.source_id);
    if (touched[1]) w.key("outputs").string(outputs.source_id);
    w.endObject();
    w.key("operations").raw(ops);
    w.endObject();
    w.endObject();
  }
  const auto root = lm::json::parse(request);
  require(root.has_value());
  auto touched = display_mutations::preflight(*root);
  if (!touched) return 0;
  require(touched->has_value());

  ConfigDocument::ConfigFiles files = *loaded;
  if (!display_mutations::apply(files, *root, **touched)) return 0;

  const lm::json::Value& operations = *root->find("display_declaration_changes")->find("operations");
  markFates(sources, operations);
  bool refused = false;
  for (Source* s : sources) {
    if (!(**touched)[static_cast<size_t>(s->id)]) {
      require(files[s->id].document.source() == s->text);
      continue;
    }
    const std::string& after = files[s->id].document.source();
    require(display_mutations::validateSource(files[s->id].document).has_value());
    checkBytes(*s, after);
    const auto before_data = lmtest::tomlData(s->text);
    if (!before_data) continue;
    const auto after_data = lmtest::tomlData(after);
    if (!after_data) {
      // The request as a whole may still be refused before anything is written.
      std::string out;
      refused = refused || !operations::handleRequest(request, false, toolkit_sync::Shell::none, out);
      if (!refused) {
        std::fprintf(stderr, "a TOML reader no longer reads:\n%s\n---- was:\n%s\n---- request:\n%s\n",
                     after.c_str(), s->text.c_str(), request.c_str());
        fail(__LINE__);
      }
      continue;
    }
    checkData(*s, *before_data, *after_data);
  }
  return 0;
}
