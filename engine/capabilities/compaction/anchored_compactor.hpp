// The session's compactor. Given the kernel's request it plans how to shrink the conversation:
// fold long tool results into one-line summaries, cut long texts, drop reasoning, or replace the
// older part of the conversation (whole user turns, oldest first, beyond a keep budget of recent
// tokens) by one anchored summary written by the model. It never edits the conversation and never
// fails; the kernel applies the plan and keeps it only when the conversation got smaller.
//
// Automatic compaction at high utilisation and the manual `/compact` ask the model under a limit
// of 180 seconds on the compactor's clock; when it passes, the plan falls back to the fast fold,
// which keeps every message, with a notice for the user. Older messages are removed only when a
// summary came back to stand in for them: without a provider, after a failed request or an empty
// reply, the plan folds instead and the conversation keeps its history.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.hpp"
#include "engine/capabilities/compaction/compaction_text.hpp"
#include "engine/kernel/compaction.hpp"
#include "engine/kernel/provider.hpp"

namespace nimbrell::compaction {

// The limit on the model's summary.
inline constexpr std::chrono::seconds kSummaryTimeLimit{180};
// Tool results longer than this many bytes are folded by the fast fold.
inline constexpr std::size_t kFastFoldThreshold = 500;
// The utilisation from which an automatic compaction asks the model.
inline constexpr float kSummarizeUtilization = 0.78f;
// Shown to the user when the summary ran out of time and the fast fold served instead.
inline constexpr std::string_view kSummaryTimeoutNotice =
    "[系统] 本次 /compact 的 AI 摘要超时（>180s，模型可能在大上下文下长时间推理），已改用快速压缩：对话全部保留，"
    "仅折叠了较大的工具输出。如需更彻底的压缩，可稍后再次 /compact，或切换更快的模型。";

// How a compactor is set up.
struct AnchoredCompactorSettings {
    std::optional<std::size_t> keep_tokens;       // overrides the fast fold's keep budget
    TokenEstimator estimator;                     // empty: the kernel's estimate
    bool preserve_read_outputs = false;           // the fast fold leaves read_file and use_skill results
    std::shared_ptr<Provider> provider;           // writes summaries; none: no summary is ever asked for
    std::shared_ptr<korvane::async::Clock> clock; // times the summary limit; none: no limit
};

// Installs `estimator` as the compactor's token estimate, replacing any earlier one.
[[nodiscard]] AnchoredCompactorSettings with_estimator(AnchoredCompactorSettings settings, TokenEstimator estimator);

// The token budget of the recent messages kept verbatim for a context window of `window` tokens.
[[nodiscard]] std::uint64_t keep_budget(std::uint32_t window);

// The start of the kept part: the oldest user-turn start from which the turns to the end fit
// `budget` (the newest turn is kept whatever its size), never below `first`.
[[nodiscard]] std::size_t choose_split(std::span<Message const> messages, std::uint64_t budget, std::size_t first,
                                       TokenEstimator const& estimator);

// As `choose_split`, but when the kept part is over budget it keeps only the longest tail that fits
// (always the last message), never starting at a tool result.
[[nodiscard]] std::size_t choose_split_fitting(std::span<Message const> messages, std::uint64_t budget,
                                               std::size_t first, TokenEstimator const& estimator);

// Whether removing the older part would bring the measured usage under the summarising line.
[[nodiscard]] bool removal_is_effective(CompactionRequest const& request, TokenEstimator const& estimator);

// Assistant messages in [from, to) that carry reasoning text or blocks.
[[nodiscard]] std::vector<std::uint64_t> reasoning_indices(std::span<Message const> messages, std::size_t from,
                                                           std::size_t to);

// The anchored-summary compactor; shared read-only after construction.
class AnchoredCompactor final : public Compactor {
public:
    explicit AnchoredCompactor(AnchoredCompactorSettings settings);

    [[nodiscard]] korvane::async::Task<CompactionPlan> compact(CompactionRequest const& request) override;
    // Whether `compact` is expected to ask the model for a summary.
    [[nodiscard]] bool announces(CompactionRequest const& request) const override;

    [[nodiscard]] AnchoredCompactorSettings const& settings() const { return settings_; }

    // Folds long tool results of the older part and drops its reasoning; removes nothing.
    [[nodiscard]] CompactionPlan fast_fold(CompactionRequest const& request) const;
    // Summarises the older part under the time limit, or folds when that is not possible.
    [[nodiscard]] korvane::async::Task<CompactionPlan> summarize_or_fold(CompactionRequest const& request,
                                                                         std::optional<std::string> focus) const;

private:
    [[nodiscard]] CompactionPlan overflow_plan(CompactionRequest const& request, std::uint8_t attempt) const;
    [[nodiscard]] korvane::async::Task<CompactionPlan> drop_older(CompactionRequest const& request) const;
    // The model's summary of some older messages within the time limit.
    struct LimitedSummary {
        std::optional<std::string> text; // none when the limit passed or nothing came back
        bool timed_out = false;
    };
    [[nodiscard]] korvane::async::Task<LimitedSummary> summary_within_limit(std::span<Message const> older,
                                                                            std::optional<std::string> focus) const;

    AnchoredCompactorSettings settings_;
};

// The compactor a session engine is built with: the session's provider writes the summaries, the
// host's token estimate sizes the parts, read_file and use_skill results survive the fast fold,
// and `clock` (the runtime's) times the summary.
[[nodiscard]] std::shared_ptr<Compactor> session_compactor(std::shared_ptr<Provider> provider, TokenEstimator estimator,
                                                           std::shared_ptr<korvane::async::Clock> clock);

} // namespace nimbrell::compaction
