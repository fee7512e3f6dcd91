#pragma once
// What GTK itself would read: the desktop_readers helper runs GLib's key-file reader
// and Pango with fontconfig. Each call gives nothing where those libraries are
// missing; the caller then skips.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace lmtest {

inline std::optional<RunResult> desktopReader(const std::vector<std::string>& args,
                                              const std::vector<std::string>& env = {"PATH=/usr/bin:/bin"}) {
  std::vector<std::string> argv = {LUMAREN_BIN_desktop_readers};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run(argv, env);
  if (r.status == 77) return std::nullopt;
  EXPECT_EQ(r.status, 0) << r.err;
  return r;
}

// How GLib loads the file: "refused", or per key ("s:name" a string, "i:name" an
// integer) "absent", "unreadable" or "=" and the value.
inline std::optional<std::vector<std::string>> glibKeyFile(const std::string& path, const std::string& group,
                                                           const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"keyfile", path, group};
  args.insert(args.end(), keys.begin(), keys.end());
  auto r = desktopReader(args);
  if (!r) return std::nullopt;
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < r->out.size()) {
    size_t nl = r->out.find('\n', pos);
    std::string line = r->out.substr(pos, nl - pos);
    pos = nl == std::string::npos ? r->out.size() : nl + 1;
    if (line.starts_with("value ")) {
      std::string value = "=";
      for (size_t i = 6; i + 1 < line.size(); i += 2) value.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
      line = value;
    }
    out.push_back(line);
  }
  return out;
}

// How GLib loads each of the texts (desktop_readers keyfile-batch): one description
// per text, "refused\n" or its groups and keys, each ended by "end\n".
inline std::optional<std::vector<std::string>> glibKeyFiles(const std::vector<std::string>& texts) {
  std::string input;
  for (const std::string& text : texts) input += std::to_string(text.size()) + "\n" + text;
  std::vector<std::string> argv = {LUMAREN_BIN_desktop_readers, "keyfile-batch"};
  RunResult r = run(argv, {"PATH=/usr/bin:/bin"}, input);
  if (r.status == 77) return std::nullopt;
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  for (size_t pos = 0; pos < r.out.size();) {
    size_t end = r.out.find("end\n", pos);
    size_t refused = r.out.compare(pos, 8, "refused\n") == 0 ? pos + 8 : std::string::npos;
    size_t next = refused != std::string::npos ? refused : end == std::string::npos ? r.out.size() : end + 4;
    out.push_back(r.out.substr(pos, next - pos));
    pos = next;
  }
  return out;
}

// The code points GLib takes for letters or digits, as lines "first last" in
// hexadecimal.
inline std::optional<std::string> glibLetters() {
  auto r = desktopReader({"letters"});
  if (!r) return std::nullopt;
  return r->out;
}

// fontconfig's own weight conversions (desktop_readers fontconfig-weights).
inline std::optional<std::string> fontconfigWeights() {
  auto r = desktopReader({"fontconfig-weights"});
  if (!r) return std::nullopt;
  return r->out;
}

// The face Pango loads for a description, as "family\tstyle", under `env`
// (FONTCONFIG_FILE and a cache directory).
inline std::optional<std::string> pangoLoads(const std::string& description, const std::vector<std::string>& env) {
  auto r = desktopReader({"pango-load", description}, env);
  if (!r) return std::nullopt;
  return r->out;
}

// Where the face Pango loads for a description lies, as "index\tfile\n" in
// fontconfig's words, under `env`.
inline std::optional<std::string> pangoLoadsFile(const std::string& description, const std::vector<std::string>& env) {
  auto r = desktopReader({"pango-file", description}, env);
  if (!r) return std::nullopt;
  return r->out;
}

// How Pango reads a description: family, weight, style, stretch, size, variant and
// gravity lines.
inline std::optional<std::string> pangoReads(const std::string& description) {
  auto r = desktopReader({"pango-parse", description});
  if (!r) return std::nullopt;
  return r->out;
}

}  // namespace lmtest
