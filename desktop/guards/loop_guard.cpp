/*
 * Refuses a tool call whose identical arguments already ran too often in the current turn.
 * `before_tool` builds a signature, compares it with the window of finished calls and either
 * blocks or parks the call in `pending` under its id. `after_tool` takes the call back out by that
 * id, hashes the result, and appends an entry, unless a successful new file change first empties
 * the window. `LoopGuardReset` empties both the window and `pending` at each turn start. A result
 * only counts if its call passed `before_tool` in the same turn.
 */
#include "desktop/guards/loop_guard.hpp"

#include <algorithm>
#include <array>

#include "base/ids/sip_hash.hpp"
#include "base/json/value.hpp"

namespace korvane::loop_guard {
namespace {

// The tools whose success changes files.
constexpr std::array<std::string_view, 4> kFileChangingTools = {"edit_file", "write_file", "create_file",
                                                                "search_replace"};

// An exact, case-sensitive match against the four names.
bool changes_files(std::string_view tool) {
    return std::find(kFileChangingTools.begin(), kFileChangingTools.end(), tool) != kFileChangingTools.end();
}

// Five earlier runs: whatever came back, another run says nothing new.
std::string many_runs_text(std::string_view tool, std::size_t count) {
    return "[Loop guard] `" + std::string(tool) + "` has already run " + std::to_string(count) +
           " time(s) this turn with identical arguments. What comes back differs only in incidental detail "
           "(timing, ordering, cache state) — another run carries no new information. Something else has to "
           "change: a different command or filter, different files to read, an edit that moves the code "
           "forward, or a question to the user. If you mention this to the user, say what the command "
           "showed and what you are trying next — this is a signal about the approach, not an error to "
           "report.";
}

// Two to four earlier runs that all answered the same: the result is stable.
std::string stable_runs_text(std::string_view tool, std::size_t count) {
    return "[Loop guard] `" + std::string(tool) + "` has already run " + std::to_string(count) +
           " time(s) this turn with identical arguments, identical output, and no state change in between. "
           "The result is stable — it is what it is, and running it again returns the same thing. Something "
           "else has to change: a different command, different files to read, an edit that moves the code "
           "forward, or a question to the user. If you mention this to the user, say what the command "
           "showed and what you are trying next — this is a signal about the approach, not an error to "
           "report.";
}

} // namespace

std::string argument_signature(std::string_view tool, std::string_view arguments) {
    // The zero byte keeps the tool name and the arguments apart. Without it, "grep" with arguments
    // "x" and "grepx" with empty arguments would produce the same signature.
    std::string signature(tool);
    signature.push_back('\0');
    // The default object keeps its keys sorted, so a compact dump ignores spacing and key order.
    json::Value const parsed = json::Value::parse(arguments, nullptr, false);
    if (parsed.is_discarded())
        signature += arguments;
    else
        signature += parsed.dump(-1, ' ', false, json::Value::error_handler_t::replace);
    return signature;
}

std::uint64_t output_hash(std::string_view output) {
    // The text's bytes, then one 0xFF byte that ends the string.
    ids::SipHasher13 hasher;
    hasher.write(output);
    hasher.write_byte(0xFF);
    return hasher.finish();
}

std::shared_ptr<LoopGuardState> new_state() {
    return std::make_shared<LoopGuardState>();
}

async::Task<nimbrell::MiddlewareDecision>
LoopGuard::before_tool(nimbrell::ToolCall& call, std::shared_ptr<nimbrell::Tool> const& tool,
                       std::shared_ptr<nimbrell::PendingRequests> const& host_requests) {
    (void)tool;
    (void)host_requests;
    // The signature is built before the lock is taken, so the lock covers only the scan of the
    // window.
    std::string const signature = argument_signature(call.name, call.arguments);
    std::optional<std::string> refusal;
    {
        std::lock_guard const held(state_->window_lock);
        // The pointers stay valid because the window cannot change while `window_lock` is held.
        std::vector<LoopGuardEntry const*> matches;
        for (auto const& entry : state_->window)
            if (entry.signature == signature) matches.push_back(&entry);
        // At five or more matches the call is refused whatever the earlier outputs were. For
        // example, five runs that returned "1" to "5" block the sixth call with the count 5.
        if (matches.size() >= 5) {
            refusal = many_runs_text(call.name, matches.size());
        } else if (matches.size() >= 2) {
            // Two to four matches count as stable only if every one has the same output hash and
            // the same success flag as the first. The same output once as an error and once not
            // does not block.
            bool const stable = std::all_of(matches.begin(), matches.end(), [&](LoopGuardEntry const* entry) {
                return entry->output_hash == matches.front()->output_hash && entry->ok == matches.front()->ok;
            });
            if (stable) refusal = stable_runs_text(call.name, matches.size());
        }
    }
    // A refused call is never put into `pending`, so its result is never added to the window.
    if (refusal) co_return nimbrell::hook::block_outcome(*refusal);
    {
        std::lock_guard const held(state_->pending_lock);
        // A repeated call id replaces the earlier parked call.
        state_->pending.insert_or_assign(call.id, std::pair{call.name, call.arguments});
    }
    co_return nimbrell::MiddlewareDecision::Continue{};
}

async::Task<std::optional<std::string>> LoopGuard::after_tool(nimbrell::ToolResult& result,
                                                              std::shared_ptr<nimbrell::Tool> const& tool) {
    (void)tool;
    // The call is moved out of `pending` so that `pending_lock` is released before the signature
    // is rebuilt and `window_lock` is taken. The two locks are never held together.
    std::pair<std::string, std::string> call;
    {
        std::lock_guard const held(state_->pending_lock);
        auto const found = state_->pending.find(result.call_id);
        // A blocked call, or one that never passed the before step, leaves no trace.
        if (found == state_->pending.end()) co_return std::nullopt;
        call = std::move(found->second);
        state_->pending.erase(found);
    }
    std::string signature = argument_signature(call.first, call.second);
    bool const ok = !result.is_error;
    std::lock_guard const held(state_->window_lock);
    auto& window = state_->window;
    // The window is cleared only for a successful file-changing call whose signature is not
    // already in it, so writing the same thing again is not counted as progress. The clear happens
    // before the push, which leaves that write as the only entry.
    if (changes_files(call.first) && ok &&
        std::none_of(window.begin(), window.end(), [&](auto const& entry) { return entry.signature == signature; }))
        window.clear();
    window.push_back({std::move(signature), output_hash(result.output), ok});
    // The window is capped at 32 entries: the 33rd push drops the oldest one.
    if (window.size() > kWindowSize) window.pop_front();
    co_return std::nullopt;
}

// Each lock is taken and released in turn, the same one-at-a-time use as in the middleware.
async::Task<void> LoopGuardReset::on_turn_start(std::span<nimbrell::Message const> conversation) {
    (void)conversation;
    {
        std::lock_guard const held(state_->window_lock);
        state_->window.clear();
    }
    std::lock_guard const held(state_->pending_lock);
    state_->pending.clear();
    co_return;
}

} // namespace korvane::loop_guard
