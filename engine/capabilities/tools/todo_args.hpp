// The argument record of the to-do tool `todowrite`: the complete task list, one `RawItem` per
// task, in display order. The tool reads it from the call's arguments, and the desktop host's
// to-do hooks read it back from stored tool calls to rebuild the current list; both read from a
// parsed JSON value. Reading checks shapes only: the status is taken as written ("done" reads
// fine) and the tool refuses anything but "pending", "in_progress" and "completed" itself.
#pragma once

#include "base/json/read_error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

#include <expected>
#include <string>
#include <type_traits>
#include <vector>

namespace nimbrell::todo {

// One task as the model wrote it.
struct RawItem {
    std::string content;
    std::string status;

    [[nodiscard]] static std::expected<RawItem, korvane::json::ReadError>
    from_json_value(korvane::json::Value const& value);

    friend bool operator==(RawItem const&, RawItem const&) = default;
};

// The whole list; errors name it "struct Args".
struct Args {
    std::vector<RawItem> todos;

    [[nodiscard]] static std::expected<Args, korvane::json::ReadError>
    from_json_value(korvane::json::Value const& value);

    friend bool operator==(Args const&, Args const&) = default;
};

// Descriptions for the positioned reader (base/json/reader.hpp).
[[nodiscard]] korvane::json::Record<RawItem> const& json_record(std::type_identity<RawItem>);
[[nodiscard]] korvane::json::Record<Args> const& json_record(std::type_identity<Args>);

} // namespace nimbrell::todo
