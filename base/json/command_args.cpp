/*
 * Builds the texts the argument readers return: find_arg looks a key up or rejects a bytes
 * payload, missing_arg and invalid_args wrap a reader error in the common prefix, and reject and
 * encode_empty_reply give the plain replies.
 */
#include "base/json/command_args.hpp"

#include <string>

namespace korvane::json {

// The reader error is embedded unchanged; for command "x", key "count" and error "invalid type:
// ...", the text is "invalid args `count` for command `x`: invalid type: ...".
CommandRejection invalid_args(std::string_view command, std::string_view key, std::string_view reader_error) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += reader_error;
    return Value(std::move(text));
}

namespace detail {

std::expected<Value const*, CommandRejection> find_arg(CommandArgs const& args, std::string_view command,
                                                       std::string_view key) {
    // Checked before the key lookup, so a bytes payload rejects optional arguments as well.
    if (std::holds_alternative<std::vector<std::byte>>(args)) {
        std::string error = "command ";
        error += command;
        error += " expected a value for key ";
        error += key;
        error += " but the IPC call used a bytes payload";
        return std::unexpected(invalid_args(command, key, error));
    }
    Value const& value = std::get<Value>(args);
    // Arguments that are not an object count as a missing key: decode_arg then rejects it as
    // required, while decode_optional_arg treats it as absent.
    if (!value.is_object()) return nullptr;
    auto const it = value.find(key);
    if (it == value.end()) return nullptr;
    // Points into `args`, so it is valid only while the caller's arguments live.
    return &*it;
}

CommandRejection missing_arg(std::string_view command, std::string_view key) {
    std::string error = "command ";
    error += command;
    error += " missing required key ";
    error += key;
    return invalid_args(command, key, error);
}

} // namespace detail

std::expected<std::string, CommandRejection> decode_string_arg(CommandArgs const& args, std::string_view command,
                                                               std::string_view key) {
    return decode_arg<std::string>(args, command, key);
}

std::string encode_empty_reply() {
    return "null";
}

CommandRejection reject(std::string_view message) {
    return Value(std::string(message));
}

} // namespace korvane::json
