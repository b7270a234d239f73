/*
 * Tells the engine's JSON record reader how each MCP configuration record maps onto JSON keys, and
 * offers two entry points that read text into those records. Each json_record overload returns a
 * table of fields for one record type, chosen by its std::type_identity tag and built once on
 * first use. Both entry points go through one helper. It limits nesting depth and, on failure,
 * strips every quoted string value from the error before returning it.
 */
#include "engine/capabilities/mcp/config_file.hpp"

#include "base/json/depth_limit.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/redact.hpp"

#include <utility>

namespace nimbrell::mcp {

namespace json = korvane::json;

// A field marked or_default may be absent and then keeps the member's default. As the tests show,
// null is still a type error for it, while the std::optional members take null as absence.
json::Record<McpAuthEntry> const& json_record(std::type_identity<McpAuthEntry>) {
    // The static local is built once, on the first call, and later calls return the same table.
    static json::Record<McpAuthEntry> const record{
        "McpAuthEntry",
        {
            json::field("type", &McpAuthEntry::type),
            json::field("provider", &McpAuthEntry::provider),
            json::field("issuer", &McpAuthEntry::issuer),
            json::field("resource", &McpAuthEntry::resource),
            json::field("client_id", &McpAuthEntry::client_id),
            json::field("client_secret_env", &McpAuthEntry::client_secret_env),
            json::field("scopes", &McpAuthEntry::scopes).or_default(),
            json::field("bearer", &McpAuthEntry::bearer),
            json::field("header", &McpAuthEntry::header),
        }};
    return record;
}

json::Record<McpServerEntry> const& json_record(std::type_identity<McpServerEntry>) {
    static json::Record<McpServerEntry> const record{
        "McpServerEntry",
        {
            json::field("type", &McpServerEntry::type),
            json::field("disabled", &McpServerEntry::disabled).or_default(),
            json::field("command", &McpServerEntry::command),
            json::field("args", &McpServerEntry::args),
            json::field("env", &McpServerEntry::env),
            json::field("url", &McpServerEntry::url),
            json::field("headers", &McpServerEntry::headers),
            json::field("auth", &McpServerEntry::auth),
            json::field("timeout_ms", &McpServerEntry::timeout_ms),
            json::field("trust", &McpServerEntry::trust).or_default(),
            json::field("autoApprove", &McpServerEntry::auto_approve).alias("auto_approve").or_default(),
        }};
    return record;
}

json::Record<McpConfigFile> const& json_record(std::type_identity<McpConfigFile>) {
    static json::Record<McpConfigFile> const record{
        "McpConfigFile",
        {
            json::field("mcpServers", &McpConfigFile::mcp_servers).alias("servers").or_default(),
        }};
    return record;
}

namespace {

template <class R>
std::expected<R, ReadError> read_secret_bearing(std::string_view text) {
    // The depth limit covers the whole text, including values under unknown keys that are
    // otherwise skipped.
    auto read = json::read_text_depth_limited<R>(text);
    // The error is rewritten so that its message names the kind of a string value and never its
    // content. For example, a token given where "headers" expects a map gives "invalid type:
    // string, expected a map".
    if (!read) return std::unexpected(json::without_string_values(std::move(read.error())));
    return read;
}

} // namespace

std::expected<McpAuthEntry, ReadError> McpAuthEntry::from_json_text(std::string_view text) {
    return read_secret_bearing<McpAuthEntry>(text);
}

std::expected<McpConfigFile, ReadError> McpConfigFile::from_json_text(std::string_view text) {
    return read_secret_bearing<McpConfigFile>(text);
}

} // namespace nimbrell::mcp
