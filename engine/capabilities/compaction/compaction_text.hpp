// Text helpers of conversation compaction: token estimates of a run of messages, shortened texts
// for messages that are too long, one-line summaries in place of long tool results, and the lookups
// the compactor needs (where user turns start, which tool a result belongs to). None of them
// changes the messages it reads; the list builders return replacement texts by message position,
// in ascending order, for the caller to apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/kernel/compaction.hpp"
#include "engine/kernel/message.hpp"

namespace nimbrell::compaction {

// A per-message token estimate; an empty one stands for `message::estimate_message_tokens`.
using TokenEstimator = std::function<std::uint32_t(Message const&)>;

using Replacement = CompactionPlan::Replacement;

// The text marker of a text already shortened by `truncate_long_texts`.
inline constexpr std::string_view kTruncatedMarker = "\n[truncated: showing ";
// Tool results longer than this many bytes are summarised by `summarize_tool_results`.
inline constexpr std::size_t kToolResultSummaryThreshold = 160;
// A keep-from position that protects no "read_file" result.
inline constexpr std::size_t kProtectNothing = std::numeric_limits<std::size_t>::max();

// The estimator's count for one message (the kernel's estimate when it is empty).
[[nodiscard]] std::uint64_t estimate_tokens(Message const& m, TokenEstimator const& estimator);

// `initial` plus the estimate of every message.
[[nodiscard]] std::uint64_t estimate_messages_tokens(std::span<Message const> messages, std::uint64_t initial,
                                                     TokenEstimator const& estimator);

// For each message from `from` on (any role) whose text has more than `limit` characters and was
// not shortened before: its first `limit` characters and the truncation line.
[[nodiscard]] std::vector<Replacement> truncate_long_texts(std::span<Message const> messages, std::size_t from,
                                                           std::size_t limit);

// For each tool result from `from` on longer than 160 bytes: the kernel's one-line summary of it,
// except "read_file" results at or after `keep_read_from`, which stay whole.
[[nodiscard]] std::vector<Replacement> summarize_tool_results(std::span<Message const> messages, std::size_t from,
                                                              std::size_t keep_read_from);

// Tool-call id to tool name over every assistant message; a later call with the same id wins.
[[nodiscard]] std::unordered_map<std::string, std::string> tool_names_by_call_id(std::span<Message const> messages);

// The name of the tool whose call `m` answers, or "tool" when it cannot be found.
[[nodiscard]] std::string tool_name_of(Message const& m, std::unordered_map<std::string, std::string> const& names);

// Indices of the user messages that are not synthetic: where user turns start.
[[nodiscard]] std::vector<std::size_t> real_user_indices(std::span<Message const> messages);

} // namespace nimbrell::compaction
