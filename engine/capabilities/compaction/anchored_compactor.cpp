/*
 * Plans how to shrink a conversation when compaction is triggered automatically, manually or by a
 * context overflow. choose_split keeps the newest turns that fit a keep budget (a quarter of the
 * window, at least 8,000, at most 256,000 and at most half the window) and never reaches into
 * protected_prefix; everything from the prefix up to the split is the older part. compact either
 * asks the provider for a summary of the older part (optionally under a time limit) and plans its
 * removal, or folds large tool outputs and strips reasoning in place. Overflow attempts 0 and 1
 * fold or truncate, and later attempts drop older messages behind a summary. Older messages are
 * removed only when summary text comes back.
 */
#include "engine/capabilities/compaction/anchored_compactor.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/async/race.hpp"
#include "engine/capabilities/compaction/anchored_summary.hpp"
#include "engine/kernel/agent/tool_output.hpp"

namespace nimbrell::compaction {
namespace {

// Bounds for keep_budget: the kept part never exceeds 256,000 tokens, and its quarter-window share
// is raised to at least 8,000.
constexpr std::uint64_t kMaxKeepBudget = 256'000;
constexpr std::uint64_t kMinKeepBudget = 8'000;
// Lowest length limit the second overflow attempt passes to truncate_long_texts.
constexpr std::size_t kMinTruncateLimit = 8'000;

std::uint64_t range_tokens(std::span<Message const> messages, std::size_t from, std::size_t to,
                           TokenEstimator const& estimator) {
    // Estimates the tokens of messages [from, to), passing 0 as the second argument.
    return estimate_messages_tokens(messages.subspan(from, to - from), 0, estimator);
}

// Whether [from, to) holds a message that is not an anchored summary.
bool has_summarizable(std::span<Message const> messages, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        if (!is_anchor_message(messages[i])) return true;
    }
    return false;
}

// `a * b / c` with the product saturating at the largest 64-bit value.
std::uint64_t scaled(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t product = 0;
    // When a * b overflows 64 bits, the product is clamped to the maximum before dividing.
    if (__builtin_mul_overflow(a, b, &product)) product = std::numeric_limits<std::uint64_t>::max();
    return product / c;
}

std::uint64_t summarizing_line(std::uint32_t window) {
    // Token count at which automatic compaction summarizes: kSummarizeUtilization times the
    // window, truncated toward zero.
    return static_cast<std::uint64_t>(kSummarizeUtilization * static_cast<float>(window));
}

} // namespace

AnchoredCompactorSettings with_estimator(AnchoredCompactorSettings settings, TokenEstimator estimator) {
    settings.estimator = std::move(estimator);
    return settings;
}

std::uint64_t keep_budget(std::uint32_t window) {
    // Examples: a window of 200,000 gives min(256,000, 100,000, 50,000) = 50,000; 10,000 gives
    // min(256,000, 5,000, 8,000) = 5,000; 2,000,000 gives 256,000.
    auto const quarter = static_cast<std::uint64_t>(0.25f * static_cast<float>(window));
    return std::min({kMaxKeepBudget, static_cast<std::uint64_t>(window / 2), std::max(kMinKeepBudget, quarter)});
}

std::size_t choose_split(std::span<Message const> messages, std::uint64_t budget, std::size_t first,
                         TokenEstimator const& estimator) {
    // Turns start at the indices real_user_indices returns; with none there is no boundary to cut
    // at, so nothing before `first` is chosen.
    std::vector<std::size_t> const starts = real_user_indices(messages);
    if (starts.empty()) return first;
    std::size_t cut = starts.back();
    // The newest turn is always kept, even when it alone exceeds the budget; choose_split_fitting
    // handles that case.
    std::uint64_t kept = range_tokens(messages, cut, messages.size(), estimator);
    // Visits the turn starts from the second-newest back to the oldest, adding each whole turn
    // while the kept total stays within the budget. Example: starts {2, 5, 9}, 12 messages, budget
    // 100: [9,12) costs 40 and [5,9) costs 50, so the total is 90 and the cut moves to 5; [2,5)
    // costs 30, the total becomes 120, and the split stays at 5.
    for (std::size_t k = starts.size() - 1; k-- > 0;) {
        std::size_t const start = starts[k];
        if (start < first) break;
        kept += range_tokens(messages, start, cut, estimator);
        if (kept > budget) break;
        cut = start;
    }
    return std::max(cut, first);
}

std::size_t choose_split_fitting(std::span<Message const> messages, std::uint64_t budget, std::size_t first,
                                 TokenEstimator const& estimator) {
    std::size_t const split = choose_split(messages, budget, first, estimator);
    std::size_t const n = messages.size();
    // If the kept suffix fits, the turn boundary stands; otherwise the cut moves inside the newest
    // turn.
    if (range_tokens(messages, split, n, estimator) <= budget) return split;
    // The newest turn alone is over budget: keep its longest tail that fits.
    std::size_t d = n;
    std::uint64_t sum = 0;
    for (;;) {
        if (d <= split) {
            d = split;
            break;
        }
        sum += estimate_tokens(messages[d - 1], estimator);
        // The d < n check keeps the last message even when it alone is over budget. Example: split
        // 6, budget 100, messages 9, 8 and 7 costing 30, 40 and 50: the sums are 30, then 70, then
        // 120, so the loop stops with d = 8 and keeps [8, 10).
        if (d < n && sum > budget) break;
        --d;
    }
    while (d < n && messages[d].role == Role::Tool) ++d;
    if (d == n) {
        // Only tool results fit: keep the assistant message that made the calls with all of them.
        d = n;
        // Scans back no further than `first`; if every message from there on is a tool result, d
        // stays n and the whole turn goes to the older part.
        for (std::size_t i = n; i-- > first;) {
            if (messages[i].role != Role::Tool) {
                d = i;
                break;
            }
        }
    }
    // Clamps the result to [first, n].
    return std::min(n, std::max(d, first));
}

bool removal_is_effective(CompactionRequest const& request, TokenEstimator const& estimator) {
    std::span<Message const> const messages = request.messages;
    std::size_t const first = request.protected_prefix;
    std::size_t const split = choose_split(messages, keep_budget(request.context_window), first, estimator);
    if (split <= first) return false;
    // Without a window or a usage figure there is nothing to estimate with, so removal counts as
    // effective.
    if (request.context_window == 0 || request.used_tokens == 0) return true;
    std::uint64_t total = 0;
    for (Message const& m : messages) total += m.text.size();
    if (total == 0) return false;
    std::uint64_t removed = 0;
    for (std::size_t i = first; i < split; ++i) removed += messages[i].text.size();
    std::uint64_t const remaining = total > removed ? total - removed : 0;
    // Estimates the usage after removal as used_tokens scaled by the share of text characters that
    // remain. Example: 180,000 used tokens, with 400,000 of 1,000,000 characters remaining, gives
    // 72,000, which must fall below the summarizing line.
    return scaled(request.used_tokens, remaining, total) < summarizing_line(request.context_window);
}

// Indices of assistant messages in [from, to) that carry reasoning, either the reasoning field or
// reasoning blocks; `to` is clamped to the message count.
std::vector<std::uint64_t> reasoning_indices(std::span<Message const> messages, std::size_t from, std::size_t to) {
    std::vector<std::uint64_t> out;
    to = std::min(to, messages.size());
    for (std::size_t i = from; i < to; ++i) {
        Message const& m = messages[i];
        if (m.role == Role::Assistant && (m.reasoning || !m.reasoning_blocks.empty())) out.push_back(i);
    }
    return out;
}

AnchoredCompactor::AnchoredCompactor(AnchoredCompactorSettings settings) : settings_(std::move(settings)) {}

// Tells whether compact would take a summary path with something other than anchored summaries to
// summarize. For automatic triggers it repeats compact's utilization and effectiveness test; for
// overflow it holds only from attempt 2, with at least two turns and an older part before the
// newest turn.
bool AnchoredCompactor::announces(CompactionRequest const& request) const {
    std::span<Message const> const messages = request.messages;
    std::size_t const first = request.protected_prefix;
    TokenEstimator const& estimator = settings_.estimator;
    std::size_t const split = choose_split(messages, keep_budget(request.context_window), first, estimator);
    if (auto const* automatic = std::get_if<CompactionTrigger::Auto>(&request.trigger.value)) {
        if (split <= first) return false;
        return automatic->utilization >= kSummarizeUtilization && has_summarizable(messages, first, split) &&
               removal_is_effective(request, estimator);
    }
    if (std::holds_alternative<CompactionTrigger::Manual>(request.trigger.value)) {
        return split > first && has_summarizable(messages, first, split);
    }
    auto const& overflow = std::get<CompactionTrigger::Overflow>(request.trigger.value);
    if (overflow.attempt < 2) return false;
    std::vector<std::size_t> const starts = real_user_indices(messages);
    if (starts.size() < 2) return false;
    std::size_t const last = starts.back();
    if (last <= first) return false;
    return has_summarizable(messages, first, last);
}

// Manual compaction always tries to summarize, carrying its focus; automatic compaction summarizes
// only above the utilization line when removal would bring usage under it, and folds otherwise;
// overflow attempts 0 and 1 get in-place plans, and later attempts drop older messages.
korvane::async::Task<CompactionPlan> AnchoredCompactor::compact(CompactionRequest const& request) {
    if (auto const* manual = std::get_if<CompactionTrigger::Manual>(&request.trigger.value)) {
        std::optional<std::string> focus = manual->focus;
        co_return co_await summarize_or_fold(request, std::move(focus));
    }
    if (auto const* automatic = std::get_if<CompactionTrigger::Auto>(&request.trigger.value)) {
        bool const summarize =
            automatic->utilization >= kSummarizeUtilization && removal_is_effective(request, settings_.estimator);
        if (!summarize) co_return fast_fold(request);
        std::optional<std::string> no_focus;
        co_return co_await summarize_or_fold(request, std::move(no_focus));
    }
    std::uint8_t const attempt = std::get<CompactionTrigger::Overflow>(request.trigger.value).attempt;
    if (attempt < 2) co_return overflow_plan(request, attempt);
    co_return co_await drop_older(request);
}

CompactionPlan AnchoredCompactor::overflow_plan(CompactionRequest const& request, std::uint8_t attempt) const {
    std::span<Message const> const messages = request.messages;
    std::size_t const first = request.protected_prefix;
    CompactionPlan plan;
    if (attempt == 0) {
        // Fold tool results everywhere after the prompt, sparing the kept part's file reads first.
        std::size_t const split =
            choose_split(messages, keep_budget(request.context_window), first, settings_.estimator);
        plan.replacements = summarize_tool_results(messages, first, split);
        plan.reasoning_strips = reasoning_indices(messages, first, messages.size());
        // When the first pass finds nothing to fold and no reasoning to strip, a second pass folds
        // with kProtectNothing.
        if (plan.replacements.empty() && plan.reasoning_strips.empty()) {
            plan.replacements = summarize_tool_results(messages, first, kProtectNothing);
        }
        return plan;
    }
    std::uint64_t const doubled = 2 * static_cast<std::uint64_t>(request.context_window);
    // Twice the window, but at least 8,000: a window of 3,000 gives 8,000, and a window of 100,000
    // gives 200,000.
    std::size_t const limit = doubled >= kMinTruncateLimit + 1 ? static_cast<std::size_t>(doubled) : kMinTruncateLimit;
    plan.replacements = truncate_long_texts(messages, first, limit);
    plan.reasoning_strips = reasoning_indices(messages, first, messages.size());
    return plan;
}

korvane::async::Task<CompactionPlan> AnchoredCompactor::drop_older(CompactionRequest const& request) const {
    std::span<Message const> const messages = request.messages;
    std::size_t const first = request.protected_prefix;
    std::size_t const split =
        choose_split_fitting(messages, keep_budget(request.context_window), first, settings_.estimator);
    CompactionPlan plan;
    // Nothing lies between the prefix and the split, so an empty plan is returned.
    if (split <= first) co_return plan;
    // Reasoning is stripped across everything after the prefix, even when no summary comes back
    // below.
    plan.replacements = summarize_tool_results(messages, split, split);
    plan.reasoning_strips = reasoning_indices(messages, first, messages.size());
    if (!has_summarizable(messages, first, split)) co_return plan;
    std::optional<std::string> no_focus;
    LimitedSummary summary = co_await summary_within_limit(messages.subspan(first, split - first), std::move(no_focus));
    // Without a summary to stand in for them the older messages stay: the kept part's folds and the
    // dropped reasoning are all this plan does.
    if (!summary.text) co_return plan;
    plan.summary = std::move(summary.text);
    plan.remove_from = first;
    plan.remove_to = split;
    co_return plan;
}

CompactionPlan AnchoredCompactor::fast_fold(CompactionRequest const& request) const {
    std::span<Message const> const messages = request.messages;
    std::size_t const first = request.protected_prefix;
    // An explicit keep_tokens setting overrides the window-derived budget.
    std::uint64_t const budget = settings_.keep_tokens ? *settings_.keep_tokens : keep_budget(request.context_window);
    // Uses choose_split, not the fitting version, so the newest turn is never folded.
    std::size_t const split = choose_split(messages, budget, first, settings_.estimator);
    CompactionPlan plan;
    if (split <= first) return plan;
    auto const names = tool_names_by_call_id(messages);
    for (std::size_t i = first; i < split; ++i) {
        Message const& m = messages[i];
        if (m.role != Role::Tool || m.text.size() <= kFastFoldThreshold) continue;
        std::string const name = tool_name_of(m, names);
        // With preserve_read_outputs set, file reads and skill outputs stay verbatim in the older
        // part.
        if (settings_.preserve_read_outputs && (name == "read_file" || name == "use_skill")) continue;
        // The third argument tells summarize_tool_output whether the tool succeeded.
        plan.replacements.push_back(Replacement{i, engine::summarize_tool_output(name, m.text, !m.is_error)});
    }
    // Unlike the summary paths, reasoning is stripped only in the older part.
    plan.reasoning_strips = reasoning_indices(messages, first, split);
    return plan;
}

korvane::async::Task<CompactionPlan> AnchoredCompactor::summarize_or_fold(CompactionRequest const& request,
                                                                          std::optional<std::string> focus) const {
    std::span<Message const> const messages = request.messages;
    std::size_t const first = request.protected_prefix;
    std::size_t const split =
        choose_split_fitting(messages, keep_budget(request.context_window), first, settings_.estimator);
    if (split <= first || !has_summarizable(messages, first, split)) co_return fast_fold(request);
    LimitedSummary summary = co_await summary_within_limit(messages.subspan(first, split - first), std::move(focus));
    // On a timeout the plan falls back to folding, and the timeout notice is added only when the
    // fold actually replaced something, joined to any existing note with a newline.
    if (summary.timed_out) {
        CompactionPlan plan = fast_fold(request);
        if (!plan.replacements.empty()) {
            plan.trailing_note = plan.trailing_note ? *plan.trailing_note + "\n" + std::string(kSummaryTimeoutNotice)
                                                    : std::string(kSummaryTimeoutNotice);
        }
        co_return plan;
    }
    // No summary came back (no provider, a failed request, an empty reply): removing the older
    // messages now would lose them with nothing in their place, so fold instead.
    if (!summary.text) co_return fast_fold(request);
    CompactionPlan plan;
    plan.reasoning_strips = reasoning_indices(messages, first, messages.size());
    plan.summary = std::move(summary.text);
    plan.remove_from = first;
    plan.remove_to = split;
    co_return plan;
}

korvane::async::Task<AnchoredCompactor::LimitedSummary>
AnchoredCompactor::summary_within_limit(std::span<Message const> older, std::optional<std::string> focus) const {
    LimitedSummary result;
    // Without a clock, the summary request runs with no time limit and never reports a timeout.
    if (!settings_.clock) {
        korvane::async::Task<std::optional<std::string>> work =
            request_summary(settings_.provider, older, std::move(focus));
        result.text = co_await std::move(work);
        co_return result;
    }
    korvane::async::Task<std::optional<std::string>> work =
        request_summary(settings_.provider, older, std::move(focus));
    auto limited = co_await korvane::async::with_timeout(*settings_.clock, kSummaryTimeLimit, std::move(work));
    // An empty result from with_timeout means the limit ran out; an engaged one can still hold no
    // text when the request itself failed, which is not a timeout.
    if (limited) {
        result.text = std::move(*limited);
    } else {
        result.timed_out = true;
    }
    co_return result;
}

std::shared_ptr<Compactor> session_compactor(std::shared_ptr<Provider> provider, TokenEstimator estimator,
                                             std::shared_ptr<korvane::async::Clock> clock) {
    AnchoredCompactorSettings settings;
    // Session compactors keep file reads and skill outputs when fast folding.
    settings.preserve_read_outputs = true;
    settings.provider = std::move(provider);
    settings.clock = std::move(clock);
    return std::make_shared<AnchoredCompactor>(with_estimator(std::move(settings), std::move(estimator)));
}

} // namespace nimbrell::compaction
