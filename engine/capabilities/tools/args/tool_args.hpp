// Reading a tool call's argument text into the tool's argument record. Every engine tool gets its
// arguments as the JSON text the model wrote and reads it here, in one pass straight into the
// record, by the same rules for all: an object (keys exact, unknown keys skipped, a key given twice
// refused) or an array of the fields in record order. A failure names what went wrong and where
// ("missing field `query` at line 1 column 2"); tools pass it on to the model, so the texts are
// fixed. The records themselves live in file_args.hpp, shell_args.hpp, web_args.hpp and
// agent_args.hpp.
#pragma once

#include "base/json/read_error.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"

#include <expected>
#include <string_view>

namespace nimbrell::tool_args {

// Reads the argument text of one call into record Args.
template <class Args>
requires korvane::json::Described<Args>
[[nodiscard]] std::expected<Args, korvane::json::ReadError> parse(std::string_view text) {
    return korvane::json::read_text<Args>(text);
}

} // namespace nimbrell::tool_args
