#pragma once
// Path pieces shared by the transaction's source files.
#include <optional>
#include <string>
#include <string_view>

namespace ConfigTransaction::detail {

// The directory part of path with trailing slashes ignored: "/" for "/x", none for
// "x" and for "/".
std::optional<std::string> parentOf(std::string_view path);
// The last component of path with trailing slashes ignored.
std::string baseOf(std::string_view path);

}  // namespace ConfigTransaction::detail
