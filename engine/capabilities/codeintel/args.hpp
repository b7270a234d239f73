// The argument records of the ten code-intelligence tools, one `Args` per tool in a namespace
// named after the tool. Each tool reads the JSON text the model wrote for its call with
// `Args::parse` before doing any work, so a malformed call has no side effect.
//
// The reading is strict about what a tool needs and tolerant of the rest: unknown keys are
// skipped (a model that adds stray keys still gets through), while a missing required key, a
// wrong JSON type, a number in quotes, a fraction or a misspelt operation fails the read with the
// reader's positioned message, which the tool embeds in its invalid-arguments answer. There are no
// defaults here: where a tool needs a value for an absent field it supplies it itself, and string
// contents are never checked (an empty symbol reads as empty).
#pragma once

#include "base/json/read_error.hpp"
#include "engine/capabilities/codeintel/operation_names.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrell::codeintel {

namespace list_symbols {
// Lists the symbols of one source file.
struct Args {
    std::string file_path;

    bool operator==(Args const&) const = default;
    [[nodiscard]] static std::expected<Args, korvane::json::ReadError> parse(std::string_view text);
};
} // namespace list_symbols

namespace read_symbol {
// Reads one symbol's source.
struct Args {
    std::string file_path;
    std::string symbol;

    bool operator==(Args const&) const = default;
    [[nodiscard]] static std::expected<Args, korvane::json::ReadError> parse(std::string_view text);
};
} // namespace read_symbol

namespace find_references {
// Searches the references of a symbol.
struct Args {
    std::string symbol;
    std::optional<std::string> path; // where to search; the tool searches "." when absent

    bool operator==(Args const&) const = default;
    [[nodiscard]] static std::expected<Args, korvane::json::ReadError> parse(std::string_view text);
};
} // namespace find_references

namespace trace_callers {
// Traces who calls a symbol.
struct Args {
    std::string symbol;
    std::optional<std::uint64_t> depth; // the tool uses 3 when absent, at most 5

    bool operator==(Args const&) const = default;
    [[nodiscard]] static std::expected<Args, korvane::json::ReadError> parse(std::string_view text);
};
} // namespace trace_callers

namespace trace_callees {
// Traces what a symbol calls.
struct Args {
    std::string symbol;
    std::optional<std::uint64_t> depth; // as for trace_callers

    bool operator==(Args const&) const = default;
    [[nodiscard]] static std::expected<Args, korvane::json::ReadError> parse(std::string_view text);
};
} // namespace trace_callees

namespace trace_chain {
// Finds a call chain between two symbols.
struct Args {
    std::string from;
    std::string to;

    bool operator==(Args const&) const = default;
    [[nodiscard]] static std::expected<Args, korvane::json::ReadError> parse(std::string_view text);
};
} // namespace trace_chain

namespace blast_radius {
// Estimates which files depend on one file.
struct Args {
    std::string file;

    bool operator==(Args const&) const = default;
    [[nodiscard]] static std::expected<Args, korvane::json::ReadError> parse(std::string_view text);
};
} // namespace blast_radius

namespace file_dependencies {
// Shows what one file depends on.
struct Args {
    std::string file;

    bool operator==(Args const&) const = default;
    [[nodiscard]] static std::expected<Args, korvane::json::ReadError> parse(std::string_view text);
};
} // namespace file_dependencies

namespace lsp {
// One language-server query; positions count from 1, which the tool checks, not the reader.
struct Args {
    LspOperation operation = LspOperation::Definition; // read as operation_names.hpp says
    std::string file_path;
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> character;
    std::optional<std::string> severity; // the filter of a diagnostics query

    bool operator==(Args const&) const = default;
    [[nodiscard]] static std::expected<Args, korvane::json::ReadError> parse(std::string_view text);
};
} // namespace lsp

namespace diagnostics {
// Asks for the diagnostics the language servers hold, of one file when given.
struct Args {
    std::optional<std::string> file_path;
    std::optional<std::string> severity; // checked by the tool

    bool operator==(Args const&) const = default;
    [[nodiscard]] static std::expected<Args, korvane::json::ReadError> parse(std::string_view text);
};
} // namespace diagnostics

} // namespace nimbrell::codeintel
