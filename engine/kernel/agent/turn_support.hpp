// Small pure routines the turn loop uses to notice a model going in circles and to report usage:
// the canonical form of tool arguments (so that reordered or re-spaced arguments count as the same
// call), call keys and call-pattern texts, the tool-loop guard's counter, the comparison of reply
// openings across truncated replies, and the context figures of the latest round.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "engine/kernel/message.hpp"

namespace nimbrell {

// The identity of a tool call for duplicate detection: the name and the canonical argument text.
struct ToolCallKey {
    std::string name;
    std::string args;
    friend bool operator==(ToolCallKey const&, ToolCallKey const&) = default;
    friend auto operator<=>(ToolCallKey const&, ToolCallKey const&) = default;
};

// One executed call of a batch as the tool-loop guard remembers it.
struct BatchSignatureEntry {
    std::string name;              // the tool's own name
    std::string args;              // canonical argument text
    std::string output;            // the result's output text
    bool is_error = false;         // the result's error flag
    std::string working_directory; // recorded with the result
    friend bool operator==(BatchSignatureEntry const&, BatchSignatureEntry const&) = default;
    friend auto operator<=>(BatchSignatureEntry const&, BatchSignatureEntry const&) = default;
};

// One entry per call of a batch, sorted, so that the order the calls ran in does not matter.
using BatchSignature = std::vector<BatchSignatureEntry>;

// The tool-loop guard's memory: the last batch signature and how many times in a row it came.
struct LoopGuardState {
    std::optional<BatchSignature> last;
    std::uint32_t warn_at = 0;
    std::uint32_t stop_at = 0;
    std::uint32_t repeats = 0;
    friend bool operator==(LoopGuardState const&, LoopGuardState const&) = default;
};

// What the tool-loop guard asks the turn loop to do about a batch.
enum class ToolLoopVerdict : std::uint8_t { None = 0, Warn = 1, Stop = 2 };

namespace engine {

// Argument text that nests arrays and objects more than this many levels deep is kept as it came
// rather than canonicalised (the JSON reader's recursion limit): model output can nest far deeper
// than any real argument record.
inline constexpr int kCanonicalJsonMaxDepth = 127;

// `value` with every object's members ordered by key (bytewise), recursively.
[[nodiscard]] korvane::json::Value canonical_json_value(korvane::json::Value const& value);
// The compact canonical JSON text of a call's argument text; text that is not JSON comes back unchanged.
[[nodiscard]] std::string canonical_json_text(std::string_view arguments);
// The name and canonical arguments of `call`.
[[nodiscard]] ToolCallKey tool_call_key(ToolCall const& call);
// "name U+0000 raw-arguments" per call, sorted bytewise and joined with U+0001: the same calls in any
// order give the same text.
[[nodiscard]] std::string call_pattern_text(std::span<ToolCall const> calls);
// Counts how many times in a row `signature` came and says whether to warn (once per run, at
// `warn_at`) or stop (from `stop_at` on).
[[nodiscard]] ToolLoopVerdict tool_loop_check(LoopGuardState& state, BatchSignature const& signature);
// Whether `current` opens like `previous`: both at least 64 characters after leading white space and
// the same in their first 400 characters (Unicode scalar values).
[[nodiscard]] bool repeats_opening(std::string_view previous, std::string_view current);

// Context figures of one round.
struct ContextUsage {
    std::uint32_t ctx_window = 0;
    std::uint32_t used_tokens = 0;
    float utilization = 0.0f;
    friend bool operator==(ContextUsage const&, ContextUsage const&) = default;
};
// The figures of the latest assistant message's meta; zeros when it has none or there is none.
[[nodiscard]] ContextUsage last_round_usage(std::span<Message const> conversation);

} // namespace engine
} // namespace nimbrell
