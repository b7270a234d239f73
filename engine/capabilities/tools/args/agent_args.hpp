// Argument records of the tools that work on the agent's own state rather than on files or the
// network: `memory` (stored notes), `use_skill` (skills) and `report_finding` (findings of a
// review). Read them with `tool_args::parse` (tool_args.hpp). Actions, scopes and priorities are
// texts here; which values are allowed is each tool's check.
#pragma once

#include "base/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace nimbrell {

namespace memory {

// `memory`: an action on the stored notes, with what it needs.
struct Args {
    std::string action;
    std::optional<std::string> content;
    std::optional<std::string> keyword;
    std::optional<std::string> scope;
    friend bool operator==(Args const&, Args const&) = default;
};
korvane::json::Record<Args> const& json_record(std::type_identity<Args>);

} // namespace memory

namespace use_skill {

// `use_skill`: the skill to load and the arguments handed to it.
struct Args {
    std::string name;
    std::optional<std::string> arguments;
    friend bool operator==(Args const&, Args const&) = default;
};
korvane::json::Record<Args> const& json_record(std::type_identity<Args>);

} // namespace use_skill

namespace report_finding {

// `report_finding`: one finding of a review, placed at lines of a file.
struct Args {
    std::string title;
    std::string body;
    std::string priority;
    float confidence = 0; // any JSON number; an integer 1 is 1.0
    std::string file_path;
    std::uint32_t line_start = 0;
    std::optional<std::uint32_t> line_end;
    std::optional<std::string> suggestion;
    std::optional<std::string> suggested_code;
    friend bool operator==(Args const&, Args const&) = default;
};
korvane::json::Record<Args> const& json_record(std::type_identity<Args>);

} // namespace report_finding

} // namespace nimbrell
