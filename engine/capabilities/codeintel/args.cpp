/*
 * Gives each tool's Args a JSON description mapping keys to members, and a parse that hands the
 * text to the reader with that description. Each record is a function-local static, built on the
 * first call and reused by every later parse of that tool. A json_record must stay in the same
 * namespace as its Args, or the reader will not find it.
 */
#include "engine/capabilities/codeintel/args.hpp"

#include "base/json/reader.hpp"
#include "base/json/record.hpp"

namespace nimbrell::codeintel {

namespace json = korvane::json;

// Each description sits in its record's namespace, where the reader finds it by argument-dependent
// lookup. Every record is named "Args" in messages, as the tools show them to the model.

namespace list_symbols {
// The static keyword gives internal linkage, so this description is visible only in this file.
static json::Record<Args> const& json_record(std::type_identity<Args>) {
    // The single key "file_path" fills the member of the same name.
    static json::Record<Args> const record{"Args", {json::field("file_path", &Args::file_path)}};
    return record;
}
// Returns the filled Args or the reader's error; nothing is defaulted or checked here.
std::expected<Args, json::ReadError> Args::parse(std::string_view text) {
    return json::read_text<Args>(text);
}
} // namespace list_symbols

namespace read_symbol {
static json::Record<Args> const& json_record(std::type_identity<Args>) {
    // Both keys are read as strings into their members.
    static json::Record<Args> const record{"Args",
                                           {
                                               json::field("file_path", &Args::file_path),
                                               json::field("symbol", &Args::symbol),
                                           }};
    return record;
}
std::expected<Args, json::ReadError> Args::parse(std::string_view text) {
    return json::read_text<Args>(text);
}
} // namespace read_symbol

namespace find_references {
static json::Record<Args> const& json_record(std::type_identity<Args>) {
    // path is a std::optional member, described here without an explicit kind.
    static json::Record<Args> const record{"Args",
                                           {
                                               json::field("symbol", &Args::symbol),
                                               json::field("path", &Args::path),
                                           }};
    return record;
}
std::expected<Args, json::ReadError> Args::parse(std::string_view text) {
    return json::read_text<Args>(text);
}
} // namespace find_references

namespace trace_callers {
static json::Record<Args> const& json_record(std::type_identity<Args>) {
    // depth is given an explicit kind, an optional unsigned size, so it is read as a whole number
    // into the std::optional member.
    static json::Record<Args> const record{"Args",
                                           {
                                               json::field("symbol", &Args::symbol),
                                               json::field("depth", &Args::depth, json::optional(json::usize())),
                                           }};
    return record;
}
std::expected<Args, json::ReadError> Args::parse(std::string_view text) {
    return json::read_text<Args>(text);
}
} // namespace trace_callers

namespace trace_callees {
static json::Record<Args> const& json_record(std::type_identity<Args>) {
    // Same description as trace_callers, bound to this namespace's own Args.
    static json::Record<Args> const record{"Args",
                                           {
                                               json::field("symbol", &Args::symbol),
                                               json::field("depth", &Args::depth, json::optional(json::usize())),
                                           }};
    return record;
}
std::expected<Args, json::ReadError> Args::parse(std::string_view text) {
    return json::read_text<Args>(text);
}
} // namespace trace_callees

namespace trace_chain {
static json::Record<Args> const& json_record(std::type_identity<Args>) {
    // The keys "from" and "to" fill the two ends of the chain.
    static json::Record<Args> const record{"Args",
                                           {
                                               json::field("from", &Args::from),
                                               json::field("to", &Args::to),
                                           }};
    return record;
}
std::expected<Args, json::ReadError> Args::parse(std::string_view text) {
    return json::read_text<Args>(text);
}
} // namespace trace_chain

namespace blast_radius {
static json::Record<Args> const& json_record(std::type_identity<Args>) {
    // blast_radius and file_dependencies use the same "file" key and record shape; they differ
    // only in the Args type each one fills.
    static json::Record<Args> const record{"Args", {json::field("file", &Args::file)}};
    return record;
}
std::expected<Args, json::ReadError> Args::parse(std::string_view text) {
    return json::read_text<Args>(text);
}
} // namespace blast_radius

namespace file_dependencies {
static json::Record<Args> const& json_record(std::type_identity<Args>) {
    // Identical to blast_radius's record, but bound to this namespace's Args.
    static json::Record<Args> const record{"Args", {json::field("file", &Args::file)}};
    return record;
}
std::expected<Args, json::ReadError> Args::parse(std::string_view text) {
    return json::read_text<Args>(text);
}
} // namespace file_dependencies

namespace lsp {
static json::Record<Args> const& json_record(std::type_identity<Args>) {
    // Keys come from kLspToolArgKeys by position: 0 operation, 1 file_path, 2 line, 3 character, 4
    // severity. Reordering that array would bind keys to the wrong members. The operation name is
    // read into the enum through lsp_operation_kind().
    static json::Record<Args> const record{"Args",
                                           {
                                               json::field(kLspToolArgKeys[0], &Args::operation, lsp_operation_kind()),
                                               json::field(kLspToolArgKeys[1], &Args::file_path),
                                               json::field(kLspToolArgKeys[2], &Args::line),
                                               json::field(kLspToolArgKeys[3], &Args::character),
                                               json::field(kLspToolArgKeys[4], &Args::severity),
                                           }};
    return record;
}
// Returns the reader's error unchanged; the checks on positions and severity are left to the tool.
std::expected<Args, json::ReadError> Args::parse(std::string_view text) {
    return json::read_text<Args>(text);
}
} // namespace lsp

namespace diagnostics {
static json::Record<Args> const& json_record(std::type_identity<Args>) {
    // Keys come from kDiagnosticsArgKeys by position, 0 for file_path and 1 for severity, so that
    // array's order must match these members.
    static json::Record<Args> const record{"Args",
                                           {
                                               json::field(kDiagnosticsArgKeys[0], &Args::file_path),
                                               json::field(kDiagnosticsArgKeys[1], &Args::severity),
                                           }};
    return record;
}
// Both fields are optional, so a call may name neither one.
std::expected<Args, json::ReadError> Args::parse(std::string_view text) {
    return json::read_text<Args>(text);
}
} // namespace diagnostics

} // namespace nimbrell::codeintel
