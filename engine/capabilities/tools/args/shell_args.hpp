// Argument record of the `bash` tool. Read it with `tool_args::parse` (tool_args.hpp); the timeout
// is a JSON integer (30.0 is refused, as a fraction would be), and its limits are the tool's.
#pragma once

#include "base/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace nimbrell::bash {

// `bash`: one command line and an optional timeout.
struct Args {
    std::string command;
    std::optional<std::uint64_t> timeout;
    friend bool operator==(Args const&, Args const&) = default;
};
korvane::json::Record<Args> const& json_record(std::type_identity<Args>);

} // namespace nimbrell::bash
