/*
 * Writes the host-channel payloads (an approval request for a tool call, questions with their
 * options, and the user's answers) into korvane::json::Value objects by hand, and reads them back
 * with json::read_value using the field record that each json_record overload returns. The writers
 * choose which keys appear. The records fix the array form's field order, which fields may be
 * omitted, and how the mode enum is read. Writers and records must stay in step with the struct
 * members so that a written value reads back equal.
 */
#include "engine/kernel/host_payload_json.hpp"

#include "base/json/reader.hpp"
#include "base/json/unit_enum.hpp"
#include "base/try.hpp"
#include "engine/kernel/message_json.hpp"

namespace nimbrell {

namespace json = korvane::json;

using json::field;
using json::Record;
using json::Value;

// ApprovalRequest ----------------------------------------------------------------------------------

Value ApprovalRequest::to_json_value() const {
    Value out = Value::object();
    // Always written, even when empty, because the record reads a missing call_id as empty but
    // refuses null.
    out["call_id"] = call_id;
    out["tool"] = tool;
    out["args"] = args; // one JSON string, not the object it may spell
    if (reason) out["reason"] = *reason;
    // Only true is written, since a missing key reads back as false through or_default.
    if (allow_all_bash) out["allow_all_bash"] = true;
    return out;
}

std::expected<ApprovalRequest, json::ReadError> ApprovalRequest::from_json_value(Value const& value) {
    return json::read_value<ApprovalRequest>(value);
}

Record<ApprovalRequest> const& json_record(std::type_identity<ApprovalRequest>) {
    // Built on the first call and shared by every later call. The field order is the array form's
    // element order, five elements here; or_default fields may be omitted and then keep the
    // struct's initial value.
    static Record<ApprovalRequest> const record{
        "ApprovalRequest",
        {
            field("call_id", &ApprovalRequest::call_id).or_default(),
            field("tool", &ApprovalRequest::tool),
            field("args", &ApprovalRequest::args),
            field("reason", &ApprovalRequest::reason),
            field("allow_all_bash", &ApprovalRequest::allow_all_bash).or_default(),
        }};
    return record;
}

// UserInputMode ------------------------------------------------------------------------------------

std::string_view user_input_mode_name(UserInputMode mode) {
    // Indexes the table by the enumerator's value, so Multiple (1) gives "multiple"; the enum and
    // the table must keep the same order.
    return kUserInputModeNames[static_cast<std::size_t>(mode)];
}

Value user_input_mode_to_json_value(UserInputMode mode) {
    return std::string(user_input_mode_name(mode));
}

std::expected<UserInputMode, std::string> user_input_mode_from_name(std::string_view name) {
    // variant_index gives the name's position in the table or an error text, which TRY_ASSIGN
    // returns at once; "text" gives 2, so the result is Text.
    TRY_ASSIGN(std::size_t const index, json::variant_index(name, kUserInputModeNames));
    return static_cast<UserInputMode>(index);
}

std::expected<UserInputMode, json::ReadError> user_input_mode_from_json_value(Value const& value) {
    return json::read_value<UserInputMode>(value, user_input_mode_kind());
}

json::KindOf<UserInputMode> const& user_input_mode_kind() {
    // Built once from the names table and shared with the mode field of UserInputRequest's record.
    static json::KindOf<UserInputMode> const k = json::unit_enum_kind<UserInputMode>(kUserInputModeNames);
    return k;
}

// UserInputOption ----------------------------------------------------------------------------------

Value UserInputOption::to_json_value() const {
    Value out = Value::object();
    out["label"] = label;
    if (description) out["description"] = *description;
    return out;
}

std::expected<UserInputOption, json::ReadError> UserInputOption::from_json_value(Value const& value) {
    return json::read_value<UserInputOption>(value);
}

Record<UserInputOption> const& json_record(std::type_identity<UserInputOption>) {
    static Record<UserInputOption> const record{"UserInputOption",
                                                {
                                                    field("label", &UserInputOption::label),
                                                    field("description", &UserInputOption::description),
                                                }};
    return record;
}

// UserInputRequest ---------------------------------------------------------------------------------

Value UserInputRequest::to_json_value() const {
    Value out = Value::object();
    out["question"] = question;
    out["header"] = header;
    out["mode"] = user_input_mode_to_json_value(mode);
    Value list = Value::array();
    // Options keep their order, and the key is written as [] even when there are none.
    for (auto const& option : options) list.push_back(option.to_json_value());
    out["options"] = std::move(list);
    out["custom"] = custom;
    return out;
}

std::expected<UserInputRequest, json::ReadError> UserInputRequest::from_json_value(Value const& value) {
    return json::read_value<UserInputRequest>(value);
}

Record<UserInputRequest> const& json_record(std::type_identity<UserInputRequest>) {
    static Record<UserInputRequest> const record{"UserInputRequest",
                                                 {
                                                     field("question", &UserInputRequest::question),
                                                     field("header", &UserInputRequest::header),
                                                     field("mode", &UserInputRequest::mode, user_input_mode_kind()),
                                                     field("options", &UserInputRequest::options).or_default(),
                                                     field("custom", &UserInputRequest::custom).or_default(),
                                                 }};
    return record;
}

// UserInputResponse --------------------------------------------------------------------------------

Value UserInputResponse::to_json_value() const {
    Value out = Value::object();
    out["declined"] = declined;
    out["selected"] = selected;
    // Absent text is written as null so that the key is always present; an empty string stays
    // present.
    out["text"] = text ? Value(*text) : Value();
    if (!images.empty()) {
        Value list = Value::array();
        // Each image becomes an object with media_type and data. Nothing is written for an empty
        // list, which reads back as empty through or_default.
        for (auto const& image : images) list.push_back(Value{{"media_type", image.media_type}, {"data", image.data}});
        out["images"] = std::move(list);
    }
    return out;
}

std::expected<UserInputResponse, json::ReadError> UserInputResponse::from_json_value(Value const& value) {
    return json::read_value<UserInputResponse>(value);
}

std::expected<std::vector<UserInputResponse>, json::ReadError>
UserInputResponse::list_from_json_value(Value const& value) {
    // Expects a JSON array; the first element that fails to read gives the error for the whole
    // list.
    return json::read_value<std::vector<UserInputResponse>>(value);
}

Record<UserInputResponse> const& json_record(std::type_identity<UserInputResponse>) {
    // Only declined is required; selected and images default to empty and text to absent.
    static Record<UserInputResponse> const record{"UserInputResponse",
                                                  {
                                                      field("declined", &UserInputResponse::declined),
                                                      field("selected", &UserInputResponse::selected).or_default(),
                                                      field("text", &UserInputResponse::text),
                                                      field("images", &UserInputResponse::images).or_default(),
                                                  }};
    return record;
}

} // namespace nimbrell
