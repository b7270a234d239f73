// How the command wrappers take their arguments and encode their replies (base/json/command_args.hpp
// has the rules and texts): `command_args::decode_arg` for each argument in its declared order, the
// first failure rejecting the call before its body runs; `command_reply::encode` for the reply.
#pragma once

#include "base/json/command_args.hpp"

namespace korvane::command_args {

using json::CommandArgs;
using json::CommandRejection;
using json::decode_arg;
using json::decode_optional_arg;
using json::decode_string_arg;

} // namespace korvane::command_args

namespace korvane::command_reply {

// The compact text of a successful reply.
template <class T>
[[nodiscard]] std::string encode(T const& reply, json::KindOf<T> const& kind = json::kind<T>()) {
    return json::encode_reply(reply, kind);
}
using json::encode_empty_reply;
using json::reject;

} // namespace korvane::command_reply
