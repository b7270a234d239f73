// Request bodies written to disk for debugging, when NIMBRELL_WIRE_DUMP asks for it. A dump is
// a debugging aid: it never fails or delays the request it belongs to, and it never holds the
// request headers, where the key travels.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/http/environment.hpp"
#include "base/json/value.hpp"

namespace nimbrell::provider {

// Writes the request body to "<seq>-<secs>.<nanos>-<label>.req.json" in `folder` when
// NIMBRELL_WIRE_DUMP is exactly "1" and a folder is given, as a new file with mode 0600 (it holds
// the whole conversation). Never fails and never throws; a failure only means no file. Request
// headers, where the key travels, are never dumped.
void wire_dump(std::optional<std::filesystem::path> const& folder, std::string_view label,
               korvane::json::Value const& body,
               korvane::http::EnvLookup const& env = korvane::http::process_environment());

} // namespace nimbrell::provider
