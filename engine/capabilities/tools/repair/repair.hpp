// Repair of tool-call arguments that are not valid JSON: Windows paths with single backslashes, raw
// line breaks inside strings, Markdown fences around the object, single quotes, missing or
// trailing commas, unquoted keys, missing closing braces, or text that is JSON only in spirit.
// Nothing here fails: when no repair helps, the text is handed on as received and the tool reports
// its own argument error. The middleware also turns string values into arrays or objects where the
// tool's schema asks for those. Pure functions; objects come out compact with sorted keys.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "engine/kernel/middleware.hpp"

namespace nimbrell::repair {

// Argument texts longer than this are handed on unchanged.
inline constexpr std::size_t max_repair_bytes = 524'288;

// The argument text to use for a call of `tool_name`.
[[nodiscard]] std::string repair_tool_call_arguments(std::string_view tool_name, std::string_view arguments);

// The nine syntactic passes (escapes, control characters, fences, quotes, commas, keys, trailing
// commas, wrapping, braces); the result need not parse.
[[nodiscard]] std::string repair_json_text(std::string_view text);

// `edit_file` arguments found by their quoted keys; none when they cannot be.
[[nodiscard]] std::optional<korvane::json::Value> recover_edit_file_arguments(std::string_view text);

// `task` arguments (a list of tasks) found by their quoted field keys; none when no task is whole.
[[nodiscard]] std::optional<korvane::json::Value> recover_task_arguments(std::string_view text);

// Every key and value pair that can be picked out of `text`, as one flat object.
[[nodiscard]] korvane::json::Value scrape_flat_object(std::string_view text);

// The lenient unescaping of the recoveries ("\u" stays as written).
[[nodiscard]] std::string unescape_text(std::string_view text);

// Adds the strings among the elements of a "type" array to `types`; elements of other kinds are
// passed over.
void add_type_names(korvane::json::Value const& elements, std::set<std::string>& types);

// Adds the type names `schema` allows ("type", and through anyOf/oneOf/allOf, nine levels deep).
void collect_schema_types(korvane::json::Value const& schema, std::set<std::string>& types, int depth);

// Repairs every call's arguments before it runs; never refuses a call.
class ArgumentRepairMiddleware final : public Middleware {
public:
    [[nodiscard]] korvane::async::Task<MiddlewareDecision>
    before_tool(ToolCall& call, std::shared_ptr<Tool> const& tool,
                std::shared_ptr<PendingRequests> const& host_requests) override;
};

} // namespace nimbrell::repair
