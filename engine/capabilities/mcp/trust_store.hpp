// The MCP trust store "mcp_trust.json" in the engine home: the project folders whose own
// ".mcp.json" servers the user allowed to start. Each project is stored under the fingerprint of
// its folder path (`tool_paths::path_fingerprint`), so a folder is trusted exactly when its
// fingerprint is a key of `projects`. This module only reads the file; loading it (and treating a
// missing or malformed file as an empty store) and the trust decisions are the registry's.
//
// Reading follows the engine's record rules: exact keys, other keys ignored, "version" or
// "projects" given twice is "duplicate field `<key>`", null is refused, each record is also
// accepted as an array of its fields by position, arrays and objects nest at most 127 deep anywhere
// in the text, and errors end in " at line L column C".
#pragma once

#include "base/json/read_error.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace nimbrell::mcp {

using korvane::json::ReadError;

// One trusted project.
struct TrustEntry {
    // The folder path itself, as it was trusted.
    std::string path;

    bool operator==(TrustEntry const&) const = default;
};

// The whole store.
struct TrustStore {
    // The format version: read, not interpreted.
    std::uint32_t version = 1;
    // Trusted projects by folder fingerprint; a key given twice keeps the later entry.
    std::map<std::string, TrustEntry> projects;

    // Reads the text of "mcp_trust.json".
    [[nodiscard]] static std::expected<TrustStore, ReadError> from_json_text(std::string_view text);
};

namespace json_forms {

// The text of "mcp_trust.json" to a store (the same reader as `TrustStore::from_json_text`).
[[nodiscard]] std::expected<TrustStore, ReadError> read_trust_store(std::string_view text);
// The JSON text of a store's "projects" object to its entries by key.
[[nodiscard]] std::expected<std::map<std::string, TrustEntry>, ReadError> read_trust_projects(std::string_view text);
// The JSON text of one entry.
[[nodiscard]] std::expected<TrustEntry, ReadError> read_trust_entry(std::string_view text);

} // namespace json_forms

} // namespace nimbrell::mcp
