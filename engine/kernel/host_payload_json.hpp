// The payloads that cross the host-request channel (request.hpp) and their JSON forms: a tool call
// waiting for the user's approval (kind "approval"), questions put to the user and their answers
// (kind "request_user_input"). Payloads and answers travel between engine and host as parsed JSON
// values, never as text, so these records are written into and read from `korvane::json::Value`.
//
// Reading follows the rules of every engine record: an object (members met in ascending key order,
// unknown keys skipped) or an array of the fields in record order; "missing field `<key>`" for the
// first required field not given, in record order; a value of a wrong kind fails at once with
// "invalid type: <found>, expected <wanted>". Errors carry no position. A multi-question request is
// the object {"questions": [...]}, and its answer {"responses": [...]}; those wrappers are the
// senders' and the host's.
#pragma once

#include "base/json/read_error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "engine/kernel/message.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nimbrell {

// A tool call that waits for the user's approval: the payload of host requests of kind "approval".
// Every writer fills `call_id`, `tool` and `args` from the call and leaves the rest as it is.
struct ApprovalRequest {
    std::string call_id;               // the waiting tool call's id (empty when the payload lacks it)
    std::string tool;                  // the tool's name
    std::string args;                  // the call's argument text as the model wrote it
    std::optional<std::string> reason; // an explanation for the user
    bool allow_all_bash = false;       // offer approving every shell command at once

    // {"call_id", "tool", "args"}, plus "reason" when there is one and "allow_all_bash": true when set.
    [[nodiscard]] korvane::json::Value to_json_value() const;
    // The host's reading of the payload.
    [[nodiscard]] static std::expected<ApprovalRequest, korvane::json::ReadError>
    from_json_value(korvane::json::Value const& value);

    friend bool operator==(ApprovalRequest const&, ApprovalRequest const&) = default;
};

// How a question is answered.
enum class UserInputMode : std::uint8_t {
    Single,   // choosing one option
    Multiple, // choosing any number of options
    Text,     // typing free text
};

// The JSON names of the modes, in the order of the enumerators.
inline constexpr std::array<std::string_view, 3> kUserInputModeNames = {"single", "multiple", "text"};

// The JSON name of a mode.
[[nodiscard]] std::string_view user_input_mode_name(UserInputMode mode);
// The mode's name as a JSON string.
[[nodiscard]] korvane::json::Value user_input_mode_to_json_value(UserInputMode mode);
// The mode called `name` exactly, or "unknown variant `<name>`, expected one of `single`,
// `multiple`, `text`".
[[nodiscard]] std::expected<UserInputMode, std::string> user_input_mode_from_name(std::string_view name);
// A mode given as its name, or as an object whose one key is the name and whose value is null.
[[nodiscard]] std::expected<UserInputMode, korvane::json::ReadError>
user_input_mode_from_json_value(korvane::json::Value const& value);
// The field kind of a mode.
[[nodiscard]] korvane::json::KindOf<UserInputMode> const& user_input_mode_kind();

// One choice offered with a question.
struct UserInputOption {
    std::string label;
    std::optional<std::string> description;

    // {"label"}, plus "description" when there is one.
    [[nodiscard]] korvane::json::Value to_json_value() const;
    [[nodiscard]] static std::expected<UserInputOption, korvane::json::ReadError>
    from_json_value(korvane::json::Value const& value);

    friend bool operator==(UserInputOption const&, UserInputOption const&) = default;
};

// One question put to the user: the payload of a "request_user_input" request, or one element of
// its "questions".
struct UserInputRequest {
    std::string question;
    std::string header; // a short title of a few words
    UserInputMode mode = UserInputMode::Single;
    std::vector<UserInputOption> options; // for the single and multiple modes
    bool custom = true;                   // whether the user may type an answer of their own

    // All five keys, always ("options" [] when there are none).
    [[nodiscard]] korvane::json::Value to_json_value() const;
    [[nodiscard]] static std::expected<UserInputRequest, korvane::json::ReadError>
    from_json_value(korvane::json::Value const& value);

    friend bool operator==(UserInputRequest const&, UserInputRequest const&) = default;
};

// The user's answer to one question: the host's answer to a "request_user_input" request, or one
// element of its "responses".
struct UserInputResponse {
    bool declined = false;             // the user refused to answer
    std::vector<std::string> selected; // labels of the chosen options
    std::optional<std::string> text;   // a typed answer
    std::vector<ImageContent> images;  // pictures attached to the answer

    // {"declined", "selected", "text"} always ("text" null without one), "images" only when there
    // are some.
    [[nodiscard]] korvane::json::Value to_json_value() const;
    [[nodiscard]] static std::expected<UserInputResponse, korvane::json::ReadError>
    from_json_value(korvane::json::Value const& value);
    // The answers to several questions, in the order of the questions; the first unreadable answer
    // ends the reading.
    [[nodiscard]] static std::expected<std::vector<UserInputResponse>, korvane::json::ReadError>
    list_from_json_value(korvane::json::Value const& value);

    friend bool operator==(UserInputResponse const&, UserInputResponse const&) = default;
};

// Descriptions for the positioned reader (base/json/reader.hpp).
[[nodiscard]] korvane::json::Record<ApprovalRequest> const& json_record(std::type_identity<ApprovalRequest>);
[[nodiscard]] korvane::json::Record<UserInputOption> const& json_record(std::type_identity<UserInputOption>);
[[nodiscard]] korvane::json::Record<UserInputRequest> const& json_record(std::type_identity<UserInputRequest>);
[[nodiscard]] korvane::json::Record<UserInputResponse> const& json_record(std::type_identity<UserInputResponse>);

} // namespace nimbrell
