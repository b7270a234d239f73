/*
 * Runs the parallel_edit_files tool. execute checks the parsed arguments, builds one engine per
 * file from the shared settings, and spawns every sub-agent through run_sub_agent before it joins
 * any of them. It then turns each outcome into a SubAgentResult, in file order. After all joins,
 * probe_build looks up a build command with detect_build_command on a blocking thread and runs it
 * under bash, bounded by a timeout and by the call's cancel token. The report gives the counts,
 * one line per file with its failure reasons, then the build section. is_error is set when any
 * sub-agent failed or the build section reports errors.
 */
#include "engine/capabilities/tools/parallel_edit/parallel_edit.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "base/process/child_process.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/args/file_args.hpp"
#include "engine/capabilities/tools/args/tool_args.hpp"
#include "engine/capabilities/tools/tool_support.hpp"
#include "engine/kernel/request.hpp"

namespace nimbrell::parallel_edit {

namespace fs = std::filesystem;
using korvane::async::JoinHandle;
using korvane::async::Task;
using korvane::text::trim;

namespace {

// The name the tool registers under, returned by name(); the argument error texts spell the same
// name out literally.
constexpr std::string_view tool_name = "parallel_edit_files";
constexpr std::size_t kExcerptLines = 15;

// A marker file name paired with the shell command run when that file is found; each command folds
// stderr into stdout with 2>&1.
struct Marker {
    std::string_view file;
    std::string_view command;
};
// Checked in this order, so a folder holding both package.json and Cargo.toml gets the npm
// command.
constexpr std::array<Marker, 4> kMarkers = {{
    {"package.json", "npm run build 2>&1"},
    {"Cargo.toml", "cargo check 2>&1"},
    {"pom.xml", "mvn compile -q 2>&1"},
    {"go.mod", "go build ./... 2>&1"},
}};

// Whether `path` names an entry of any kind (a dangling link counts).
bool entry_exists(fs::path const& path) {
    // The error-code overload never throws; on failure symlink_status yields a status for which
    // exists() is false, so an unreadable path counts as absent.
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Looks only in dir itself, not in its subfolders, and returns the command of the first kMarkers
// entry found there.
std::optional<std::string_view> marker_command(fs::path const& dir) {
    for (Marker const& marker : kMarkers)
        if (entry_exists(dir / marker.file)) return marker.command;
    return std::nullopt;
}

// The lines of `text` (ending at LF, a CR before it dropped).
std::vector<std::string_view> parallel_edit_split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // A trailing LF yields no empty final line: "a\nb\n" gives {a, b}, while "a\n\nb" keeps the
    // empty middle line; empty text gives no lines.
    while (!text.empty()) {
        std::size_t const end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A CR is dropped only when an LF follows it, so a final "x\r" with no LF keeps its CR.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // The last piece had no LF; stopping here avoids removing a prefix past npos.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Empty text gives an empty view; the view points into text, so it must not outlive it.
std::string_view parallel_edit_first_line(std::string_view text) {
    std::vector<std::string_view> const lines = parallel_edit_split_lines(text);
    return lines.empty() ? std::string_view() : lines.front();
}

// Only StopReason::Stopped counts as success. Every other reason fails, with the outcome's error
// message as the reason if it has one, else the reason's own text.
SubAgentResult result_of(std::string path, TurnOutcome const& outcome) {
    SubAgentResult result;
    result.path = std::move(path);
    // Recorded for successes and failures alike; the report shows it as "(nT)".
    result.tool_calls = outcome.tool_results.size();
    if (outcome.stop_reason == StopReason::Stopped) {
        result.ok = true;
        // The first line is trimmed of blanks, so "  Renamed x  \r\nand more" gives "Renamed x";
        // an answer of only blanks falls back to "(edited)".
        std::string_view const summary = trim(parallel_edit_first_line(outcome.text));
        result.summary = summary.empty() ? "(edited)" : std::string(summary);
    } else {
        result.reasons.push_back(outcome.error_message ? *outcome.error_message
                                                       : std::string(to_string(outcome.stop_reason)));
    }
    return result;
}

// Used when joining a spawned sub-agent fails; the joined pair carrying the path is not available,
// so the report shows "<unknown>".
SubAgentResult failed_task() {
    SubAgentResult result;
    result.path = "<unknown>";
    result.reasons.push_back("child task panicked/aborted");
    return result;
}

// The build section of the report and whether it reports errors.
struct BuildSection {
    std::string text;
    // Set for the error section, including a build stopped at its time limit; execute then marks
    // the whole result an error.
    bool failed = false;
};

// The build section, or none when the probe adds nothing.
Task<std::optional<BuildSection>> probe_build(korvane::async::Runtime& runtime, fs::path working_dir,
                                              korvane::async::CancellationToken cancel,
                                              std::chrono::milliseconds limit) {
    if (working_dir.empty()) co_return std::nullopt; // no folder to look in
    // detect_build_command walks the filesystem, so it runs through run_blocking rather than on
    // the async thread; the lambda holds its own copy of the path.
    auto detect = [working_dir] { return detect_build_command(working_dir); };
    std::optional<BuildCommand> command;
    try {
        command = co_await runtime.run_blocking(std::move(detect));
    } catch (...) {
        co_return std::nullopt; // a failed detection adds nothing
    }
    // No marker here or one folder down gives no build section at all, and the report ends after
    // the file lines.
    if (!command) co_return std::nullopt;

    korvane::process::SpawnOptions spawn;
    // The marker commands use shell syntax such as 2>&1, hence bash -c; cwd is the folder holding
    // the marker, which may be a subfolder of the working directory.
    spawn.argv = {"bash", "-c", command->command};
    spawn.cwd = command->dir;
    korvane::process::RunOptions options;
    // Bounded by the configured build_timeout and by the call's cancel token; in either case the
    // process gets two seconds of grace before it is killed.
    options.timeout = limit;
    options.cancel = std::move(cancel);
    options.kill_grace = std::chrono::seconds(2);
    auto ran = co_await korvane::process::run(runtime.clock(), std::move(spawn), std::move(options));
    // A spawn failure or a cancelled call adds no build section, so a cancelled call reports only
    // the sub-agents.
    if (!ran || ran->cancelled) co_return std::nullopt;

    // stdout text followed by stderr text, not interleaved, so the excerpt shows stdout lines
    // first.
    std::string const combined = korvane::text::lossy_utf8(ran->out) + korvane::text::lossy_utf8(ran->err);
    // Passing needs all three: a successful exit, no timeout, and no "error" anywhere in the
    // lowercased output. So "Found 0 Errors." with exit 0 still yields the error section.
    if (ran->status.success() && !ran->timed_out &&
        korvane::text::ascii_lower(combined).find("error") == std::string::npos)
        co_return BuildSection{"\n✓ Build verification passed.\n", false};

    std::vector<std::string_view> lines = parallel_edit_split_lines(combined);
    if (lines.size() > kExcerptLines) lines.resize(kExcerptLines);
    std::string excerpt;
    // Joins with an LF between lines and none after the last; the section text around the excerpt
    // supplies its own line breaks.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) excerpt += '\n';
        excerpt.append(lines[i]);
    }
    // A build that never ends is no verification; say so rather than hang the call.
    if (ran->timed_out) {
        // A timeout with no output gives just the notice, with no leading LF.
        if (!excerpt.empty()) excerpt += '\n';
        // duration_cast truncates, so a 1500 ms limit reads "1 s".
        excerpt += fmt::format("(the build did not finish within {} s and was stopped)",
                               std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
    co_return BuildSection{"\n⚠ BUILD ERRORS after merge:\n" + excerpt + "\nFix these before proceeding.\n", true};
}

} // namespace

// The map is captured by shared pointer and stays alive as long as the factory. Each call builds a
// fresh registry of the kSubAgentToolNames entries, holding the same tool objects every time.
std::function<std::shared_ptr<ToolRegistry>()> sub_agent_tools(std::shared_ptr<ToolMap const> builtin) {
    return [builtin = std::move(builtin)] {
        std::vector<std::string> names(std::begin(kSubAgentToolNames), std::end(kSubAgentToolNames));
        return tool::registry_subset(*builtin, names);
    };
}

// Markers in dir win over any subfolder. Among subfolders, the first one directory_iterator yields
// wins, and the standard leaves that order unspecified.
std::optional<BuildCommand> detect_build_command(fs::path const& dir) {
    if (auto command = marker_command(dir)) return BuildCommand{std::string(*command), dir};
    std::error_code error;
    fs::directory_iterator entries(dir, error);
    // A missing or unreadable dir gives none rather than throwing.
    if (error) return std::nullopt;
    // increment with an error code is the non-throwing form; a failure partway through ends the
    // search with none, even if a later folder held a marker.
    for (fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) return std::nullopt;
        fs::directory_entry const& entry = *entries;
        std::error_code kind_error;
        // is_symlink comes first, so a link to a folder is skipped. If either query fails it
        // returns false, and the entry is skipped.
        if (entry.is_symlink(kind_error) || !entry.is_directory(kind_error)) continue;
        std::string const name = entry.path().filename().string();
        // Hidden folders and the target and node_modules folders are never searched.
        if (name.starts_with('.') || name == "target" || name == "node_modules") continue;
        if (auto command = marker_command(entry.path())) return BuildCommand{std::string(*command), entry.path()};
    }
    return std::nullopt;
}

Task<std::pair<std::string, TurnOutcome>> run_sub_agent(korvane::async::Runtime& runtime, Engine engine,
                                                        std::string path, std::string prompt, ToolOutputSink sink) {
    // sink is a coroutine parameter kept in the frame for the whole call, so capturing it by
    // reference holds; an empty sink drops every line.
    auto emit = [&sink](std::string text) {
        if (sink) sink(std::move(text));
    };
    emit("↻ " + path);
    TurnHandle handle = engine::start_turn(runtime, std::move(engine));
    (void)unbounded_send_turn_control(handle.control, TurnControl::UserInput{std::move(prompt), {}});

    TurnOutcome outcome;
    bool complete = false;
    std::optional<korvane::async::JoinError> join_error;
    for (;;) {
        // Each item is either an engine event or the end of the turn task.
        TurnStreamItem item = co_await engine::next_turn_event(handle.events, handle.task);
        if (auto* step = std::get_if<TurnStreamItem::Event>(&item.value)) {
            EngineEvent const& event = step->event;
            if (auto const* request = event.get_if<EngineEvent::HostRequest>()) {
                // Nobody watches a sub-agent: whatever its approval layer would ask the user is
                // refused, so it can do only what passes unasked (what its parent may do).
                TurnControl::HostReply reply{engine::approval_decision_value(ApprovalDecision::Deny), request->id};
                (void)unbounded_send_turn_control(handle.control, std::move(reply));
                continue;
            }
            // Host requests were answered above and never reach the outcome; every other event is
            // recorded.
            engine::record_turn_event(outcome, event);
            // After TurnComplete the task is told to stop, but the loop keeps reading until the
            // task itself ends, so any later events are still recorded.
            if (event.is<EngineEvent::TurnComplete>()) {
                complete = true;
                (void)unbounded_send_turn_control(handle.control, TurnControl::Stop{});
            }
            continue;
        }
        std::expected<void, korvane::async::JoinError> ended;
        // The task's end may arrive in the stream with its result; for any other item the task is
        // joined directly. Either way, a join failure is kept for join_turn_task.
        if (auto* task_end = std::get_if<TurnStreamItem::TaskEnded>(&item.value)) {
            ended = task_end->result;
        } else {
            ended = co_await handle.task.join();
        }
        if (!ended) join_error = ended.error();
        break;
    }
    // join_turn_task merges the recorded events, whether TurnComplete was seen, and any join
    // failure into the final outcome and its stop reason.
    outcome = engine::join_turn_task(std::move(outcome), complete, join_error);
    emit((outcome.stop_reason == StopReason::Stopped ? "✓ " : "✗ ") + path);
    co_return std::pair{std::move(path), std::move(outcome)};
}

// runtime is held by pointer and must outlive the tool. The settings sit behind a shared pointer
// to const, which each execute copies so a running call keeps them alive.
ParallelEditTool::ParallelEditTool(korvane::async::Runtime& runtime, ParallelEditSettings settings)
    : runtime_(&runtime), settings_(std::make_shared<ParallelEditSettings const>(std::move(settings))) {}

std::string ParallelEditTool::name() const {
    return std::string(tool_name);
}

std::string ParallelEditTool::description() const {
    return "Edit multiple INDEPENDENT files in parallel via fork sub-agents.\n\nUse ONLY when:\n- You have 2+ concrete "
           "files to edit, each with a clear instruction\n- Edits in different files don't depend on each other\n- You "
           "can express any cross-file invariants (shared trait/type/interface) in `contract`\n\nDo NOT use when:\n- "
           "You're still exploring or the edit isn't fully decided\n- Files have impl/decl splits that need "
           "coordinated edits (use sequential edit_file)\n- You want to read more files first (use read_file)\n\nEach "
           "sub-agent sees only its assigned file content + the contract you provide. Cross-file changes that aren't "
           "expressed in `contract` will be missed by the merge — the sub-agents cannot see each other's edits. After "
           "all sub-agents settle, the framework runs a build probe (cargo/npm/mvn/go) and surfaces compile errors so "
           "you can repair cross-file gaps.";
}

korvane::json::Value ParallelEditTool::parameters() const {
    using korvane::json::Value;
    Value item = Value::object();
    item["type"] = "object";
    item["properties"] = Value{
        {"path",
         Value{{"type", "string"}, {"description", "File path. Absolute, or relative to the working directory."}}},
        {"instruction",
         Value{{"type", "string"},
               {"description", "Concrete edit description for THIS file. Be specific: what to add/modify/remove and "
                               "why. The sub-agent sees only this instruction + the file content + the contract — no "
                               "other context."}}},
    };
    item["required"] = Value::array({"path", "instruction"});
    Value properties = Value::object();
    properties["files"] = Value{{"type", "array"}, {"minItems", 2}, {"maxItems", 12}, {"items", std::move(item)}};
    properties["contract"] =
        Value{{"type", "string"},
              {"description", "Cross-file invariants every sub-agent must honour: shared traits, type signatures, "
                              "interface contracts, naming conventions. Empty if files are fully independent."}};
    Value schema = Value::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = Value::array({"files"});
    return schema;
}

// Every call asks for approval; approval_text gives an empty text, leaving the wording to the
// approval layer.
bool ParallelEditTool::requires_approval(std::string_view) const {
    return true;
}

std::string ParallelEditTool::approval_text(std::string_view) const {
    return {};
}

Task<ToolResult> ParallelEditTool::execute(std::string arguments, ToolContext context) {
    std::shared_ptr<ParallelEditSettings const> const settings = settings_;
    korvane::async::Runtime& runtime = *runtime_;

    // A parse failure returns the parser's message with the expected argument shape appended.
    auto args = tool_args::parse<Args>(arguments);
    if (!args) {
        co_return tool_support::error_result(
            args.error().text() +
            " (parallel_edit_files arguments must be {\"files\": [{\"path\": \"…\", \"instruction\": \"…\"}, …], "
            "\"contract\": \"…\"?})");
    }
    // Count limits are checked before any file entry, and file entries in order, so files[0]'s
    // instruction is checked before files[1]'s path.
    std::size_t const count = args->files.size();
    if (count < 2) {
        co_return tool_support::error_result(
            "parallel_edit_files requires at least 2 files. For a single file, call edit_file directly.");
    }
    // Default max_files is 12, so 13 files are refused before anything starts.
    if (count > settings->max_files) {
        co_return tool_support::error_result(
            fmt::format("parallel_edit_files capped at {} files; you sent {}. Split into smaller batches or run "
                        "sequentially.",
                        settings->max_files, count));
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Trimmed, so a path of only blanks such as " \t" counts as empty.
        if (trim(args->files[i].path).empty())
            co_return tool_support::error_result(fmt::format("files[{}].path is empty", i));
        if (trim(args->files[i].instruction).empty()) {
            co_return tool_support::error_result(
                fmt::format("files[{}].instruction is empty. Each file needs a concrete edit description; a "
                            "sub-agent with no instruction will either fake an edit or burn its budget.",
                            i));
        }
    }
    // A contract of only blanks adds no section to the prompts.
    std::string_view const contract = trim(args->contract);
    std::string const contract_section =
        contract.empty() ? std::string() : "\n\nCross-file contract (honor exactly):\n" + std::string(contract);

    // Sent through the call's output sink, naming the file count, before any sub-agent starts.
    context.emit_output(fmt::format("并行编辑 {} 个文件(子代理)", count));

    // Every sub-agent starts before any is awaited; their handles are kept in file order.
    std::vector<std::optional<JoinHandle<std::pair<std::string, TurnOutcome>>>> running;
    // unbuilt holds results for files whose engine failed to build; running has an empty slot at
    // the same index, which the join loop checks first.
    std::vector<std::optional<SubAgentResult>> unbuilt(count);
    running.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        FileEdit const& file = args->files[i];
        // file.path goes in untrimmed; the test provider reads it back from the text after "File
        // to edit: ".
        std::string prompt = "File to edit: " + file.path + "\n\nInstruction:\n" + file.instruction + contract_section +
                             "\n\nEdit ONLY this file using your tools, then stop.";
        EngineBuilder builder = engine::engine_builder_new();
        // Each sub-agent gets the provider from provider_factory, a fresh tool registry, and the
        // parent's approval layer, so its gates match the parent's.
        builder = engine::builder_set_provider(std::move(builder), settings->provider_factory());
        builder = engine::builder_set_tools(std::move(builder), settings->tools_factory());
        builder = tools::add_approval_layer(std::move(builder), settings->approval_layer);
        builder.system_prompt = settings->system_prompt;
        // Left at the builder's default when the call has no working directory.
        if (!context.working_dir.empty()) builder.working_dir = context.working_dir;
        // A child of the call's token, so cancelling the parent call cancels every sub-agent.
        builder = engine::builder_set_cancel_token(std::move(builder), context.cancel_token.child());
        builder.tool_loop_thresholds = settings->loop_thresholds;
        builder.max_rounds = settings->max_rounds;
        auto engine = engine::build_engine(std::move(builder));
        if (!engine) {
            SubAgentResult failed;
            failed.path = file.path;
            failed.reasons.push_back(engine.error());
            unbuilt[i] = std::move(failed);
            running.emplace_back(std::nullopt);
            continue;
        }
        // Spawned at once, without waiting, so every sub-agent runs concurrently; the join loop
        // below is the first wait.
        running.emplace_back(
            runtime.spawn(run_sub_agent(runtime, std::move(*engine), file.path, std::move(prompt), context.output)));
    }

    std::vector<SubAgentResult> results;
    results.reserve(count);
    // Joined in file order, so report lines follow the order of the arguments whatever order the
    // sub-agents finish in.
    for (std::size_t i = 0; i < count; ++i) {
        if (!running[i]) {
            results.push_back(std::move(*unbuilt[i]));
            continue;
        }
        auto joined = co_await running[i]->join();
        if (!joined) {
            results.push_back(failed_task());
            continue;
        }
        results.push_back(result_of(std::move(joined->first), joined->second));
    }

    std::size_t ok = 0;
    for (SubAgentResult const& result : results) ok += result.ok ? 1 : 0;
    // E.g. three files with one failure give "Sub-agents: 2 ok, 1 fail (of 3)".
    std::string report = fmt::format("Sub-agents: {} ok, {} fail (of {})\n", ok, count - ok, count);
    for (SubAgentResult const& result : results) {
        // Failed results have an empty summary, so their line ends in "— " and their reasons
        // follow on separate lines.
        report += fmt::format("  {} {} ({}T) — {}\n", result.ok ? "✓" : "✗", result.path, result.tool_calls,
                              trim(parallel_edit_first_line(result.summary)));
        if (!result.ok)
            for (std::string const& reason : result.reasons) report += fmt::format("      reason: {}\n", reason);
    }
    bool success = ok == count;

    // The probe runs even when sub-agents failed; an empty working_dir gives no section.
    std::optional<BuildSection> build =
        co_await probe_build(runtime, context.working_dir, context.cancel_token, settings->build_timeout);
    if (build) {
        if (build->failed) success = false;
        report += build->text;
    }
    ToolResult result;
    result.output = std::move(report);
    // is_error is set when any sub-agent failed or when the build section reports errors.
    result.is_error = !success;
    co_return result;
}

} // namespace nimbrell::parallel_edit
