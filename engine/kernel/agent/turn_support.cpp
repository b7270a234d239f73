#include "engine/kernel/agent/turn_support.hpp"

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "base/text/utf8.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

namespace nimbrell::engine {

namespace {

using korvane::json::Value;

// A reply opening counts as repeated only when there is enough of it to mean something, and only
// its start is compared: a model that restarts the same answer rarely ends it the same way.
constexpr std::size_t kOpeningMinChars = 64;
constexpr std::size_t kOpeningCompareChars = 400;

} // namespace

Value canonical_json_value(Value const& value) {
    if (value.is_array()) {
        Value out = Value::array();
        for (auto const& element : value) out.push_back(canonical_json_value(element));
        return out;
    }
    if (value.is_object()) {
        // Ordered here rather than trusting the object type, so the canonical text does not depend
        // on how the JSON library happens to store members.
        std::vector<std::pair<std::string_view, Value const*>> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
        std::ranges::stable_sort(members, {}, &std::pair<std::string_view, Value const*>::first);
        Value out = Value::object();
        for (auto const& [key, member] : members) out[std::string(key)] = canonical_json_value(*member);
        return out;
    }
    return value;
}

std::string canonical_json_text(std::string_view arguments) {
    // The engine's own JSON reader: its nesting limit keeps hostile input from building a deep
    // tree, and text it refuses (not JSON, invalid UTF-8, lone surrogates) is kept as written.
    auto parsed = korvane::json::parse(arguments);
    if (!parsed) return std::string(arguments);
    return korvane::json::write_canonical(canonical_json_value(*parsed));
}

ToolCallKey tool_call_key(ToolCall const& call) {
    return {call.name, canonical_json_text(call.arguments)};
}

std::string call_pattern_text(std::span<ToolCall const> calls) {
    std::vector<std::string> parts;
    parts.reserve(calls.size());
    for (auto const& call : calls) {
        std::string part;
        part.reserve(call.name.size() + 1 + call.arguments.size());
        part.append(call.name).push_back('\0');
        part.append(call.arguments);
        parts.push_back(std::move(part));
    }
    // std::string compares through char_traits<char>, which orders bytes as unsigned: bytewise.
    std::ranges::stable_sort(parts);

    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined.push_back('\x01');
        joined.append(parts[i]);
    }
    return joined;
}

ToolLoopVerdict tool_loop_check(LoopGuardState& state, BatchSignature const& signature) {
    if (!state.last || *state.last != signature) {
        state.last = signature;
        state.repeats = 1;
        if (state.stop_at < 2) return ToolLoopVerdict::Stop;
        return state.warn_at == 1 ? ToolLoopVerdict::Warn : ToolLoopVerdict::None;
    }
    if (state.repeats < std::numeric_limits<std::uint32_t>::max()) ++state.repeats;
    if (state.repeats >= state.stop_at) return ToolLoopVerdict::Stop;
    return state.repeats == state.warn_at ? ToolLoopVerdict::Warn : ToolLoopVerdict::None;
}

bool repeats_opening(std::string_view previous, std::string_view current) {
    // Characters are Unicode scalar values; a malformed byte counts as one of its own.
    std::string_view const a = korvane::text::cut_chars(korvane::text::trim_start(previous), kOpeningCompareChars);
    std::string_view const b = korvane::text::cut_chars(korvane::text::trim_start(current), kOpeningCompareChars);
    if (korvane::text::count_scalars(a) < kOpeningMinChars || korvane::text::count_scalars(b) < kOpeningMinChars)
        return false;
    return a == b;
}

ContextUsage last_round_usage(std::span<Message const> conversation) {
    auto const latest = std::ranges::find(conversation.rbegin(), conversation.rend(), Role::Assistant, &Message::role);
    if (latest == conversation.rend() || !latest->meta) return {};
    return {latest->meta->ctx_window, latest->meta->used_tokens, latest->meta->utilization};
}

} // namespace nimbrell::engine
