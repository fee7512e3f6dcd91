// Values of display declarations and the canonical form of a file the engine edits.
#include <cstring>

#include "display/display_mutations.h"
#include "display/display_mutations_internal.h"
#include "display/output_config.h"
#include "display/wm_config.h"
#include "store/trivia.h"

namespace display_mutations {

namespace {

namespace oc = wm::output::config;
namespace wmc = wm::config::wm;
using lm::Error;
using lm::json::Type;
using lm::json::Value;

// Keys whose value must be a JSON bool, written bare as true or false; encodeWith and
// canonicalValue both consult this set.
constexpr std::string_view kBooleanKeys[] = {"enabled",       "primary",
                                             "hdr",           "auto_hdr",
                                             "adaptive_sync", "fullscreen_only_adaptive_sync",
                                             "apply_on_start", "apply_on_reload"};
constexpr std::string_view kNumericKeys[] = {"scale", "sdr_white_level", "auto_hdr_boost", "rollback_seconds"};

// Exact, case-sensitive linear scan of a fixed key set.
template <size_t N>
bool oneOf(std::string_view text, const std::string_view (&set)[N]) {
  for (auto item : set) {
    if (item == text) return true;
  }
  return false;
}

bool numeric(std::string_view key) { return oneOf(key, kNumericKeys); }

// Header the probe declaration sits under; Kind::member falls to the default and is probed as
// "[[output]]".
std::string_view probeHeader(Kind kind) {
  switch (kind) {
    case Kind::policy: return "[display]";
    case Kind::profile: return "[[display.profile]]";
    default: return "[[output]]";
  }
}

}  // namespace

// Output and member tables share one key set, a profile accepts only name, and Kind::other accepts
// nothing. The final return covers a Kind value outside the listed cases.
bool known(Kind kind, std::string_view key) {
  switch (kind) {
    case Kind::policy: return oc::knownPolicyKey(key);
    case Kind::output:
    case Kind::member: return oc::knownSpecKey(key);
    case Kind::profile: return key == "name";
    case Kind::other: return false;
  }
  return false;
}

bool boolean(std::string_view key) { return oneOf(key, kBooleanKeys); }

// Encoding runs in two stages. First the value's JSON type must fit the key's class. Then the
// encoded text is parsed as a one-entry probe declaration into scratch, where any unknown field or
// rejected declaration fails it. Ranges such as scale 4 or rollback_seconds 70000 are left to that
// probe.
lm::Result<std::string> encodeWith(oc::Snapshot& scratch, Kind kind, std::string_view key, const Value& value) {
  if (!known(kind, key)) return Error::InvalidDisplayField;
  std::string text;
  if (boolean(key)) {
    if (value.type != Type::Bool) return Error::InvalidDisplayValue;
    text = value.boolean ? "true" : "false";
  } else if (numeric(key)) {
    if (value.type == Type::Integer) {
      lm::json::appendInteger(text, value.integer);
    } else if (value.type == Type::Double && key != "rollback_seconds") {
      lm::json::appendDouble(text, value.number);
    } else {
      return Error::InvalidDisplayValue;
    }
  } else if (key == "position") {
    // A position must be exactly two integers; whether they fit is left to the probe, which
    // rejects [4294967296, 0].
    if (value.type != Type::Array || value.items.size() != 2 || value.items[0].type != Type::Integer ||
        value.items[1].type != Type::Integer) {
      return Error::InvalidDisplayValue;
    }
    // Written in compact form, so [-1920, 1080] becomes [-1920,1080].
    text = lm::json::stringify(value);
  } else {
    if (value.type != Type::String || value.text.size() > wmc::kTextCapacity) return Error::InvalidDisplayValue;
    for (char c : value.text) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7F) return Error::InvalidDisplayValue;
    }
    // A literal text has no escapes, so the bytes between the quotes are the value.
    if (value.text.find('\'') == std::string::npos) {
      // Without an apostrophe the value goes in single quotes, where no escaping is needed.
      text = "'" + value.text + "'";
    } else {
      if (value.text.find_first_of("\"\\") != std::string::npos) return Error::InvalidDisplayValue;
      text = "\"" + value.text + "\"";
    }
  }
  // The probe: the value in a declaration of its own, read by the display grammar.
  std::string probe(probeHeader(kind));
  probe += '\n';
  // An output or member probe gets a second identifying field besides the key under test: edid
  // when testing name, otherwise name.
  if (kind == Kind::output || kind == Kind::member) {
    probe += key == "name" ? "edid = 'validation-edid'\n" : "name = 'validation-output'\n";
  }
  probe.append(key).append(" = ").append(text) += '\n';
  oc::parse(probe, scratch);
  if (scratch.unknown_fields != 0 || scratch.rejected_declarations != 0) return Error::InvalidDisplayValue;
  return text;
}

// Uses a fresh heap-allocated snapshot per call; validateSource instead reuses one through
// encodeWith.
lm::Result<std::string> encode(Kind kind, std::string_view key, const Value& value) {
  auto scratch = std::make_unique<oc::Snapshot>();
  return encodeWith(*scratch, kind, key, value);
}

namespace {

// The value of a display entry as written in canonical form, as the JSON value encode
// takes; none when the spelling is not canonical.
std::optional<Value> canonicalValue(std::string_view key, std::string_view raw) {
  // Only the exact lowercase spellings count, so 'true' in quotes is not canonical.
  if (boolean(key)) {
    if (raw != "true" && raw != "false") return std::nullopt;
    return lm::json::boolValue(raw == "true");
  }
  if (numeric(key) || key == "position") {
    auto parsed = lm::json::parse(raw);
    if (!parsed) return std::nullopt;
    const bool number = parsed->type == Type::Integer || parsed->type == Type::Double || parsed->type == Type::NumberText;
    // Numeric keys need a JSON number, including NumberText, and position needs an array; the
    // element checks happen later in encodeWith.
    if (key == "position" ? parsed->type != Type::Array : !number) return std::nullopt;
    return std::move(parsed).value();
  }
  // Quotes are stripped without unescaping, matching encode, which never writes escapes.
  if (raw.size() >= 2 && (raw.front() == '\'' || raw.front() == '"') && raw.back() == raw.front()) {
    return lm::json::stringValue(std::string(raw.substr(1, raw.size() - 2)));
  }
  // Only hdr_level may stand unquoted, as in hdr_level = auto; any other bare text, such as name =
  // DP-1, is not canonical.
  if (key != "hdr_level") return std::nullopt;
  return lm::json::stringValue(std::string(raw));
}

}  // namespace

// Walks the source line by line in step with the Document's own table and entry views, which must
// agree at every step. Display tables need their exact header, known keys at most once each, and
// values whose spelling survives canonicalValue and encodeWith. Other tables are only checked for
// structure.
lm::Status validateSource(const ConfigDocument::Document& document) {
  const std::string& text = document.source();
  if (!candidate_review::signature(text)) return Error::InvalidDisplaySource;
  const size_t table_count = document.tableCount();
  const size_t entry_count = document.entryCount();
  auto scratch = std::make_unique<oc::Snapshot>();

  size_t table = 0;   // the current table; 0 before the first header
  size_t entry = 0;   // entries met so far
  size_t policies = 0;
  Kind kind = Kind::other;
  std::vector<std::string> keys_seen;  // keys of the current display table

  size_t pos = 0;
  // Using <= still visits a final line with no newline, and an empty text yields one empty line.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line = wmc::cleanLine(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    if (line.front() == '[') {
      // Strictly the next header of the document: the grammar counts every "[" line
      // as a header, so both must agree for its ordinals to be table numbers.
      auto header = ConfigDocument::parseHeader(ConfigDocument::cleanLine(line));
      // Table 0 holds entries before any header, so header number n must be below table_count.
      if (!header || table + 1 >= table_count) return Error::InvalidDisplaySource;
      ++table;
      const auto view = document.tableView(table);
      if (view.name != header->name || view.repeated != header->repeated) return Error::InvalidDisplaySource;
      kind = kindOf(view.name, view.repeated);
      keys_seen.clear();
      if (isDisplayKind(kind)) {
        // Indexed by Kind's numeric value, so the strings follow its declaration order. The
        // cleaned line must match exactly, which rejects "[ display ]".
        static constexpr std::string_view kCanonical[] = {"", "[display]", "[[output]]", "[[display.profile]]",
                                                          "[[display.profile.output]]"};
        if (line != kCanonical[static_cast<size_t>(kind)]) return Error::InvalidDisplaySource;
        // At most one policy table may appear.
        if (kind == Kind::policy && ++policies > 1) return Error::InvalidDisplaySource;
      } else if (view.name == "output" || view.name.starts_with("display")) {
        return Error::InvalidDisplaySource;
      }
      continue;
    }
    if (!ConfigDocument::assignment(ConfigDocument::cleanLine(line)) || entry >= entry_count) {
      return Error::InvalidDisplaySource;
    }
    const auto e = document.entryView(entry++);
    if (e.table_index != table) return Error::InvalidDisplaySource;
    // Entries of other tables may use any value form the document accepts.
    if (!isDisplayKind(kind)) continue;
    auto eq = wmc::indexUnquoted(line, '=');
    if (!eq) return Error::InvalidDisplaySource;
    std::string_view key = wmc::trimSpaceTab(line.substr(0, *eq));
    std::string_view raw = wmc::trimSpaceTab(line.substr(*eq + 1));
    // The key must read as the document's entry key, so a quoted key like 'name' fails.
    if (key != e.key || !known(kind, key)) return Error::InvalidDisplaySource;
    for (const auto& seen : keys_seen) {
      if (seen == key) return Error::InvalidDisplaySource;
    }
    keys_seen.emplace_back(key);
    auto value = canonicalValue(key, raw);
    if (!value || !encodeWith(*scratch, kind, key, *value)) return Error::InvalidDisplaySource;
  }
  // The counts must match exactly, so the document holds no table or entry that the scan missed.
  if (entry != entry_count || table + 1 != table_count) return Error::InvalidDisplaySource;
  // Parsing the whole text catches rules that span declarations, such as an output with neither
  // name nor edid, or a member without a profile.
  oc::parse(text, *scratch);
  if (scratch->unknown_fields != 0 || scratch->rejected_declarations != 0) return Error::InvalidDisplaySource;
  return {};
}

}  // namespace display_mutations
