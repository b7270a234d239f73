// The JSON value type used across Korvane. Objects keep their keys in ascending byte order, which
// is the order generic JSON objects are written back in.
#pragma once

#include <nlohmann/json.hpp>

namespace korvane::json {

using Value = nlohmann::json;

} // namespace korvane::json
