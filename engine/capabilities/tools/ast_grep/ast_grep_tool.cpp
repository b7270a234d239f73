/*
 * Runs an external structural search program and turns its JSON output into a text listing for the
 * model. `execute` reads the arguments and builds the command line from the pattern, an optional
 * language and the resolved paths. It then tries each known program name on the search path and
 * runs the first one found, in the call's working directory. The output is parsed by
 * `parse_matches` into file, line and first-line text. `format_matches` groups these by
 * consecutive file and caps the listing. Argument errors, start failures, a non-zero exit and a
 * missing program each produce an error result rather than an exception.
 */
#include "engine/capabilities/tools/ast_grep/ast_grep_tool.hpp"

#include <cstdlib>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/process/child_process.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/args/file_args.hpp"
#include "engine/capabilities/tools/args/tool_args.hpp"
#include "engine/capabilities/tools/tool_support.hpp"
#include "engine/capabilities/world/tool_paths.hpp"

namespace nimbrell::ast_grep {

namespace {

namespace fs = std::filesystem;
using korvane::async::Task;
using korvane::json::Value;

// The cap on listed matches. The footer text in `format_matches` spells out the same 100.
constexpr std::size_t max_listed = 100;
// The names are tried in this order, and the first one found on the search path is run.
constexpr std::string_view program_names[] = {"ast-grep", "sg"};

// The first line of a matched text (a CR before its LF dropped), trailing white space removed.
std::string first_line(std::string_view text) {
    // Without a newline, `find` returns npos and the whole text is kept.
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(korvane::text::trim_end(line));
}

// "range" → "start" → "line" plus 1 when it is a non-negative integer, else 1.
std::uint64_t match_line(Value const& match) {
    auto const range = match.find("range");
    if (range == match.end() || !range->is_object()) return 1;
    auto const start = range->find("start");
    if (start == range->end() || !start->is_object()) return 1;
    auto const line = start->find("line");
    if (line == start->end()) return 1;
    if (line->is_number_unsigned()) return (line->get<std::uint64_t>() & 0xFFFFFFFFu) + 1;
    // A signed integer is used only when it is not negative; anything else, including floats and
    // strings, falls through to 1.
    if (line->is_number_integer() && line->get<std::int64_t>() >= 0)
        return (static_cast<std::uint64_t>(line->get<std::int64_t>()) & 0xFFFFFFFFu) + 1;
    return 1;
}

// The last argument turns parse errors into a discarded value instead of an exception, so broken
// text simply reads as not an array.
bool is_json_array(std::string_view text) {
    Value const parsed = Value::parse(text, nullptr, false);
    return !parsed.is_discarded() && parsed.is_array();
}

// A configured search path takes priority over `PATH`. With neither, the path is empty.
std::string search_path_of(AstGrepSettings const& settings) {
    if (settings.search_path) return *settings.search_path;
    char const* path = std::getenv("PATH");
    return path ? path : "";
}

} // namespace

// Unparseable output and output that is not an array both give an empty list, which
// `format_matches` reports as no matches. Elements that are not objects, or that lack a non-empty
// string `file`, are skipped. A missing `text` leaves the text empty.
std::vector<AstGrepMatch> parse_matches(std::string_view output) {
    std::vector<AstGrepMatch> matches;
    Value const parsed = Value::parse(output, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return matches;
    for (Value const& element : parsed) {
        if (!element.is_object()) continue;
        auto const file = element.find("file");
        if (file == element.end() || !file->is_string() || file->get_ref<std::string const&>().empty()) continue;
        auto const text = element.find("text");
        AstGrepMatch match;
        match.file = file->get<std::string>();
        match.text = text != element.end() && text->is_string() ? first_line(text->get_ref<std::string const&>()) : "";
        match.line = match_line(element);
        matches.push_back(std::move(match));
    }
    return matches;
}

// Example: with 150 matches, the first 100 are listed, each file name is printed again whenever
// the run of its file breaks, and the footer reads "showing 100 of 150". With 3 matches, the
// footer is "[3 match(es)]".
std::string format_matches(std::vector<AstGrepMatch> const& matches, std::string_view pattern) {
    if (matches.empty()) return "No matches for pattern: " + std::string(pattern);
    std::string listing;
    // The pointer refers into `matches`, which is not changed during the loop, so it stays valid.
    std::string const* previous = nullptr;
    for (std::size_t i = 0; i < matches.size() && i < max_listed; ++i) {
        AstGrepMatch const& match = matches[i];
        // Groups follow runs of one file in the program's order, not the file names.
        if (previous == nullptr || *previous != match.file) {
            if (!listing.empty()) listing += '\n';
            listing += match.file + "\n";
        }
        previous = &match.file;
        listing += "  " + std::to_string(match.line) + ": " + match.text + "\n";
    }
    if (matches.size() <= max_listed) {
        listing += "\n[" + std::to_string(matches.size()) + " match(es)]";
    } else {
        listing += "\n\n[showing 100 of " + std::to_string(matches.size()) + " matches; narrow the pattern or paths]";
    }
    return listing;
}

// Only the runtime's address is kept, so the runtime must outlive the tool.
AstGrepTool::AstGrepTool(korvane::async::Runtime& runtime, AstGrepSettings settings)
    : runtime_(&runtime), settings_(std::move(settings)) {}

std::string AstGrepTool::name() const {
    return "ast_grep";
}

std::string AstGrepTool::description() const {
    return "Structural code search by AST pattern (native ast-grep) — finds syntax, not text. Use when a regex would "
           "be imprecise: locating a specific call shape, declaration, or construct. Metavariables: `$NAME` captures "
           "one node, `$_` matches one node unbound, `$$$` matches zero or more nodes (uppercase names; each must be "
           "a whole AST node). The pattern must parse as one valid node in the target language. `paths` defaults to "
           "the working directory; pass `lang` to force a language.";
}

Value AstGrepTool::parameters() const {
    return Value{
        {"type", "object"},
        {"properties",
         {{"pattern",
           {{"type", "string"},
            {"description", "Single AST pattern, e.g. \"$X.unwrap()\" or \"fn $NAME($$$) { $$$ }\""}}},
          {"paths",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"description", "Files/dirs/globs to search (default: working directory)"}}},
          {"lang",
           {{"type", "string"},
            {"description", "Force a language (e.g. rust, typescript); omit to infer from file extensions"}}}}},
        {"required", Value::array({"pattern"})},
    };
}

// Every call reports that it must not run in parallel with others, whatever its arguments.
bool AstGrepTool::parallel_safe(std::string_view) const {
    return false;
}

Task<ToolResult> AstGrepTool::execute(std::string arguments, ToolContext context) {
    korvane::async::Runtime& runtime = *runtime_;
    // The settings and the runtime reference are copied into the coroutine frame before the first
    // suspension.
    AstGrepSettings const settings = settings_;
    auto args = tool_args::parse<Args>(arguments);
    if (!args) {
        // The parse error text is passed on with a hint showing the minimal expected object.
        co_return tool_support::invalid_arguments("ast_grep", args.error().text(),
                                                  ". Expected {\"pattern\":\"<pat>\"}.");
    }
    // A pattern made only of blanks is refused before any program is looked for.
    if (korvane::text::trim(args->pattern).empty())
        co_return tool_support::error_result("ast_grep: `pattern` must be non-empty.");

    // Without a folder of its own the call searches where the engine runs.
    fs::path const working_dir = context.working_dir.empty() ? fs::path(".") : context.working_dir;
    // The first slot is left empty and filled with each candidate program's full path before that
    // program is spawned.
    std::vector<std::string> argv{"", "run", "--pattern", args->pattern, "--json=compact"};
    // A blank `lang` is dropped, which leaves the program to infer the language.
    if (args->lang && !korvane::text::trim(*args->lang).empty()) {
        argv.push_back("--lang");
        argv.push_back(*args->lang);
    }
    bool any_path = false;
    // Blank paths are skipped. Each remaining path is resolved against the working directory and
    // the home setting. If none remain, the working directory itself is searched.
    for (std::string const& path : args->paths) {
        if (korvane::text::trim(path).empty()) continue;
        argv.push_back(tool_paths::path_text_plain(tool_paths::resolve_path(path, working_dir, settings.home)));
        any_path = true;
    }
    if (!any_path) argv.push_back(tool_paths::path_text_plain(working_dir));

    std::string const search_path = search_path_of(settings);
    // The loop returns on the first program it finds, whatever the outcome. Only when no name is
    // found does control reach the install message.
    for (std::string_view name : program_names) {
        // A program that is not there is no failure yet: the other name may be.
        std::optional<fs::path> const program = korvane::process::find_program(name, search_path);
        if (!program) continue;
        korvane::process::SpawnOptions spawn;
        spawn.argv = argv;
        spawn.argv[0] = program->string();
        spawn.cwd = working_dir;
        // The configured search path is also passed to the child as `PATH`, so the program
        // searches with the same path it was found by.
        if (settings.search_path) spawn.env.push_back({"PATH", *settings.search_path});
        korvane::process::RunOptions run;
        // The call's cancel token is passed to the run.
        run.cancel = context.cancel_token;
        auto ran = co_await korvane::process::run(runtime.clock(), std::move(spawn), std::move(run));
        if (!ran) {
            // The "cannot start <program>: " prefix is removed so that the message does not repeat
            // the program, which is named again below.
            std::string error = std::move(ran.error());
            std::string const prefix = "cannot start " + program->string() + ": ";
            if (error.starts_with(prefix)) error.erase(0, prefix.size());
            co_return tool_support::error_result("ast_grep: failed to run `" + std::string(name) + "`: " + error);
        }
        // Invalid UTF-8 bytes in the output are replaced rather than rejected, so the parse step
        // always receives valid text.
        std::string const out = korvane::text::lossy_utf8(ran->out);
        std::string_view const listed = korvane::text::trim(out);
        // ast-grep, like grep, exits with 1 when nothing matched; its output is then the empty
        // array, which is an answer, not a failure.
        bool const no_match_exit = ran->status.code == 1 && is_json_array(listed);
        // A kill by signal counts as a failure even when the exit code is 0. The stderr text,
        // trimmed, is added only when it is not empty.
        if ((ran->status.code != 0 || ran->status.signal != 0) && !no_match_exit) {
            std::string const err = korvane::text::lossy_utf8(ran->err);
            std::string_view const trimmed = korvane::text::trim(err);
            co_return tool_support::error_result(trimmed.empty() ? std::string("ast_grep: search failed")
                                                                 : "ast_grep: search failed: " + std::string(trimmed));
        }
        // The trimmed view refers into `out`, which lives until this return, so parsing it here is
        // valid.
        co_return tool_support::ok_result(format_matches(parse_matches(listed), args->pattern));
    }
    co_return tool_support::error_result(
        "ast_grep: the `ast-grep` binary is not installed (tried `ast-grep`, `sg`). Install it (e.g. `cargo install "
        "ast-grep`, `brew install ast-grep`, or `npm i -g @ast-grep/cli`), or use `grep` for a text search.");
}

} // namespace nimbrell::ast_grep
