/*
 * Implements the language-server query tool and the diagnostics tool on top of the manager and
 * client helpers. run_query validates arguments, canonicalises the path, reads the file through
 * run_blocking, then hands off to diagnostics_operation or position_operation; both begin by
 * syncing the file's text through the manager. Server failures become unavailable_result, an
 * ordinary result, while argument and file problems are error results. The cancellation token is
 * checked after awaited steps, so a cancelled call reports a cancelled message rather than a
 * server failure. DiagnosticsTool either forwards a file query to its own LspTool or merges what
 * every running client holds.
 */
#include "engine/capabilities/codeintel/lsp/lsp_tool.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/io/atomic_file.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/codeintel/args.hpp"
#include "engine/capabilities/codeintel/lsp/uri.hpp"
#include "engine/capabilities/tools/tool_support.hpp"
#include "engine/capabilities/world/tool_paths.hpp"

namespace nimbrell {

namespace async = korvane::async;
namespace fs = std::filesystem;
using korvane::json::Value;
using tool_support::error_result;
using tool_support::ok_result;

namespace lsp_tool {

ToolResult unavailable_result(std::string_view reason) {
    std::string text = "LSP unavailable: ";
    text.append(reason).append(
        ". Fall back to read_symbol, find_references, grep, or read_file; do not retry this LSP call in the current "
        "runtime.");
    // Returned through ok_result, not error_result, so the model sees the fallback advice as a
    // normal answer.
    return ok_result(std::move(text));
}

std::vector<std::string> location_lines(std::vector<LspLocation> const& locations, std::size_t limit,
                                        fs::path const& workspace) {
    std::vector<std::string> lines;
    // Stops at `limit`; callers add the omitted count themselves.
    for (std::size_t i = 0; i < locations.size() && i < limit; ++i) {
        auto const& location = locations[i];
        lines.push_back(tool_paths::display_relative(location.path, workspace) + ":" + std::to_string(location.line) +
                        ":" + std::to_string(location.column));
    }
    return lines;
}

std::vector<std::string> diagnostic_lines(std::vector<LspDiagnostic> const& diagnostics, std::size_t limit,
                                          fs::path const& workspace) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < diagnostics.size() && i < limit; ++i) {
        // Copied so the caller's diagnostic keeps its absolute path while the printed line uses
        // the workspace-relative one.
        LspDiagnostic copy = diagnostics[i];
        copy.path = tool_paths::display_relative(copy.path, workspace);
        lines.push_back(diagnostics::format_diagnostic_line(copy));
    }
    return lines;
}

namespace {

std::string joined(std::vector<std::string> const& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

// Only called when total exceeds kListLimit, since the subtraction is unsigned; 250 locations give
// "… 50 more omitted".
std::string omitted(std::size_t total) {
    return "… " + std::to_string(total - kListLimit) + " more omitted";
}

} // namespace

std::string render_locations(std::string_view label, std::vector<LspLocation> const& locations,
                             fs::path const& workspace) {
    // The count in the header is the full number of locations, not the number listed.
    if (locations.empty()) return "No semantic " + std::string(label) + " found.";
    std::vector<std::string> lines = location_lines(locations, kListLimit, workspace);
    if (locations.size() > kListLimit) lines.push_back(omitted(locations.size()));
    return "Found " + std::to_string(locations.size()) + " semantic " + std::string(label) + ":\n" + joined(lines);
}

std::string hover_reply_text(Value const& reply) {
    // A reply that is not an object, or an object with no contents key, is read as the contents
    // itself.
    Value const* contents = &reply;
    if (reply.is_object()) {
        auto const found = reply.find("contents");
        if (found != reply.end()) contents = &*found;
    }
    // A null reply gives an empty string, which position_operation reports as no hover
    // information.
    if (contents->is_null()) return {};
    if (contents->is_string()) return contents->get<std::string>();
    if (contents->is_array()) {
        std::vector<std::string> parts;
        // Items hover_text cannot read are skipped; the rest are joined with blank lines.
        for (auto const& item : *contents)
            if (auto text = lsp_json::hover_text(item)) parts.push_back(std::move(*text));
        std::string out;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) out.append("\n\n");
            out.append(parts[i]);
        }
        return out;
    }
    if (contents->is_object()) {
        if (auto text = lsp_json::hover_text(*contents)) return *text;
    }
    // Anything else, such as a number or an object hover_text cannot read, is shown as its JSON
    // text.
    return contents->dump();
}

void sort_diagnostics(std::vector<LspDiagnostic>& diagnostics) {
    // stable_sort keeps the server's order among diagnostics with the same severity, line and
    // column.
    std::stable_sort(diagnostics.begin(), diagnostics.end(), [](LspDiagnostic const& a, LspDiagnostic const& b) {
        if (a.severity != b.severity) return a.severity < b.severity;
        if (a.line != b.line) return a.line < b.line;
        return a.column < b.column;
    });
}

} // namespace lsp_tool

namespace {

enum class SeverityFilter { Error, Warning, All };

std::optional<SeverityFilter> severity_filter(std::string_view text) {
    if (text == "error") return SeverityFilter::Error;
    if (text == "warning") return SeverityFilter::Warning;
    if (text == "all") return SeverityFilter::All;
    return std::nullopt;
}

void apply_filter(std::vector<LspDiagnostic>& diagnostics, SeverityFilter filter) {
    // The lambda returns true for entries to remove; Warning keeps both errors and warnings.
    std::erase_if(diagnostics, [filter](LspDiagnostic const& d) {
        switch (filter) {
            case SeverityFilter::Error:
                return d.severity != DiagnosticSeverity::Error;
            case SeverityFilter::Warning:
                return d.severity != DiagnosticSeverity::Error && d.severity != DiagnosticSeverity::Warning;
            case SeverityFilter::All:
                return false;
        }
        // Reached only for a value outside the enum; such entries are kept.
        return false;
    });
}

// Whether `inner` lies inside `outer`, component by component.
bool inside(fs::path const& inner, fs::path const& outer) {
    // Walks both paths in step. A trailing separator on outer yields an empty last component,
    // which is skipped, so "/ws/" still holds "/ws/a.py". An inner path shorter than outer, or any
    // differing component, counts as outside.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

struct FileRead {
    std::string text;
    std::string error;      // the reason a read failed
    std::uint64_t size = 0; // set when the file is over the limit
    bool too_large = false;
};

FileRead read_source(fs::path const& path) {
    FileRead out;
    std::error_code code;
    // The size is checked first, so an oversized file is refused without being read; if the size
    // query fails, the read goes ahead and the bytes are measured instead.
    std::uintmax_t const size = fs::file_size(path, code);
    if (!code && size > lsp_tool::kFileLimit) {
        out.too_large = true;
        out.size = size;
        return out;
    }
    auto bytes = korvane::io::read_file(path);
    if (!bytes) {
        // The errno of the failed read is rendered as its system message, e.g. "No such file or
        // directory".
        out.error = std::generic_category().message(bytes.error().error_number);
        return out;
    }
    // Invalid UTF-8 is tested before the second size check, so on that path it is the reason
    // reported.
    if (!korvane::text::is_valid_utf8(*bytes)) {
        out.error = "stream did not contain valid UTF-8";
        return out;
    }
    if (bytes->size() > lsp_tool::kFileLimit) {
        out.too_large = true;
        out.size = bytes->size();
        return out;
    }
    out.text = std::move(*bytes);
    return out;
}

constexpr char const* kQueryCancelled = "LSP query cancelled.";
constexpr char const* kDiagnosticsCancelled = "LSP diagnostics query cancelled.";

// The file's diagnostics: sync, settle, pull when offered, then read what the servers hold.
async::Task<ToolResult> diagnostics_operation(std::shared_ptr<LspManager> manager, fs::path workspace, fs::path file,
                                              std::string text, std::string severity, SeverityFilter filter,
                                              async::CancellationToken cancel) {
    // A failed sync is reported as cancelled when the token is set, so a cancelled call is not
    // shown as the server being unavailable.
    auto synced = co_await lsp_manager::sync_document(manager, workspace, file, std::move(text), cancel);
    if (!synced)
        co_return cancel.is_cancelled() ? ok_result(kDiagnosticsCancelled)
                                        : lsp_tool::unavailable_result(synced.error());
    async::Clock& clock = manager->runtime().clock();
    // The pause gives servers time to publish diagnostics after the sync; it runs on the runtime's
    // clock, so a manual clock can drive it.
    auto const pause = std::chrono::milliseconds(manager->diagnostics_settle_ms());
    // race ends early when the token is cancelled, leaving settled empty.
    auto settled = co_await async::race(cancel, clock.sleep_for(pause));
    if (!settled) co_return ok_result(kDiagnosticsCancelled);
    auto found = co_await lsp_manager::client_for_file(manager, workspace, file, cancel);
    if (!found)
        co_return cancel.is_cancelled() ? ok_result(kDiagnosticsCancelled)
                                        : lsp_tool::unavailable_result(found.error());
    std::shared_ptr<LspClient> client = std::move(*found);
    // For servers offering pull diagnostics, the reply's items are recorded as if they had been
    // published, so the read below finds pulled and pushed ones in the same place.
    if (client->pull_diagnostics()) {
        auto uri = lsp_client::file_path_to_uri(file);
        if (!uri) co_return lsp_tool::unavailable_result(uri.error());
        Value params = Value::object();
        params["textDocument"]["uri"] = *uri;
        auto pulled = co_await lsp_client::request(client, "textDocument/diagnostic", std::move(params), cancel);
        if (!pulled)
            co_return cancel.is_cancelled() ? ok_result(kDiagnosticsCancelled)
                                            : lsp_tool::unavailable_result(pulled.error());
        // A reply without an items array is ignored and leaves what the client already held.
        if (pulled->is_object()) {
            auto const items = pulled->find("items");
            if (items != pulled->end() && items->is_array()) {
                Value published = Value::object();
                published["uri"] = *uri;
                published["diagnostics"] = *items;
                client->record_diagnostics(published);
            }
        }
    }
    std::vector<LspDiagnostic> list;
    // The first running client with diagnostics for this file wins; the lists of other clients are
    // not merged.
    for (auto const& running : manager->running_clients()) {
        list = lsp_client::diagnostics_for(*running, file);
        if (!list.empty()) break;
    }
    apply_filter(list, filter);
    lsp_tool::sort_diagnostics(list);
    // The severity text is echoed as given, e.g. "(filter: error)".
    if (list.empty())
        co_return ok_result("No diagnostics found in " + tool_paths::display_relative(file, workspace) +
                            " (filter: " + severity + ").");
    std::vector<std::string> lines = lsp_tool::diagnostic_lines(list, lsp_tool::kListLimit, workspace);
    std::string out = "Found " + std::to_string(list.size()) + " diagnostics:";
    // Lines stop at kListLimit, but the header counts every diagnostic.
    for (std::size_t i = 0; i < lines.size(); ++i) out.append("\n").append(lines[i]);
    if (list.size() > lsp_tool::kListLimit)
        out.append("\n… ").append(std::to_string(list.size() - lsp_tool::kListLimit)).append(" more omitted");
    co_return ok_result(std::move(out));
}

// definition, references or hover at one position.
async::Task<ToolResult> position_operation(std::shared_ptr<LspManager> manager, codeintel::LspOperation operation,
                                           fs::path workspace, fs::path file, std::string text, std::uint32_t line,
                                           std::uint32_t character, async::CancellationToken cancel) {
    // The text is copied here, not moved, because position_at needs it below to convert the
    // one-based line and character.
    auto synced = co_await lsp_manager::sync_document(manager, workspace, file, text, cancel);
    if (!synced) co_return lsp_tool::unavailable_result(synced.error());
    std::shared_ptr<LspClient> client = std::move(*synced);
    auto position = lsp_client::position_at(*client, text, line, character);
    if (!position) co_return lsp_tool::unavailable_result(position.error());
    std::string method;
    std::optional<Value> context;
    switch (operation) {
        case codeintel::LspOperation::Definition:
            method = "textDocument/definition";
            break;
        case codeintel::LspOperation::References:
            method = "textDocument/references";
            // References ask for the declaration too, so the definition site appears in the list.
            context = Value{{"includeDeclaration", true}};
            break;
        // Any other operation is treated as hover; Diagnostics never reaches here, because
        // run_query branches off first.
        default:
            method = "textDocument/hover";
            break;
    }
    auto reply = co_await lsp_client::request_at_position(client, method, file, position->line, position->character,
                                                          std::move(context), cancel);
    // Checked before the reply, so a request that fails because of cancelling is reported as
    // cancelled.
    if (cancel.is_cancelled()) co_return ok_result(kQueryCancelled);
    if (!reply) co_return lsp_tool::unavailable_result(reply.error());
    if (operation == codeintel::LspOperation::Hover) {
        std::string hover = lsp_tool::hover_reply_text(*reply);
        if (hover.empty()) co_return ok_result("No hover information found.");
        // The limit counts Unicode scalars, not bytes, and the cut keeps the first kHoverLimit
        // characters.
        if (korvane::text::count_scalars(hover) > lsp_tool::kHoverLimit) {
            hover = std::string(korvane::text::cut_chars(hover, lsp_tool::kHoverLimit));
            hover.append("\n… hover output truncated");
        }
        co_return ok_result(std::move(hover));
    }
    char const* label = operation == codeintel::LspOperation::Definition ? "definitions" : "references";
    co_return ok_result(lsp_tool::render_locations(label, lsp_tool::locations_from_reply(*reply), workspace));
}

} // namespace

LspTool::LspTool(std::shared_ptr<LspManager> manager, std::optional<fs::path> home)
    : manager_(std::move(manager)), home_(std::move(home)) {}

async::Task<ToolResult> LspTool::run_query(std::string arguments, ToolContext context) const {
    auto args = codeintel::lsp::Args::parse(arguments);
    if (!args) co_return error_result("lsp: invalid arguments: " + args.error().text());
    if (korvane::text::trim(args->file_path).empty()) co_return error_result("lsp: file_path must not be empty");
    bool const wants_diagnostics = args->operation == codeintel::LspOperation::Diagnostics;
    // Severity defaults to "error"; matching is exact, so "Error" is refused.
    std::string const severity = args->severity.value_or("error");
    std::optional<SeverityFilter> filter;
    if (wants_diagnostics) {
        filter = severity_filter(severity);
        if (!filter)
            co_return error_result("lsp: invalid severity '" + severity + "'; expected error, warning, or all");
    } else {
        // Line and character are one-based; zero or an absent value is refused before any file is
        // read.
        if (!args->line || *args->line == 0) co_return error_result("lsp: line must be a one-based positive integer");
        if (!args->character || *args->character == 0)
            co_return error_result("lsp: character must be a one-based positive integer");
    }
    fs::path const resolved = tool_paths::resolve_path(args->file_path, context.working_dir, home_);
    std::error_code code;
    // A working directory that cannot be canonicalised is used as given, but the file must
    // canonicalise or the call fails. Canonicalising resolves symlinks, so a link in the workspace
    // that points outside is refused below.
    fs::path workspace = fs::canonical(context.working_dir, code);
    if (code) workspace = context.working_dir;
    fs::path const file = fs::canonical(resolved, code);
    if (code)
        co_return error_result("lsp: cannot resolve " + tool_paths::path_text_plain(resolved) + ": " + code.message());
    if (!inside(file, workspace))
        co_return error_result("lsp: file must be inside the workspace: " + tool_paths::path_text_plain(file));
    auto& runtime = manager_->runtime();
    // The read goes through run_blocking, so file I/O does not run on the awaiting task.
    auto reading = [file] { return read_source(file); };
    FileRead read = co_await runtime.run_blocking(std::move(reading));
    if (!read.error.empty())
        co_return error_result("lsp: cannot read " + tool_paths::path_text_plain(file) + ": " + read.error);
    if (read.too_large)
        co_return error_result("lsp: file is too large (" + std::to_string(read.size) + " bytes; limit is " +
                               std::to_string(lsp_tool::kFileLimit) + ")");
    async::CancellationToken const cancel = context.cancel_token;
    // Checked after the read, so an already cancelled token still gets argument and file errors
    // first.
    if (cancel.is_cancelled()) co_return ok_result(kQueryCancelled);
    if (wants_diagnostics)
        co_return co_await diagnostics_operation(manager_, workspace, file, std::move(read.text), severity, *filter,
                                                 cancel);
    ToolResult result = co_await position_operation(manager_, args->operation, workspace, file, std::move(read.text),
                                                    *args->line, *args->character, cancel);
    // Checked again after the operation, so a cancel that arrives late replaces the result.
    if (cancel.is_cancelled()) co_return ok_result(kQueryCancelled);
    co_return result;
}

DiagnosticsTool::DiagnosticsTool(std::shared_ptr<LspManager> manager, std::optional<fs::path> home)
    : manager_(manager), query_(manager, std::move(home)) {}

std::string DiagnosticsTool::name() const {
    return "diagnostics";
}

std::string DiagnosticsTool::description() const {
    return "Deprecated compatibility alias for lsp(operation=diagnostics).";
}

Value DiagnosticsTool::parameters() const {
    Value schema = Value::object();
    schema["type"] = "object";
    schema["properties"]["file_path"]["type"] = "string";
    schema["properties"]["severity"]["type"] = "string";
    // No field is required; a call with neither lists all held diagnostics at the error level.
    schema["properties"]["severity"]["enum"] = Value::array({"error", "warning", "all"});
    return schema;
}

async::Task<ToolResult> DiagnosticsTool::execute(std::string arguments, ToolContext context) {
    auto args = codeintel::diagnostics::Args::parse(arguments);
    if (!args) co_return error_result("diagnostics: invalid arguments: " + args.error().text());
    // With a file, the call is rewritten as an lsp diagnostics query, so that query's checks and
    // its "lsp:" messages apply.
    if (args->file_path) {
        Value query = Value::object();
        query["operation"] = "diagnostics";
        query["file_path"] = *args->file_path;
        query["severity"] = args->severity.value_or("error");
        co_return co_await query_.run_query(query.dump(), std::move(context));
    }
    std::vector<std::shared_ptr<LspClient>> const clients = manager_->running_clients();
    // The no-server answer comes before severity is checked, so an invalid severity is only
    // reported once some server runs.
    if (clients.empty())
        co_return ok_result("No diagnostics: no language server is running yet. Pass file_path to start one.");
    std::vector<LspDiagnostic> list;
    for (auto const& client : clients) {
        auto more = lsp_client::all_diagnostics(*client);
        list.insert(list.end(), more.begin(), more.end());
    }
    std::string const severity = args->severity.value_or("error");
    auto const filter = severity_filter(severity);
    if (!filter) co_return error_result("diagnostics: invalid severity '" + severity + "'");
    apply_filter(list, *filter);
    // Unlike sort_diagnostics, this orders by severity, then path, then line, and the list is
    // neither cut at kListLimit nor made workspace-relative.
    std::stable_sort(list.begin(), list.end(), [](LspDiagnostic const& a, LspDiagnostic const& b) {
        if (a.severity != b.severity) return a.severity < b.severity;
        if (a.path != b.path) return a.path < b.path;
        return a.line < b.line;
    });
    if (list.empty()) co_return ok_result("No diagnostics found (filter: " + severity + ").");
    std::string out = "Found " + std::to_string(list.size()) + " diagnostics:";
    for (auto const& d : list) out.append("\n").append(diagnostics::format_diagnostic_line(d));
    co_return ok_result(std::move(out));
}

} // namespace nimbrell
