/*
 * Decides, for each tool call before it runs, whether a host middleware asks the user first, and
 * turns the user's reply into a middleware decision. The delete guard looks only at "bash"
 * commands: it asks about root-like deletes, and about deletes or moves flagged against the
 * workspace roots that the engine's destructive check leaves alone. While its shared flag is on,
 * the confirm gate asks about every call that passes_without_asking does not let through, except
 * root-like deletes, which it leaves to the delete guard. Both send a host "approval" request
 * through ask_host and map the reply with read_reply: Undelivered and Refused block with the
 * guard's own message, and Approved yields Approve or Continue.
 */
#include "desktop/guards/change_guards.hpp"

#include <array>
#include <system_error>

#include "desktop/forms/approval_card.hpp"
#include "desktop/forms/command_words.hpp"
#include "desktop/forms/tool_category.hpp"
#include "engine/capabilities/tools/approval/approval.hpp"
#include "engine/capabilities/tools/bash/destructive.hpp"

namespace korvane::change_guards {

// Null is tested first and kept apart from a refusal, so a reply that never arrived is not
// reported to the model as the user's no.
Reply read_reply(json::Value const& reply) {
    if (reply.is_null()) return Reply::Undelivered;
    if (!reply.is_object()) return Reply::Refused;
    auto const decision = reply.find("decision");
    // A missing or non-string "decision" refuses; for example {} and {"decision": 1} both read as
    // Refused.
    if (decision == reply.end() || !decision->is_string()) return Reply::Refused;
    auto const& text = decision->get_ref<std::string const&>();
    // The comparison is exact and case sensitive, so "Allow" refuses; "allow_always" approves here
    // just as "allow" does, and any remembering happens elsewhere.
    return text == "allow" || text == "allow_always" ? Reply::Approved : Reply::Refused;
}

namespace {

// The tool's name as the engine registered it; the call's own name when no tool was found.
std::string tool_name_of(nimbrell::ToolCall const& call, std::shared_ptr<nimbrell::Tool> const& tool) {
    // When the tool pointer is null, the name the call carries is used as it is.
    return tool ? std::string(tool->name()) : call.name;
}

} // namespace

} // namespace korvane::change_guards

namespace korvane::delete_guard {

using nimbrell::MiddlewareDecision;

// Each root is stored as a string, made canonical where possible; if weakly_canonical fails, the
// root is kept as given, so no workspace folder is dropped.
DeleteGuard::DeleteGuard(std::vector<std::filesystem::path> const& workspace_roots) {
    for (auto const& root : workspace_roots) {
        std::error_code error;
        auto canonical = std::filesystem::weakly_canonical(root, error);
        roots_.push_back((error ? root : canonical).string());
    }
}

async::Task<MiddlewareDecision>
DeleteGuard::before_tool(nimbrell::ToolCall& call, std::shared_ptr<nimbrell::Tool> const& tool,
                         std::shared_ptr<nimbrell::PendingRequests> const& host_requests) {
    // Only the "bash" tool is inspected, so any other tool passes unasked, even when its arguments
    // contain a delete command.
    if (call.name != "bash") co_return MiddlewareDecision::Continue{};
    std::optional<std::string> const command = tool_args::command_text(call.arguments);
    // Arguments that yield no command text pass through unasked.
    if (!command) co_return MiddlewareDecision::Continue{};

    // A root-like delete is asked about even when the engine's check would also flag it, because
    // the Approve below then spares the user a second card.
    bool const catastrophic = approval_risk::has_root_delete_segment(*command);
    if (!catastrophic) {
        // A command the engine's own check calls destructive is asked about by its approval layer,
        // later in the chain: asking here as well would show the user two cards for one call.
        if (nimbrell::bash::classify_destructive_command(*command)) co_return MiddlewareDecision::Continue{};
        // Of the remaining commands, only those that is_destructive_file_command flags against the
        // workspace roots reach the question.
        if (!approval_risk::is_destructive_file_command(*command, roots_)) co_return MiddlewareDecision::Continue{};
    }

    std::string name = change_guards::tool_name_of(call, tool);
    // The guard is suspended here until the host answers or the request is given up.
    json::Value const reply = co_await nimbrell::approval::ask_host(host_requests, call, std::move(name));
    switch (change_guards::read_reply(reply)) {
        case change_guards::Reply::Undelivered:
            // The Block text is what the model reads, so an undelivered request and a refusal
            // carry different instructions.
            co_return MiddlewareDecision::Block{kUndelivered};
        case change_guards::Reply::Refused:
            co_return MiddlewareDecision::Block{kRefused};
        case change_guards::Reply::Approved:
            break;
    }
    // The user has seen and approved a delete of a root-like target: the engine's approval layer
    // would only ask the same question again.
    if (catastrophic) co_return MiddlewareDecision::Approve{"catastrophic delete approved"};
    co_return MiddlewareDecision::Continue{};
}

} // namespace korvane::delete_guard

namespace korvane::confirm_gate {

using nimbrell::MiddlewareDecision;

// The markers are plain substring tests on the whole command, even inside quotes, so grep "a|b"
// file is not a plain reader; "&" also catches "&&" on its own.
bool is_plain_reader(std::string_view command) {
    static constexpr std::array<std::string_view, 9> kShellSyntax = {">", "<", ";", "&&", "||", "|", "$(", "`", "&"};
    for (std::string_view const marker : kShellSyntax)
        if (command.find(marker) != std::string_view::npos) return false;
    std::vector<std::string_view> const words = command_words::split_words(command);
    auto const rest = command_words::skip_wrapper_words(words);
    // An empty command, or one made only of assignments and wrapper words, has no program and is
    // not a reader.
    if (rest.empty()) return false;
    std::string program(command_words::strip_quotes(command_words::program_basename(rest.front())));
    // ASCII lowercasing runs after quotes and the directory are removed, so "GREP" and
    // /usr/bin/Cat both match a reader.
    for (char& c : program)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static constexpr std::array<std::string_view, 10> kReaders = {"cat", "ls",   "pwd",   "head", "tail",
                                                                  "wc",  "echo", "which", "type", "grep"};
    for (std::string_view const reader : kReaders)
        if (program == reader) return true;
    return false;
}

bool passes_without_asking(std::string_view tool_name, std::string_view arguments) {
    // Each category is listed explicitly; the final return false covers any value outside the
    // listed ones, so such a call is asked about.
    switch (tool_traits::classify_tool(tool_name)) {
        case ToolCategory::FileRead:
        case ToolCategory::Search:
        case ToolCategory::CodeIntel:
        case ToolCategory::Skill:
        case ToolCategory::Todo:
        case ToolCategory::UserInput:
            return true;
        case ToolCategory::Shell: {
            // A command that cannot be read is asked about.
            std::optional<std::string> const command = tool_args::command_text(arguments);
            // The shell passes only when the command text can be read and it is a plain reader.
            return command && is_plain_reader(*command);
        }
        case ToolCategory::FileWrite:
        case ToolCategory::Web:
        case ToolCategory::DevServer:
        case ToolCategory::Memory:
        case ToolCategory::PluginInstall:
        case ToolCategory::Mcp:
        case ToolCategory::Unknown:
            return false;
    }
    return false;
}

async::Task<MiddlewareDecision>
ConfirmGate::before_tool(nimbrell::ToolCall& call, std::shared_ptr<nimbrell::Tool> const& tool,
                         std::shared_ptr<nimbrell::PendingRequests> const& host_requests) {
    // A null flag pointer means the gate is off; the relaxed load reads only this one flag, so a
    // switch takes effect from the next call.
    if (!enabled_ || !enabled_->load(std::memory_order_relaxed)) co_return MiddlewareDecision::Continue{};
    // The registered tool name, when there is one, is what decides the category below.
    std::string name = change_guards::tool_name_of(call, tool);
    if (passes_without_asking(name, call.arguments)) co_return MiddlewareDecision::Continue{};
    // A delete of a root-like target is the delete guard's question, asked once, later in the chain.
    if (approval_risk::is_destructive_bash(name, call.arguments)) co_return MiddlewareDecision::Continue{};

    json::Value const reply = co_await nimbrell::approval::ask_host(host_requests, call, std::move(name));
    switch (change_guards::read_reply(reply)) {
        case change_guards::Reply::Undelivered:
            co_return MiddlewareDecision::Block{kUndelivered};
        case change_guards::Reply::Refused:
            co_return MiddlewareDecision::Block{kRefused};
        case change_guards::Reply::Approved:
            break;
    }
    // Unlike the delete guard, an approval here always returns Approve.
    co_return MiddlewareDecision::Approve{"approved in confirm-before-change mode"};
}

} // namespace korvane::confirm_gate
