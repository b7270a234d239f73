// Reading errors of records that hold secrets (access tokens, bearer headers, environment values
// of configured servers). A wrong-kind message quotes the string it met ("invalid type: string
// \"sk-...\", expected a boolean"), and the texts of these errors go to logs and to the user; a
// token pasted into the wrong place must not travel with them. The redacted message keeps the
// kind of what was found and where, and drops what the string said.
#pragma once

#include "base/json/read_error.hpp"

#include <string>
#include <string_view>

namespace korvane::json {

// `message` with the text of every quoted string value removed: "invalid type: string \"x\",
// expected u64" becomes "invalid type: string, expected u64". Keys named in backticks (missing or
// duplicate fields) are the record's own and stay.
[[nodiscard]] std::string without_string_values(std::string_view message);

// The error with its message redacted as above; the position is kept.
[[nodiscard]] ReadError without_string_values(ReadError error);

} // namespace korvane::json
