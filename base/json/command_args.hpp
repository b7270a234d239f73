// Taking a front-end command's arguments and encoding its reply. The page sends each command as a
// name and one JSON object keyed by argument (lower camel case: "sessionId"); the shell may also
// hand over raw bytes instead. Each argument is read by the reader of its type (base/json/reader.hpp)
// from the parsed value; a failure becomes the command's rejection, the JSON string
//     "invalid args `<key>` for command `<name>`: <reader error>"
// where the reader error of a missing argument (or of arguments that are not an object) is
// "command <name> missing required key <key>", and that of a bytes payload "command <name> expected
// a value for key <key> but the IPC call used a bytes payload". An optional argument that is
// missing or null, or whose arguments are not an object, is absent.
//
// A successful reply is the compact text of its record (null for none); a body's error text is
// rejected as that text as a JSON string.
#pragma once

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/record_write.hpp"
#include "base/json/value.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::json {

// A command call's arguments as the shell hands them over: one JSON value, or raw bytes.
using CommandArgs = std::variant<Value, std::vector<std::byte>>;

// The rejection of a command as the page receives it: a JSON string value.
using CommandRejection = Value;

// "invalid args `<key>` for command `<name>`: <reader error>" as a JSON string.
[[nodiscard]] CommandRejection invalid_args(std::string_view command, std::string_view key,
                                            std::string_view reader_error);

namespace detail {
// The argument's value, nullptr when the key is missing or the arguments are not an object; the
// rejection for a bytes payload.
[[nodiscard]] std::expected<Value const*, CommandRejection> find_arg(CommandArgs const& args, std::string_view command,
                                                                     std::string_view key);
// The rejection of a missing required argument.
[[nodiscard]] CommandRejection missing_arg(std::string_view command, std::string_view key);
} // namespace detail

// The required argument `key` of command `command`, read by `kind`.
template <class T>
[[nodiscard]] std::expected<T, CommandRejection> decode_arg(CommandArgs const& args, std::string_view command,
                                                            std::string_view key,
                                                            KindOf<T> const& kind = json::kind<T>()) {
    auto found = detail::find_arg(args, command, key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == nullptr) return std::unexpected(detail::missing_arg(command, key));
    auto value = read_value<T>(**found, kind);
    if (!value) return std::unexpected(invalid_args(command, key, value.error().message));
    return std::move(*value);
}

// The optional argument `key`: none when missing, null, or when the arguments are not an object.
template <class T>
[[nodiscard]] std::expected<std::optional<T>, CommandRejection>
decode_optional_arg(CommandArgs const& args, std::string_view command, std::string_view key,
                    KindOf<T> const& kind = json::kind<T>()) {
    auto found = detail::find_arg(args, command, key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == nullptr || (*found)->is_null()) return std::optional<T>();
    auto value = read_value<T>(**found, kind);
    if (!value) return std::unexpected(invalid_args(command, key, value.error().message));
    return std::optional<T>(std::move(*value));
}

// A text argument, the most common kind.
[[nodiscard]] std::expected<std::string, CommandRejection>
decode_string_arg(CommandArgs const& args, std::string_view command, std::string_view key);

// The reply body of a command that succeeded with `reply`: its compact text.
template <class T>
[[nodiscard]] std::string encode_reply(T const& reply, KindOf<T> const& kind = json::kind<T>()) {
    return write_compact(reply, kind);
}
// The reply body of a command that succeeded without a value.
[[nodiscard]] std::string encode_empty_reply();
// The rejection of a command whose body failed with `message`.
[[nodiscard]] CommandRejection reject(std::string_view message);

} // namespace korvane::json
