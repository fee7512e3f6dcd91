#include "store/config_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/env.h"
#include "store/config_transaction.h"

namespace ConfigDocument {
namespace {

using schema::FileId;

constexpr std::array<std::string_view, schema::kFileCount> kBaseNames = {
    "wm.toml", "layout.toml", "input.toml", "outputs.toml", "rules.toml", "appearance.toml"};

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string join(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

std::optional<std::string> xdgLocation(std::string_view file_name) {
  auto base = lm::envNonEmpty("XDG_CONFIG_HOME");
  if (!base) return std::nullopt;
  return join(*base + "/lumaren/", file_name);
}

std::optional<std::string> homeLocation(std::string_view file_name) {
  auto home = lm::envNonEmpty("HOME");
  if (!home) return std::nullopt;
  return join(*home + "/.config/lumaren/", file_name);
}

std::optional<std::string> existingSystemPath(std::string_view file_name) {
  std::string path = join(kSystemConfigDir, file_name);
  if (exists(path)) return path;
  return std::nullopt;
}

// An override variable, expanded; none when the variable does not count.
std::optional<lm::Result<std::string>> fromVariable(const char* name) {
  auto value = lm::envNonEmpty(name);
  if (!value) return std::nullopt;
  return expandHome(*value, lm::envNonEmpty("HOME"));
}

// The "path" key of `table` in the wm document, one pair of matching quotes
// removed; none when absent or empty. Nothing is unescaped.
std::optional<std::string> pathKey(const Document& wm, std::string_view table) {
  std::optional<std::string> raw = wm.getRaw(table, "path");
  if (!raw) return std::nullopt;
  std::string_view value = *raw;
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// The directory part of a path, as a dirname would give it; none without a "/".
std::optional<std::string_view> directoryOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return path.substr(0, 1);
  return dir;
}

// Each rule tells through `system_default` whether the path it gives is the system
// default's: only such a file may move to its per-user path when it is written.
lm::Result<std::string> resolveWm(bool& system_default) {
  if (auto v = fromVariable("LUMAREN_CONFIG")) return std::move(*v);
  if (auto p = existingUserPath(kBaseNames[0])) return std::move(*p);
  if (auto p = existingSystemPath(kBaseNames[0])) {
    system_default = true;
    return std::move(*p);
  }
  return userPath(kBaseNames[0]);
}

lm::Result<std::string> resolveLayout(const std::string& wm_path, const Document& wm,
                                      bool& system_default) {
  std::string_view name = fileName(FileId::layout);
  // The home file wins even over the override variable: the compositor resolves
  // this file the same way, and both must edit and read one file.
  if (auto p = homeLocation(name); p && exists(*p)) return std::move(*p);
  if (auto v = fromVariable("LUMAREN_LAYOUT")) return std::move(*v);
  if (auto key = pathKey(wm, "layout")) {
    if (key->front() == '~' || key->front() == '/') {
      return expandHome(*key, lm::envNonEmpty("HOME"));
    }
    std::string_view dir = directoryOf(wm_path).value_or(".");
    std::string out(dir);
    if (out.back() != '/') out.push_back('/');
    out.append(*key);
    return out;
  }
  if (auto p = xdgLocation(name); p && exists(*p)) return std::move(*p);
  if (auto p = existingSystemPath(name)) {
    system_default = true;
    return std::move(*p);
  }
  return userPath(name);
}

// input and rules: variable, then the wm path key (relative values stay relative to
// the working directory), then the per-user files, then (input only) the defaults.
lm::Result<std::string> resolveKeyed(FileId id, const char* variable, const Document& wm,
                                     bool has_system_default, bool& system_default) {
  std::string_view name = fileName(id);
  if (auto v = fromVariable(variable)) return std::move(*v);
  if (auto key = pathKey(wm, schema::name(id))) {
    return expandHome(*key, lm::envNonEmpty("HOME"));
  }
  if (auto p = existingUserPath(name)) return std::move(*p);
  if (has_system_default) {
    if (auto p = existingSystemPath(name)) {
      system_default = true;
      return std::move(*p);
    }
  }
  return userPath(name);
}

lm::Result<std::string> resolvePlain(FileId id, const char* variable) {
  if (auto v = fromVariable(variable)) return std::move(*v);
  return userPath(fileName(id));
}

// The six files in their one order: each path is resolved only after the files before
// it are read, since the variables are read afresh per file and three rules need the wm
// text. load(id, path) reads a file and gives back its path; wmDocument() then gives
// the wm file's document; flag(id) receives whether a path is a system default.
template <class Load, class WmDocument, class Flag>
lm::Status resolveInOrder(Load load, WmDocument wmDocument, Flag flag) {
  const std::string wm_path = LM_TRY(load(FileId::wm, resolveWm(flag(FileId::wm))));
  const Document& wm = wmDocument();
  LM_TRY(load(FileId::layout, resolveLayout(wm_path, wm, flag(FileId::layout))));
  LM_TRY(load(FileId::input, resolveKeyed(FileId::input, "LUMAREN_INPUT", wm, true, flag(FileId::input))));
  LM_TRY(load(FileId::outputs, resolvePlain(FileId::outputs, "LUMAREN_OUTPUTS")));
  LM_TRY(load(FileId::rules, resolveKeyed(FileId::rules, "LUMAREN_RULES", wm, false, flag(FileId::rules))));
  LM_TRY(load(FileId::appearance, resolvePlain(FileId::appearance, "LUMAREN_APPEARANCE")));
  return {};
}

}  // namespace

std::string_view fileName(schema::FileId id) { return kBaseNames[static_cast<size_t>(id)]; }

lm::Result<Document> Document::read(const std::string& path) {
  // The transaction's reader: a FIFO or socket at a configuration path fails the
  // load instead of blocking it.
  auto text = LM_TRY(ConfigTransaction::readOptional(path, kMaxFileBytes + 1));
  return text ? Document(std::move(*text)) : Document();
}

lm::Result<std::string> userPath(std::string_view file_name) {
  if (auto p = xdgLocation(file_name)) return std::move(*p);
  if (auto p = homeLocation(file_name)) return std::move(*p);
  return lm::Error::ConfigPathUnavailable;
}

std::optional<std::string> existingUserPath(std::string_view file_name) {
  if (auto p = xdgLocation(file_name); p && exists(*p)) return p;
  if (auto p = homeLocation(file_name); p && exists(*p)) return p;
  return std::nullopt;
}

lm::Result<std::string> expandHome(std::string_view value,
                                   const std::optional<std::string>& home) {
  if (value.empty() || value.front() != '~') return std::string(value);
  if (!home || home->empty()) return lm::Error::HomeUnavailable;
  return join(*home, value.substr(1));
}

ConfigFiles::ConfigFiles() {
  for (size_t i = 0; i < schema::kFileCount; ++i) items[i].name = kBaseNames[i];
}

lm::Result<ConfigFiles> ConfigFiles::init() {
  ConfigFiles files;

  auto load = [&files](FileId id, lm::Result<std::string> path) -> lm::Result<std::string> {
    if (!path.has_value()) return path.error();
    File& f = files[id];
    f.path = std::move(*path);
    f.document = LM_TRY(Document::read(f.path));
    return f.path;
  };
  auto wm = [&files]() -> const Document& { return files[FileId::wm].document; };
  auto flag = [&files](FileId id) -> bool& { return files[id].system_default; };
  LM_TRY(resolveInOrder(load, wm, flag));
  return files;
}

lm::Result<bool> ConfigFiles::unchangedSince(const std::array<std::string_view, schema::kFileCount>& paths,
                                             const std::array<std::string_view, schema::kFileCount>& texts,
                                             const Document* wm) {
  bool same = true;
  bool system_default = false;  // a path equal to the one loaded had the same origin
  // Sized for the largest file at once, so no file grows it again.
  std::string text;
  text.reserve(kMaxFileBytes + 1);
  auto read = [&](FileId id, lm::Result<std::string> path) -> lm::Result<std::string> {
    if (!path.has_value()) return path.error();
    const size_t i = static_cast<size_t>(id);
    LM_TRY(ConfigTransaction::readOptionalInto(*path, kMaxFileBytes + 1, text));
    same = same && *path == paths[i] && text == texts[i];
    return std::move(*path);
  };

  // Asked for right after the wm file is read, while `text` still holds it.
  std::optional<Document> fresh_wm;
  auto keys = [&]() -> const Document& {
    if (same && wm != nullptr) return *wm;
    fresh_wm.emplace(std::move(text));
    text = std::string();
    text.reserve(kMaxFileBytes + 1);
    return *fresh_wm;
  };
  auto flag = [&system_default](FileId) -> bool& { return system_default; };
  LM_TRY(resolveInOrder(read, keys, flag));
  return same;
}

lm::Result<bool> fileExists(const std::string& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), F_OK, 0) == 0) return true;
  if (errno == ENOENT) return false;
  return lm::errnoError(errno);
}

}  // namespace ConfigDocument
