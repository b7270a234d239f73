/*
 * Implements list_symbols and read_symbol, which parse one source file with its bundled grammar
 * and report its symbols. Each execute parses its arguments and resolves the path against the
 * working directory. It then runs the blocking work on the runtime. That work first goes through
 * parse_file, which picks the language, reads the file as UTF-8 and extracts symbols, or yields
 * the ToolResult to answer with instead. list_symbols prints every symbol with its line range;
 * read_symbol prints the numbered lines of the first symbol with the requested name.
 */
#include "engine/capabilities/codeintel/symbol_tools.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/io/atomic_file.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/codeintel/args.hpp"
#include "engine/capabilities/codeintel/language.hpp"
#include "engine/capabilities/codeintel/symbols.hpp"
#include "engine/capabilities/tools/tool_support.hpp"
#include "engine/capabilities/world/tool_paths.hpp"

namespace nimbrell::codeintel {

namespace {

namespace fs = std::filesystem;
using korvane::async::Task;
using tool_support::error_result;
using tool_support::ok_result;

constexpr std::string_view file_path_description =
    "Path to the source file (absolute, or relative to the working directory)";

// stat follows symlinks, so a link to a regular file counts; any stat failure counts as not a
// file.
bool is_plain_file(fs::path const& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The file's text, or the reason it cannot be had as UTF-8 text.
std::expected<std::string, std::string> read_text(fs::path const& path) {
    std::expected<std::string, korvane::io::IoError> bytes = korvane::io::read_file(path);
    // Only the errno text is kept; parse_file puts the tool name and path in front of it.
    if (!bytes) return std::unexpected(std::string(std::strerror(bytes.error().error_number)));
    // Invalid UTF-8 is refused rather than repaired, so the whole read fails.
    if (!korvane::text::is_valid_utf8(*bytes))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::move(*bytes);
}

// What both tools do before they look at the symbols: the language, the text and its symbols, or
// the answer to give instead.
struct Parsed {
    std::string text;
    std::vector<symbols::ExtractedSymbol> symbols;
};
// The order of checks decides the answer. An existing file of an unsupported type gives a
// successful result that points to read_file. A path that is not a regular file gives a not-found
// error. Only then is the file read and parsed. Every error starts with the tool's name.
std::expected<Parsed, ToolResult> parse_file(std::string_view tool, fs::path const& resolved,
                                             std::string_view file_path) {
    std::optional<Language> const language = language_for_path(resolved);
    if (!language) {
        if (is_plain_file(resolved))
            return std::unexpected(ok_result(fmt::format(
                "no symbol index for {} — no tree-sitter grammar is bundled for this file type. Read it with "
                "read_file instead.",
                file_path)));
        // Reached by a missing path or a directory; the message shows the path as the caller typed
        // it.
        return std::unexpected(error_result(fmt::format("{}: cannot read {}: file not found", tool, file_path)));
    }
    std::expected<std::string, std::string> text = read_text(resolved);
    // Read failures show the resolved path, not the typed one.
    if (!text)
        return std::unexpected(error_result(
            fmt::format("{}: cannot read {}: {}", tool, tool_paths::path_text_plain(resolved), text.error())));
    std::optional<std::vector<symbols::ExtractedSymbol>> found = symbols::extract_symbols(*text, *language);
    // Only a parse failure is an error here; an empty symbol list is still a success.
    if (!found) return std::unexpected(error_result(fmt::format("{}: failed to parse {}", tool, file_path)));
    return Parsed{std::move(*text), std::move(*found)};
}

// The lines of a text: split at "\n", a "\r" before it dropped, no empty line after a final "\n".
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // Only a "\r" before a "\n" is dropped: "a\r\nb\r" gives "a" and "b\r", since the last
        // line has no newline.
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // After a final "\n" this sets at to the text's size, so the loop ends and "a\n" gives one
        // line.
        at = end + 1;
    }
    return lines;
}

// file_path is always required; read_symbol adds a required symbol.
korvane::json::Value schema(bool with_symbol) {
    using korvane::json::Value;
    Value properties{{"file_path", {{"type", "string"}, {"description", file_path_description}}}};
    Value required = Value::array({"file_path"});
    if (with_symbol) {
        properties["symbol"] = Value{{"type", "string"}, {"description", "Name of the symbol to read"}};
        required.push_back("symbol");
    }
    return Value{{"type", "object"}, {"properties", properties}, {"required", required}};
}

} // namespace

namespace list_symbols {

ToolResult run_blocking(fs::path const& resolved, std::string_view file_path) {
    std::expected<Parsed, ToolResult> parsed = parse_file("list_symbols", resolved, file_path);
    if (!parsed) return std::move(parsed.error());
    // A file without symbols gets a successful answer, not an error.
    if (parsed->symbols.empty()) return ok_result(fmt::format("No symbols found in {}", file_path));
    std::string text = fmt::format("Symbols in {} ({} total):\n\n", file_path, parsed->symbols.size());
    for (symbols::ExtractedSymbol const& s : parsed->symbols)
        text += fmt::format("  {:>4}-{:>4}  {}  ({})\n", s.start_line, s.end_line, s.name, s.node_type);
    text += "\n[Use read_symbol to read any symbol's full source.]";
    return ok_result(std::move(text));
}

} // namespace list_symbols

namespace read_symbol {

ToolResult run_blocking(fs::path const& resolved, std::string_view file_path, std::string_view symbol) {
    std::expected<Parsed, ToolResult> parsed = parse_file("read_symbol", resolved, file_path);
    if (!parsed) return std::move(parsed.error());
    symbols::ExtractedSymbol const* found = nullptr;
    // Names are compared exactly and the first match in extraction order wins, so only the first
    // of two same-named symbols is ever read.
    for (symbols::ExtractedSymbol const& s : parsed->symbols)
        if (s.name == symbol) {
            found = &s;
            break;
        }
    if (found == nullptr) {
        std::string names;
        for (symbols::ExtractedSymbol const& s : parsed->symbols) {
            if (!names.empty()) names += ", ";
            names += s.name;
        }
        // An empty symbol list is shown as "(none)".
        if (names.empty()) names = "(none)";
        return error_result(
            fmt::format("read_symbol: symbol '{}' not found in {}.\nAvailable symbols: {}", symbol, file_path, names));
    }
    std::vector<std::string_view> const lines = text_lines(parsed->text);
    std::string text =
        fmt::format("{} ({}) [lines {}-{}]:\n", found->name, found->node_type, found->start_line, found->end_line);
    // Clamping end_line to the line count keeps the loop within the text; line numbers are
    // 1-based, hence lines[n - 1].
    std::uint64_t const last = std::min<std::uint64_t>(found->end_line, lines.size());
    // Each line is printed as its number right-aligned to four, a bar and the text, e.g. "  12| fn
    // main() {".
    for (std::uint64_t n = found->start_line; n <= last; ++n) text += fmt::format("{:>4}| {}\n", n, lines[n - 1]);
    return ok_result(std::move(text));
}

} // namespace read_symbol

// The runtime is kept by pointer and must outlive the tool.
ListSymbolsTool::ListSymbolsTool(korvane::async::Runtime& runtime, std::optional<fs::path> home)
    : runtime_(&runtime), home_(std::move(home)) {}

std::string ListSymbolsTool::name() const {
    return "list_symbols";
}

std::string ListSymbolsTool::description() const {
    return "List the functions, classes, structs, methods and other symbols defined in a source file, each with its "
           "line range. Faster and more precise than read_file for understanding a file's structure before editing. "
           "Supports Rust, Python, JS/TS/TSX, Go, Java, C/C++, C#, HTML, PHP. Relative paths resolve against the "
           "working directory.";
}

korvane::json::Value ListSymbolsTool::parameters() const {
    return schema(false);
}

Task<ToolResult> ListSymbolsTool::execute(std::string arguments, ToolContext context) {
    std::expected<list_symbols::Args, korvane::json::ReadError> args = list_symbols::Args::parse(arguments);
    if (!args)
        co_return tool_support::invalid_arguments("list_symbols", args.error().text(),
                                                  ". Expected {\"file_path\":\"<path>\"}.");
    fs::path resolved = tool_paths::resolve_path(args->file_path, context.working_dir, home_);
    std::string file_path = std::move(args->file_path);
    // The job captures both strings by value, so it owns them while it runs on the runtime.
    auto job = [resolved = std::move(resolved), file_path = std::move(file_path)] {
        return list_symbols::run_blocking(resolved, file_path);
    };
    std::optional<ToolResult> result;
    // Any exception from the blocking run clears the result, which then becomes the generic
    // task-failed answer.
    try {
        result = co_await runtime_->run_blocking(std::move(job));
    } catch (...) {
        result.reset();
    }
    if (!result) co_return tool_support::task_failed("list_symbols");
    co_return std::move(*result);
}

ReadSymbolTool::ReadSymbolTool(korvane::async::Runtime& runtime, std::optional<fs::path> home)
    : runtime_(&runtime), home_(std::move(home)) {}

std::string ReadSymbolTool::name() const {
    return "read_symbol";
}

std::string ReadSymbolTool::description() const {
    return "Read the complete source of a single symbol (function / class / struct / method) by name, with line "
           "numbers. More precise than read_file — returns exactly the symbol. Use list_symbols first to discover "
           "names. Relative paths resolve against the working directory.";
}

korvane::json::Value ReadSymbolTool::parameters() const {
    return schema(true);
}

Task<ToolResult> ReadSymbolTool::execute(std::string arguments, ToolContext context) {
    std::expected<read_symbol::Args, korvane::json::ReadError> args = read_symbol::Args::parse(arguments);
    if (!args)
        co_return tool_support::invalid_arguments("read_symbol", args.error().text(),
                                                  ". Expected {\"file_path\":\"<path>\",\"symbol\":\"<name>\"}.");
    fs::path resolved = tool_paths::resolve_path(args->file_path, context.working_dir, home_);
    // The parsed arguments move into the job whole, so file_path and symbol live as long as it
    // does.
    auto job = [resolved = std::move(resolved), args = std::move(*args)] {
        return read_symbol::run_blocking(resolved, args.file_path, args.symbol);
    };
    std::optional<ToolResult> result;
    try {
        result = co_await runtime_->run_blocking(std::move(job));
    } catch (...) {
        result.reset();
    }
    if (!result) co_return tool_support::task_failed("read_symbol");
    co_return std::move(*result);
}

} // namespace nimbrell::codeintel
