/*
 * Turns the general engine into a code reviewer. Assembly fills a full tool map with builtin
 * tools, web tools and a `report_finding` tool, publishes only the names from
 * `reviewer_tool_names` into a registry, then drops the map. It then configures an `EngineBuilder`
 * with the provider, that registry, the prompt, the working directory, confinement middleware,
 * timeouts, optional round-budget and progress hooks, and a cancel token. The finding list is
 * shared between the `report_finding` tool and the returned `ReviewEngine`, so the host reads what
 * the tool recorded.
 */
#include "engine/review/assemble.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/web_search/web_search.hpp"
#include "engine/review/code_graph_gate.hpp"
#include "engine/review/confine.hpp"
#include "engine/review/progress_hook.hpp"
#include "engine/review/reviewer_prompt.hpp"
#include "engine/review/round_budget.hpp"

namespace nimbrell::review {

namespace {

// Always offered; a name with no registered tool is skipped by `registry_subset`.
constexpr std::array<std::string_view, 6> kBaseTools = {"read_file",      "grep",     "glob",
                                                        "list_directory", "ast_grep", "report_finding"};
// Offered only when the code-graph gate is open.
constexpr std::array<std::string_view, 8> kCodeGraphTools = {
    "list_symbols",  "read_symbol", "find_references", "trace_callers",
    "trace_callees", "trace_chain", "blast_radius",    "file_dependencies",
};

} // namespace

// Reminders start at this fraction of the round limit.
constexpr float kBudgetWarnFraction = 0.7F;

// Cancels `token` once `limit` has passed on `clock`, whether or not the review still runs.
korvane::async::Task<void> cancel_after(korvane::async::Clock& clock, std::chrono::nanoseconds limit,
                                        korvane::async::CancellationToken token) {
    co_await clock.sleep_for(std::chrono::duration_cast<korvane::async::Clock::duration>(limit));
    // Cancels even when the review has already finished.
    token.cancel();
}

// For example, web search on, code graph off and skills on gives the 6 base names, then
// `web_search`, `use_skill` and `list_skills`: 9 names.
std::vector<std::string> reviewer_tool_names(bool web_search, bool code_graph, bool skills) {
    std::vector<std::string> names(kBaseTools.begin(), kBaseTools.end());
    if (web_search) names.emplace_back("web_search");
    if (code_graph) names.insert(names.end(), kCodeGraphTools.begin(), kCodeGraphTools.end());
    if (skills) {
        names.emplace_back("use_skill");
        names.emplace_back("list_skills");
    }
    return names;
}

std::string review_system_prompt(ReviewConfig const& config) {
    // A configured prompt replaces the reviewer prompt entirely; extra instructions are appended
    // in either case.
    std::string prompt = config.system_prompt ? *config.system_prompt : reviewer_system_prompt(config.model);
    if (config.extra_instructions) {
        // Trimming makes whitespace-only instructions add nothing, not even the blank line.
        std::string_view const extra = korvane::text::trim(*config.extra_instructions);
        if (!extra.empty()) {
            prompt += "\n\n";
            prompt += extra;
        }
    }
    return prompt;
}

} // namespace nimbrell::review

namespace nimbrell::assemble {

using review::ReviewConfig;
using review::ReviewEngine;

std::expected<ReviewEngine, std::string> build_review_engine(ReviewConfig const& config,
                                                             std::shared_ptr<Provider> provider,
                                                             std::optional<korvane::async::CancellationToken> cancel) {
    // Dereferenced without a check, so the tool context must carry a runtime.
    korvane::async::Runtime& runtime = *config.tool_context.runtime;
    auto findings = report_finding::new_finding_list();

    // With no file limit configured the code-graph tools are offered unconditionally; otherwise
    // the gate decides from the working directory and the limit.
    bool const code_graph =
        !config.max_indexed_files || review::code_graph_gate_open(config.working_dir, *config.max_indexed_files);

    // The full registry; only the reviewer's subset of it is ever offered.
    std::shared_ptr<ToolMap> full = new_tool_map();
    // A copy, so turning images off leaves the caller's configuration untouched.
    tools::BuiltinToolOptions builtin = config.tool_context.builtin;
    builtin.images = false;
    tools::register_builtin_tools(*full, runtime, config.tool_context.dirs, std::move(builtin));
    // Registered even when web search is disabled; only the name list decides whether it is
    // offered.
    web_search::WebSearchTool search;
    search.api_key = web_search::api_key_from_env();
    tools::register_web_tools(*full, runtime, std::move(search), /*with_fetch=*/false);
    // The tool holds the same finding list that goes into the result.
    tool::register_tool(*full, std::make_shared<report_finding::ReportFindingTool>(findings));

    std::vector<std::string> const names =
        review::reviewer_tool_names(!config.web_search_disabled, code_graph, !config.skill_roots.empty());
    std::shared_ptr<ToolRegistry> registry = tool::registry_subset(*full, names);
    // The registry's snapshot keeps its own references to the chosen tools, so dropping the map
    // releases only the unused ones.
    full.reset();

    EngineBuilder builder = engine::engine_builder_new();
    builder = engine::builder_set_provider(std::move(builder), std::move(provider));
    builder = engine::builder_set_tools(std::move(builder), std::move(registry));
    builder.system_prompt = review::review_system_prompt(config);
    builder.working_dir = config.working_dir;
    builder = engine::builder_add_middleware(
        std::move(builder), confine::with_scope(confine::new_confinement(config.working_dir), config.reviewable_files));
    // The idle timeout is the larger of the two limits, e.g. 30 s and 90 s give 90 s, truncated to
    // milliseconds.
    auto const idle = std::max(config.time_limit_a, config.time_limit_b);
    builder.stream_idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(idle);
    builder.first_output_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.time_limit_c);
    // Left at the builder's default unless configured.
    if (config.tool_loop_thresholds) builder.tool_loop_thresholds = config.tool_loop_thresholds;

    // A round budget both caps the rounds and adds a hook that starts reminders at 70% of the
    // limit.
    if (config.round_budget) {
        builder.max_rounds = config.round_budget;
        builder = engine::builder_add_hook(std::move(builder), std::make_shared<review::RoundBudgetHook>(
                                                                   review::kBudgetWarnFraction, config.budget_log));
    }
    if (config.progress_sinks)
        builder = engine::builder_add_hook(std::move(builder), std::make_shared<review::ReviewProgressHook>(
                                                                   config.progress_label, *config.progress_sinks));

    std::optional<korvane::async::JoinHandle<void>> deadline;
    // A caller's token takes precedence; the overall time limit is then not applied here.
    if (cancel) {
        builder = engine::builder_set_cancel_token(std::move(builder), std::move(*cancel));
    } else if (config.overall_time_limit) {
        // The builder gets a copy and the timer the original, which it cancels once the limit
        // passes.
        korvane::async::CancellationToken token;
        builder = engine::builder_set_cancel_token(std::move(builder), token);
        deadline.emplace(
            runtime.spawn(review::cancel_after(runtime.clock(), *config.overall_time_limit, std::move(token))));
    }

    auto built = engine::build_engine(std::move(builder));
    if (!built) return std::unexpected(built.error());
    // The timer handle travels with the engine in the result.
    ReviewEngine out{std::move(*built), std::move(findings), std::move(deadline)};
    return out;
}

} // namespace nimbrell::assemble
