#pragma once
// Hermetic runs of the built programs: a private temporary tree for HOME and the XDG
// directories, an environment built from nothing, and captured output.
#include <string>
#include <string_view>
#include <vector>

namespace lmtest {

// A fresh directory under /tmp (short, so socket paths stay under 108 bytes),
// removed with everything in it when the object goes away.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number when killed
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with exactly `env`, feeding `input` on standard input.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::string_view input = {}, const std::string& cwd = {});

// The environment a test of lumaren-config starts from: HOME and every XDG directory
// inside `root`, the six file overrides pointing into root/config/lumaren, no socket,
// PATH limited to `path` (default: the plain system directories).
struct Sandbox {
  TempDir root;
  std::string home, config_home, state_home, data_home;
  std::vector<std::string> extra;  // more NAME=value entries
  std::string path = "/usr/bin:/bin";
  bool overrides = true;

  Sandbox();
  std::string configDir() const { return config_home + "/lumaren"; }
  std::string file(std::string_view name) const { return configDir() + "/" + std::string(name) + ".toml"; }
  std::vector<std::string> env() const;
  RunResult config(const std::vector<std::string>& args, std::string_view input = {}) const;
};

void writeFile(const std::string& path, std::string_view content, unsigned mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
void makeDirs(const std::string& path);
// The names in a directory, sorted, without "." and ".."; none when it cannot be read.
std::vector<std::string> listDir(const std::string& dir);

}  // namespace lmtest
