/*
 * Checks argument decoding and reply encoding against exact texts: present, missing, wrongly typed
 * and nested-record arguments, arguments sent as an array or as bytes, and the forms of replies
 * and rejections.
 */
#include "base/json/command_args.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvane::json {
namespace {

// A record with two required fields, so that an element lacking one shows the nested reader error
// inside the argument rejection.
struct Image {
    std::string media_type;
    std::string data;
};
Record<Image> const& json_record(std::type_identity<Image>) {
    // The order of the fields here is the order in which the reply test expects them to be
    // written.
    static Record<Image> const record{"Image", {field("media_type", &Image::media_type), field("data", &Image::data)}};
    return record;
}

// The rejection text, or "ok:" and the value written back.
template <class T>
std::string outcome(std::expected<T, CommandRejection> const& r) {
    // A rejection that is not a JSON string turns into a fixed marker, so the comparison fails
    // visibly.
    if (!r) return r.error().is_string() ? r.error().template get<std::string>() : "not a JSON string";
    return "ok:" + write_compact(*r);
}

TEST(CommandArgs, RequiredArguments) {
    // The single image lacks "data", and "count" is an integer; both are used to provoke reader
    // errors.
    CommandArgs const args = Value::parse(R"({"sessionId":"s1","count":5,"images":[{"media_type":"image/png"}]})");
    struct Case {
        std::string key;
        std::string result;
    };
    EXPECT_EQ(outcome(decode_string_arg(args, "agent_start", "sessionId")), R"(ok:"s1")");
    EXPECT_EQ(
        outcome(decode_arg<std::string>(args, "agent_start", "workingDir")),
        "invalid args `workingDir` for command `agent_start`: command agent_start missing required key workingDir");
    EXPECT_EQ(outcome(decode_arg<std::string>(args, "agent_start", "count")),
              "invalid args `count` for command `agent_start`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(outcome(decode_arg<std::vector<Image>>(args, "agent_start", "images")),
              "invalid args `images` for command `agent_start`: missing field `data`");
    // The same value 5 that was refused as a string reads as an unsigned integer.
    EXPECT_EQ(outcome(decode_arg<std::uint32_t>(args, "x", "count")), "ok:5");
}

TEST(CommandArgs, OptionalArgumentsAndOtherShapes) {
    CommandArgs const args = Value::parse(R"({"model":null,"limit":3})");
    // Null and a missing key both come out as an empty optional, which is written back as null.
    EXPECT_EQ(outcome(decode_optional_arg<std::string>(args, "session_update", "model")), "ok:null");
    EXPECT_EQ(outcome(decode_optional_arg<std::string>(args, "session_update", "provider")), "ok:null");
    EXPECT_EQ(outcome(decode_optional_arg<std::uint32_t>(args, "session_update", "limit")), "ok:3");
    // An optional argument that is present but of the wrong type is still rejected.
    EXPECT_EQ(outcome(decode_optional_arg<std::string>(args, "session_update", "limit")),
              "invalid args `limit` for command `session_update`: invalid type: integer `3`, expected a string");

    // Arguments that are an array: required ones are missing, optional ones absent.
    CommandArgs const array = Value::parse(R"(["s1"])");
    EXPECT_EQ(outcome(decode_string_arg(array, "session_load", "sessionId")),
              "invalid args `sessionId` for command `session_load`: command session_load missing required key "
              "sessionId");
    EXPECT_EQ(outcome(decode_optional_arg<std::string>(array, "session_load", "limit")), "ok:null");

    // A bytes payload fails every argument, optional ones included.
    CommandArgs const bytes = std::vector<std::byte>{std::byte{1}, std::byte{2}};
    std::string const expected = "invalid args `sessionId` for command `session_load`: command session_load expected a "
                                 "value for key sessionId but the IPC call used a bytes payload";
    EXPECT_EQ(outcome(decode_string_arg(bytes, "session_load", "sessionId")), expected);
    // The optional reader gives the very same rejection as the required one for a bytes payload.
    EXPECT_EQ(outcome(decode_optional_arg<std::string>(bytes, "session_load", "sessionId")), expected);
}

TEST(CommandReply, EncodesRepliesAndRejections) {
    EXPECT_EQ(encode_reply(Image{"image/png", "QUJD"}), R"({"media_type":"image/png","data":"QUJD"})");
    EXPECT_EQ(encode_empty_reply(), "null");
    // The message becomes a JSON string, and its non-ASCII text is written unescaped.
    EXPECT_EQ(write_compact(reject("会话不存在")), R"("会话不存在")");
}

} // namespace
} // namespace korvane::json
