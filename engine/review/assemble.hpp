// The review engine: the general agent engine turned into a read-only code reviewer. Assembly
// registers the full tool set and offers only the reviewer's read-only subset, sets the reviewer
// prompt, confines every tool call to the repository (and the reviewable files), and adds the
// round-budget and progress hooks. The host then runs one turn with the review task text and
// reads the findings the `report_finding` calls left in the store.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/join_handle.hpp"
#include "engine/capabilities/tools/report_finding/report_finding.hpp"
#include "engine/kernel/agent/engine.hpp"
#include "engine/review/review_config.hpp"

namespace nimbrell::review {

// The findings of one review, shared by the `report_finding` tool and the host.
using FindingStore = report_finding::FindingList;

// An engine ready for one review turn and the store its findings land in.
struct ReviewEngine {
    Engine engine;
    std::shared_ptr<FindingStore> findings;
    // The overall time limit's timer, when one runs: it cancels the engine's token when it fires.
    std::optional<korvane::async::JoinHandle<void>> deadline;
};

// The names of the tools offered to the reviewer, in order: the base group, `web_search` unless
// disabled, the code-graph group when `code_graph` is set, the skill tools when `skills` is set.
// Names of tools not registered in this build are skipped when the registry is made.
[[nodiscard]] std::vector<std::string> reviewer_tool_names(bool web_search, bool code_graph, bool skills);

// The system prompt: the configuration's own or the reviewer prompt for its model, then the
// trimmed extra instructions after a blank line when they are not blank.
[[nodiscard]] std::string review_system_prompt(ReviewConfig const& config);

} // namespace nimbrell::review

namespace nimbrell::assemble {

// Assembles the review engine. With a caller's `cancel` token the engine uses it; otherwise an
// `overall_time_limit` starts a timer on the runtime that cancels a token of the engine's own.
// Fails only for a missing provider, which is a fault of the caller.
[[nodiscard]] std::expected<review::ReviewEngine, std::string>
build_review_engine(review::ReviewConfig const& config, std::shared_ptr<Provider> provider,
                    std::optional<korvane::async::CancellationToken> cancel = std::nullopt);

} // namespace nimbrell::assemble
