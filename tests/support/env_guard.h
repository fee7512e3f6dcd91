#pragma once
// Code under test reads HOME, XDG_* and LUMAREN_* from this very process, so a unit
// test that points them into its temporary tree must put them back, or the next test
// (and the real HOME) would see them.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lmtest {

// Every variable touched through it gets back the value it had before its first
// touch (or is unset again) when the guard goes away.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  // Sets the variable, or unsets it when `value` is none.
  void set(const std::string& name, const std::optional<std::string>& value) {
    remember(name);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  void remember(const std::string& name) {
    for (const auto& entry : saved_) {
      if (entry.first == name) return;
    }
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace lmtest
