#include "desktop/driver/driver_event_loop.hpp"

#include <utility>

#include "desktop/driver/error_class.hpp"

namespace korvane::driver {
namespace {

using nimbrell::EngineEvent;
using nimbrell::StopReason;

// The loop's own bookkeeping of the running turn.
struct TurnBook {
    std::optional<std::string> current_turn_id;
    std::optional<std::string> last_terminal_turn_id;
    std::optional<TurnErrorNote> error_note;
    std::optional<TurnErrorNote> rate_limit_note;
    std::uint32_t retry_count = 0;
    std::optional<std::uint64_t> first_retry_budget;
    std::optional<std::uint64_t> last_retry_budget;
};

std::string fresh_turn_id(DriverIdentity const& identity) {
    return turn_journal::turn_id(*identity.runtime_id, identity.turn_seq->load());
}

// The id a turn end is journaled under, and whether it repeats the previous end.
std::pair<std::string, bool> terminal_id(TurnBook& book, DriverIdentity const& identity, bool take) {
    std::string id;
    if (book.current_turn_id) {
        id = *book.current_turn_id;
        if (take) book.current_turn_id.reset();
    } else if (book.last_terminal_turn_id) {
        id = *book.last_terminal_turn_id;
    } else {
        id = fresh_turn_id(identity);
    }
    bool const twin = book.last_terminal_turn_id == id;
    return {std::move(id), twin};
}

void turn_end_telemetry(TurnBook& book, EventLoopState& state, StopReason reason) {
    std::optional<TurnErrorNote> error = std::exchange(book.error_note, std::nullopt);
    std::optional<TurnErrorNote> rate = std::exchange(book.rate_limit_note, std::nullopt);
    if (reason != StopReason::ProviderError && reason != StopReason::Timeout) error.reset();
    if (reason != StopReason::RateLimited) rate.reset();
    std::optional<TurnErrorNote> note = error ? std::move(error) : std::move(rate);
    std::uint32_t const retries = std::exchange(book.retry_count, 0);
    std::optional<std::uint64_t> const first = std::exchange(book.first_retry_budget, std::nullopt);
    std::optional<std::uint64_t> const last = std::exchange(book.last_retry_budget, std::nullopt);
    if (!state.telemetry) return;
    std::string const& session = state.identity.session_id;
    if (note) {
        std::optional<std::string_view> code;
        if (note->code) code = *note->code;
        std::string category(error_class::code_name(
            error_class::classify_error_text(state.sink.provider_kind, note->status_code, code, note->message)));
        state.writer->post([telemetry = state.telemetry, session, note = std::move(*note),
                            category = std::move(category)] { telemetry->record_turn_error(session, note, category); });
    }
    if (retries > 0) {
        std::uint64_t const wasted = first && last && *first >= *last ? (*first - *last) * 1000 : 0;
        state.writer->post([telemetry = state.telemetry, session, retries, wasted] {
            telemetry->update_retry_stats(session, retries, wasted);
        });
    }
}

void note_event(TurnBook& book, EngineEvent const& event) {
    if (auto const* retrying = event.get_if<EngineEvent::RoundRetrying>()) {
        ++book.retry_count;
        if (!book.first_retry_budget) book.first_retry_budget = retrying->budget_left_secs;
        book.last_retry_budget = retrying->budget_left_secs;
    } else if (auto const* error = event.get_if<EngineEvent::Error>()) {
        book.error_note = TurnErrorNote{error->message, error->http_status, error->code};
    } else if (auto const* limited = event.get_if<EngineEvent::RateLimited>()) {
        if (limited->server_message) {
            auto const parsed = error_class::parse_http_error_text(*limited->server_message);
            std::optional<std::string> code;
            if (parsed) code = parsed->second;
            book.rate_limit_note = TurnErrorNote{*limited->server_message, 429, std::move(code)};
        }
    }
}

} // namespace

async::Task<void> event_loop(EventLoopState state) {
    TurnBook book;
    for (;;) {
        std::optional<EngineEvent> next = co_await state.events.recv();
        if (!next) break;
        EngineEvent event = std::move(*next);
        auto const* complete = event.get_if<EngineEvent::TurnComplete>();
        if (complete) {
            turn_end_telemetry(book, state, complete->stop_reason);
        } else {
            note_event(book, event);
        }
        if (event.is<EngineEvent::TurnStarted>()) book.current_turn_id = fresh_turn_id(state.identity);
        bool const turn_end = complete != nullptr || event.is<EngineEvent::TurnCancelled>();
        if (turn_end) {
            auto [id, twin] = terminal_id(book, state.identity, true);
            book.last_terminal_turn_id = id;
            turn_journal::record_turn_terminal(*state.journal, state.identity.session_id, id,
                                               complete ? "complete" : "cancelled", false, twin);
        }
        // Cleared before the front end hears of the end, so that a new prompt sent on seeing
        // "agent-turn-complete" never finds the finished run still marked active.
        if (turn_end) state.run_active->store(false);
        sink_event(std::move(event), state.sink, false);
    }
    bool const was_active = state.run_active->exchange(false);
    state.sink.cells->goal_turn_running.store(false);
    {
        std::lock_guard lock(state.sink.cells->approvals_lock);
        (void)state.sink.cells->approvals.resolve_all_pending(approval_store::ApprovalResolver::RuntimeCancel);
    }
    if (was_active) {
        auto [id, twin] = terminal_id(book, state.identity, false);
        turn_journal::record_turn_terminal(*state.journal, state.identity.session_id, id, "cancelled", true, twin);
        state.sink.emitter->emit("agent-turn-cancelled", json::Value::object());
        state.sink.emitter->emit("agent-phase-change", json::Value{{"phase", "idle"}});
    }
}

} // namespace korvane::driver
