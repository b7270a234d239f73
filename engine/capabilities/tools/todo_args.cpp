/*
 * Reads the to-do tool's argument records from parsed JSON. Each from_json_value hands off to
 * json::read_value, which finds the fields through the json_record overloads below.
 */
#include "engine/capabilities/tools/todo_args.hpp"

#include "base/json/reader.hpp"

namespace nimbrell::todo {

namespace json = korvane::json;

std::expected<RawItem, json::ReadError> RawItem::from_json_value(json::Value const& value) {
    return json::read_value<RawItem>(value);
}

std::expected<Args, json::ReadError> Args::from_json_value(json::Value const& value) {
    return json::read_value<Args>(value);
}

json::Record<RawItem> const& json_record(std::type_identity<RawItem>) {
    // Built once on first use. The test reads the array ["ship","done"] as content then status,
    // following this field order.
    static json::Record<RawItem> const record{"RawItem",
                                              {
                                                  json::field("content", &RawItem::content),
                                                  json::field("status", &RawItem::status),
                                              }};
    return record;
}

json::Record<Args> const& json_record(std::type_identity<Args>) {
    // "Args" is the name error texts use, as in "expected struct Args".
    static json::Record<Args> const record{"Args", {json::field("todos", &Args::todos)}};
    return record;
}

} // namespace nimbrell::todo
