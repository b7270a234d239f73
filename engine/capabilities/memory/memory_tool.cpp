/*
 * Offers the memory store to the agent as the tool "memory", taking JSON arguments with an action
 * and optional content, keyword and scope. execute hands run to runtime_.run_blocking. run parses
 * the arguments, picks the file for each scope through store_for_scope, and turns the store's
 * results and errors into tool results. The global store is fixed at construction; project and
 * local stores are derived on each call from the working folder and project_dir_name_. Approval is
 * asked for only when an environment switch is on.
 */
#include "engine/capabilities/memory/memory_tool.hpp"

#include <cstdlib>
#include <optional>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/tool_support.hpp"

namespace nimbrell {

namespace json = korvane::json;
using tool_support::error_result;
using tool_support::ok_result;

namespace memory_args {

struct Args {
    std::string action;
    std::optional<std::string> content;
    std::optional<std::string> keyword;
    std::optional<std::string> scope;
};

// Maps the JSON names to the members of Args for json::read_text; the record is built once and
// shared by every call.
static json::Record<Args> const& json_record(std::type_identity<Args>) {
    static json::Record<Args> const record{"Args",
                                           {
                                               json::field("action", &Args::action),
                                               json::field("content", &Args::content),
                                               json::field("keyword", &Args::keyword),
                                               json::field("scope", &Args::scope),
                                           }};
    return record;
}

} // namespace memory_args

namespace memory_tool {

// Off for an unset or non-UTF-8 value. Otherwise the value is trimmed and ASCII-lowered before
// comparing, so " ON " or "Yes" count as on.
bool approval_switch_on(char const* value) {
    if (value == nullptr) return false;
    std::string_view const text(value);
    if (!korvane::text::is_valid_utf8(text)) return false;
    std::string const word = korvane::text::ascii_lower(korvane::text::trim(text));
    return word == "1" || word == "true" || word == "yes" || word == "on";
}

} // namespace memory_tool

// The global store is home/"memory.md" for the tool's whole lifetime; only project and local
// depend on the working folder.
MemoryTool::MemoryTool(korvane::async::Runtime& runtime, std::filesystem::path const& home,
                       std::string project_dir_name)
    : runtime_(runtime), global_(memory_store::with_file_in(home)), project_dir_name_(std::move(project_dir_name)) {}

std::string MemoryTool::name() const {
    return "memory";
}

std::string MemoryTool::description() const {
    return "Persist a durable, non-obvious learning about the user or THIS project so future sessions remember it. "
           "Use `action:\"remember\"` when the user states a lasting preference, corrects you in a way that should "
           "stick, or you discover a non-obvious project convention/quirk. Use `action:\"forget\"` to drop entries "
           "matching a keyword, and `action:\"list\"` to review current memory. DO NOT record: obvious facts, "
           "standard tool/language behavior, anything already in AGENTS.md/.nimbrell.md, verbose explanations, or "
           "session-specific one-offs. Keep each entry to one concise line.";
}

json::Value MemoryTool::parameters() const {
    static constexpr char const* schema =
        R"json({"type":"object","properties":{)json"
        R"json("action":{"type":"string","enum":["remember","forget","list"],"description":"remember a fact, forget entries by keyword, or list current memory"},)json"
        R"json("content":{"type":"string","description":"The concise fact to remember (required for action=remember)"},)json"
        R"json("keyword":{"type":"string","description":"Substring of entries to remove (required for action=forget)"},)json"
        R"json("scope":{"type":"string","enum":["project","local","global"],"description":"project (default) = this repo only; local = this repo on this machine only (not committed); global = all projects"}},)json"
        R"json("required":["action"]})json";
    return json::Value::parse(schema);
}

// With the switch on, arguments that cannot be parsed need approval too, and only list, which
// writes nothing, runs without it.
bool MemoryTool::requires_approval(std::string_view arguments) const {
    if (!memory_tool::approval_switch_on(std::getenv("NIMBRELL_MEMORY_APPROVAL"))) return false;
    auto args = json::read_text<memory_args::Args>(arguments);
    if (!args) return true;
    return args->action != "list";
}

std::string MemoryTool::approval_text(std::string_view) const {
    return "memory";
}

// "local" gives <working_dir>/<project_dir_name_>/local/memory.md, and "global" gives the fixed
// store. Any other text, including "project", gives <working_dir>/<project_dir_name_>/memory.md.
MemoryStore MemoryTool::store_for_scope(std::string_view scope, std::filesystem::path const& working_dir) const {
    std::filesystem::path const folder = working_dir / project_dir_name_;
    if (scope == "local") return memory_store::local_memory_path(folder);
    if (scope == "global") return global_;
    return memory_store::with_file_in(folder);
}

ToolResult MemoryTool::run(std::string_view arguments, std::filesystem::path const& working_dir) const {
    auto args = json::read_text<memory_args::Args>(arguments);
    if (!args) return error_result("memory: invalid arguments: " + args.error().text());
    std::string const& action = args->action;
    if (action == "list") {
        std::vector<std::pair<std::string, MemoryStore>> scopes;
        // With no scope, all three files are listed in this order; a given scope must be one of
        // the three names.
        if (!args->scope) {
            scopes.emplace_back("Global", global_);
            scopes.emplace_back("Project", store_for_scope("project", working_dir));
            scopes.emplace_back("Local", store_for_scope("local", working_dir));
        } else if (*args->scope == "project" || *args->scope == "global" || *args->scope == "local") {
            std::string label = *args->scope == "project" ? "Project" : *args->scope == "global" ? "Global" : "Local";
            scopes.emplace_back(std::move(label), store_for_scope(*args->scope, working_dir));
        } else {
            return error_result("memory: unknown scope '" + *args->scope + "'");
        }
        auto listing = memory_store::render_listing(scopes);
        if (!listing) return error_result("memory: " + listing.error().message);
        // If every file is blank or missing, the listing is empty and gets its own message.
        if (korvane::text::trim(*listing).empty()) return ok_result("(memory is empty)");
        return ok_result(std::move(*listing));
    }
    if (action == "forget") {
        // Trimmed first, so a keyword of only spaces is refused as empty.
        std::string const keyword(korvane::text::trim(args->keyword.value_or("")));
        if (keyword.empty()) return error_result("memory: action=forget requires a non-empty `keyword`.");
        std::size_t removed = 0;
        std::optional<std::string> failure;
        // Forget ignores scope and searches all three files. A failure in one does not stop the
        // others, and only the first failure's message is kept.
        for (char const* scope : {"project", "local", "global"}) {
            auto forgotten = memory_store::forget_matching(store_for_scope(scope, working_dir), keyword);
            if (forgotten) {
                removed += forgotten->size();
            } else if (!failure) {
                failure = forgotten.error().message;
            }
        }
        // A file that could not be rewritten still holds its entries: saying that nothing matched
        // (or only counting the other files) would be false.
        if (failure) return error_result("memory: failed to write: " + *failure);
        if (removed == 0) return ok_result("no memory entries matched '" + keyword + "'.");
        return ok_result("forgot " + std::to_string(removed) + (removed == 1 ? " entry." : " entries."));
    }
    if (action == "remember") {
        std::string const content(korvane::text::trim(args->content.value_or("")));
        if (content.empty()) return error_result("memory: action=remember requires a non-empty `content`.");
        // Remember defaults to the project file, and the scope text is echoed in the reply.
        std::string const scope = args->scope.value_or("project");
        auto remembered = memory_store::remember_entry(store_for_scope(scope, working_dir), content);
        if (!remembered) return error_result("memory: failed to write: " + remembered.error().message);
        if (*remembered == memory_store::Remembered::AlreadyPresent)
            return ok_result("already remembered (" + scope + "), skipped: " + content);
        return ok_result("📝 remembered (" + scope + "): " + content);
    }
    return error_result("memory: unknown action '" + action + "'. Use remember | forget | list.");
}

korvane::async::Task<ToolResult> MemoryTool::execute(std::string arguments, ToolContext context) {
    // The lambda owns its own copies of arguments and working_dir, so what run reads inside
    // run_blocking does not refer to the coroutine's parameters.
    std::filesystem::path working_dir = context.working_dir;
    auto work = [this, arguments = std::move(arguments), working_dir = std::move(working_dir)] {
        return run(arguments, working_dir);
    };
    co_return co_await runtime_.run_blocking(std::move(work));
}

} // namespace nimbrell
