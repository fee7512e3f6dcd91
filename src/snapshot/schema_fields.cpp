/*
 * Finds the value that the configuration files give each catalog field and renders it as one JSON
 * object per field. resolveSchemaField chooses the source: the layout and wm files for
 * single-window fields, otherwise the field's own file, with the wm file as a fallback for
 * outputs-file fields. writeTomlValue turns raw TOML text into a typed JSON value,
 * writeSchemaField wraps the effective and default values with the catalog metadata, and
 * writeSchemaFields walks the catalog in order and stops at the first error.
 */
#include "snapshot/schema_fields.h"

#include <cmath>

#include "base/numtext.h"

namespace operations {

using lm::numtext::trimSpace;
using schema::FileId;

namespace {

// The layout file is checked first and, when it holds the key, wins outright; the wm file is
// consulted only when the layout file has nothing.
std::optional<ResolvedField> resolveSingleWindow(const ConfigDocument::ConfigFiles& files,
                                                 const schema::Field& f) {
  ConfigDocument::Names aliases = readAliases(f);
  auto in_wm = files[FileId::wm].document.getRawAliases(f.section, aliases, f.key);
  auto in_layout = files[FileId::layout].document.getRawAliases(f.section, aliases, f.key);
  if (in_layout) {
    // Inherited only when the match came from the general [layout] table for a field with a more
    // specific section: for layout.options.tile.center_single_window a match in [layout] is
    // inherited, while for layout.center_single_window it is not.
    bool inherited = in_layout->section == "layout" && f.section != "layout";
    return ResolvedField{{std::move(in_layout->section), std::move(in_layout->value)}, inherited};
  }
  // A value found only in the wm file always counts as inherited, even when its table is the
  // field's own section.
  if (in_wm) return ResolvedField{{std::move(in_wm->section), std::move(in_wm->value)}, true};
  return std::nullopt;
}

}  // namespace

std::optional<ResolvedField> resolveSchemaField(const ConfigDocument::ConfigFiles& files,
                                                const schema::Field& f) {
  if (isSingleWindowField(f)) return resolveSingleWindow(files, f);
  if (auto own = resolveFieldRaw(files[f.file].document, f)) {
    return ResolvedField{std::move(*own), false};
  }
  // Display policy used to live in the wm file; it still counts until outputs.toml says
  // otherwise.
  if (f.file == FileId::outputs) {
    // This fallback applies only to outputs-file fields; a field of any other file that is missing
    // from its own file stays unresolved.
    if (auto legacy = resolveFieldRaw(files[FileId::wm].document, f)) {
      return ResolvedField{std::move(*legacy), true};
    }
  }
  return std::nullopt;
}

lm::Status writeTomlValue(lm::json::Writer& w, const schema::Field& f, std::string_view raw) {
  switch (f.kind) {
    case schema::Kind::boolean:
      // Only the exact word true, after trimming spaces, is true; "True", "1" or a quoted "true"
      // all render as false.
      w.boolean(trimSpace(raw) == "true");
      return {};
    case schema::Kind::integer: {
      auto v = lm::numtext::parseInt<int64_t>(trimSpace(raw));
      // Text that does not read as a 64-bit integer, such as 0x10, 36.0 or an overflowing number,
      // renders as 0.
      w.integer(v ? *v : 0);
      return {};
    }
    case schema::Kind::double_: {
      // A hand-edited inf or nan (or 1e999) has no JSON spelling: it shows as the
      // fallback 0 like any other text that does not read, and "raw" keeps the text.
      auto v = lm::numtext::parseDouble(trimSpace(raw));
      w.number(v && std::isfinite(*v) ? *v : 0.0);
      return {};
    }
    case schema::Kind::string:
      // Only this field decodes its string as a path, and it is the only string whose decoding can
      // fail.
      if (f.id == "bell.sound_file") {
        std::string path = LM_TRY(decodeBellPath(raw));
        w.string(path);
      } else {
        w.string(decodeTomlText(raw));
      }
      return {};
    case schema::Kind::string_list:
      return writeStringList(w, raw);
    case schema::Kind::select:
      // The decoded text is passed through normalizeLayout, so an alias such as float renders as
      // stacking.
      w.string(schema::normalizeLayout(decodeTomlText(raw)));
      return {};
    case schema::Kind::color:
      // Only trimmed, never decoded: a quoted colour keeps its quotes in the output string.
      w.string(trimSpace(raw));
      return {};
  }
  // Reached only for a kind value that none of the cases above handle.
  return lm::Error::Unexpected;
}

lm::Status writeSchemaField(lm::json::Writer& w, const ConfigDocument::ConfigFiles& files,
                            const schema::Field& f) {
  auto resolved = resolveSchemaField(files, f);
  // Both "value" and "raw" come from this text: the configured text when the field resolved,
  // otherwise the catalog default.
  std::string_view effective = resolved ? std::string_view(resolved->raw.value) : f.default_raw;
  w.beginObject();
  field(w, "id", f.id);
  field(w, "category", schema::name(f.category));
  field(w, "label", f.label);
  field(w, "description", f.description);
  field(w, "file", schema::name(f.file));
  field(w, "section", f.section);
  // Present only when the field resolved, so readers can compare it with "section" to see an alias
  // or an inherited table.
  if (resolved) field(w, "configured_section", resolved->raw.section);
  field(w, "key", f.key);
  field(w, "type", schema::name(f.kind));
  field(w, "configured", resolved.has_value());
  field(w, "inherited", resolved.has_value() && resolved->inherited);
  field(w, "advanced", f.advanced);
  w.key("value");
  LM_TRY(writeTomlValue(w, f, effective));
  w.key("default");
  // The default is rendered for every field whether configured or not, so a default that fails to
  // render fails the whole snapshot.
  LM_TRY(writeTomlValue(w, f, f.default_raw));
  field(w, "raw", effective);
  // Bounds and options are written only when the catalog sets them, which keeps the member order
  // fixed for the rest.
  if (f.min) field(w, "min", *f.min);
  if (f.max) field(w, "max", *f.max);
  if (!f.options.empty()) {
    w.key("options").beginArray();
    for (auto option : f.options) w.string(option);
    w.endArray();
  }
  w.endObject();
  return {};
}

lm::Status writeSchemaFields(lm::json::Writer& w, const ConfigDocument::ConfigFiles& files) {
  w.beginArray();
  for (const auto& f : schema::fields) LM_TRY(writeSchemaField(w, files, f));
  w.endArray();
  return {};
}

}  // namespace operations
