/*
 * Registers the agent and session command bodies with a dispatcher; each body reads its call
 * arguments and answers with JSON text or an error string. Turn starts, steering and compaction
 * first prepare a turn (provider key, messages, images), then take the session lease, bring up a
 * runtime with start_turn and hand input to its driver. Cancel, stop and delete tear that runtime
 * down through the shared agent runtime. Edits and turn deletion evict the runtime under the
 * session lease before the store rewrites rows. The in-flight turn record in the telemetry
 * database is written before a prompt is handed over, and cleared when the hand-over fails or the
 * client asks.
 */
#include "desktop/sessions/agent_commands.hpp"

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/io/stderr_log.hpp"
#include "base/json/reader.hpp"
#include "base/text/utf8.hpp"
#include "desktop/driver/init_prompt.hpp"
#include "desktop/driver/runtime_ops.hpp"
#include "desktop/driver/turn_journal.hpp"
#include "desktop/forms/command_args.hpp"
#include "desktop/forms/display_records.hpp"
#include "desktop/forms/session_records.hpp"
#include "desktop/runtime/session_state.hpp"
#include "desktop/runtime/turn_start.hpp"
#include "desktop/store/delete_turn.hpp"
#include "desktop/store/display_load.hpp"
#include "desktop/store/edit_resend.hpp"
#include "desktop/store/running_turn_text.hpp"
#include "desktop/store/session_goal.hpp"
#include "desktop/store/session_lists.hpp"
#include "desktop/store/session_settings.hpp"
#include "desktop/store/session_store.hpp"
#include "desktop/store/session_todos.hpp"
#include "desktop/store/transaction.hpp"
#include "desktop/telemetry/telemetry_db.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace korvane::agent_commands {
namespace {

using agent_runtime::AgentRuntime;
using agent_runtime::PreparedTurn;
using agent_runtime::RuntimeSession;
using commands::BodyResult;
using commands::CallArguments;
using turn_journal::TurnTeardownActor;

using Services = std::shared_ptr<AgentCommandServices const>;

// Reads a required text argument; the key is expected to be present and to hold a string.
std::string agent_commands_text_of(CallArguments const& args, char const* key) {
    return args.values.at(key).get<std::string>();
}

// An absent key gives nullopt; a present key is read as a string, like the required form.
std::optional<std::string> agent_commands_optional_text(CallArguments const& args, char const* key) {
    if (!args.values.contains(key)) return std::nullopt;
    return args.values.at(key).get<std::string>();
}

// A record argument read by its form; the dispatcher's invalid-argument text on failure.
template <class T>
std::expected<T, std::string> read_record_arg(CallArguments const& args, std::string_view command, char const* key) {
    auto read = json::read_value<T>(args.values.at(key));
    if (!read) {
        // The error names key and command: key "messages" in "agent_start" gives "invalid args
        // `messages` for command `agent_start`: " followed by the reader's message.
        return std::unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                               "`: " + read.error().message);
    }
    return std::move(*read);
}

// Three outcomes: no "images" argument gives nullopt and leaves failure untouched; an unreadable
// one gives nullopt and stores the error in failure; otherwise the read list. Because nullopt
// alone is ambiguous, callers test failure, which as a default-constructed expected<void> starts
// as success.
std::optional<std::vector<nimbrell::ImageContent>> images_of(CallArguments const& args, std::string_view command,
                                                             std::expected<void, std::string>& failure) {
    if (!args.values.contains("images")) return std::nullopt;
    auto images = read_record_arg<std::vector<nimbrell::ImageContent>>(args, command, "images");
    if (!images) {
        failure = std::unexpected(images.error());
        return std::nullopt;
    }
    return std::move(*images);
}

// The outcome of a runtime task that returns a text error, with a task that ended abnormally
// reported by its own text.
template <class T>
std::expected<T, std::string> wait(async::Runtime& runtime, async::Task<std::expected<T, std::string>> task) {
    // block_on yields two layers: the outer error is the task ending abnormally, reported by its
    // message, and the inner expected is the task's own result, passed through unchanged.
    auto joined = runtime.block_on(std::move(task));
    if (!joined) return std::unexpected(joined.error().message);
    return std::move(*joined);
}

// The turn preparation; without the credentials store no provider key can be read, which the user
// is told instead of a turn that fails at its first request.
std::expected<PreparedTurn, std::string> prepare(AgentCommandServices const& s, std::string const& session_id,
                                                 std::string working_dir,
                                                 std::vector<agent_runtime::ChatMessage> messages,
                                                 std::optional<std::vector<nimbrell::ImageContent>> images) {
    // The check comes before any runtime work, so a missing store is refused without running the
    // preparation task.
    if (s.preparation.secrets == nullptr) return std::unexpected(std::string(kNoKeysText));
    return wait(*s.runtime, agent_runtime::prepare_agent_start(s.preparation, session_id, std::move(working_dir),
                                                               std::move(messages), std::move(images)));
}

// Commands answer with JSON text, so a boolean becomes the literal true or false body.
char const* flag(bool value) {
    return value ? "true" : "false";
}

// Dereferences the runtime's driver journal pointer, which is expected to be set.
turn_journal::TurnJournal const& journal_of(AgentCommandServices const& s) {
    return *s.agent->services().driver.journal;
}

// Dereferences the runtime's event sink pointer, which is expected to be set.
agent_runtime::EventSink& sink_of(AgentCommandServices const& s) {
    return *s.agent->services().event_sink;
}

// Whether the session's stored goal is active; a goal that cannot be read is not.
bool stored_goal_is_active(sessions::Store const& store, std::string const& session_id) {
    auto goal = goal::load_session_goal(store, session_id);
    if (!goal || !goal->goal) return false;
    try {
        // The goal text is stored as JSON; only an object whose "status" equals "active" counts,
        // while a parse failure or any other shape counts as inactive.
        json::Value const value = json::Value::parse(goal->goal->text);
        return value.is_object() && value.contains("status") && value["status"] == "active";
    } catch (...) {
        return false;
    }
}

// Copies the role and content of each form message into the runtime's message type, keeping their
// order.
std::vector<agent_runtime::ChatMessage> chat_messages(std::vector<forms::ChatMessage> const& messages) {
    std::vector<agent_runtime::ChatMessage> out;
    out.reserve(messages.size());
    for (auto const& m : messages) out.push_back({m.role, m.content});
    return out;
}

void emit_vision_success(AgentCommandServices const& s, PreparedTurn const& turn) {
    // Only turns whose preparation produced a caption length report vision preprocessing; the
    // payload carries that length as char_count.
    if (!turn.vision_caption_chars) return;
    json::Value payload = json::Value::object();
    payload["char_count"] = static_cast<std::uint64_t>(*turn.vision_caption_chars);
    sink_of(s).deliver("agent-vision-preprocess-success", turn.session_id, turn.working_dir, std::move(payload));
}

// A runtime whose driver took no input: journalled as a lost send and a zombie teardown, cancelled
// and removed, so that the next turn start builds a fresh one.
void remove_zombie(AgentCommandServices const& s, std::string const& session_id, std::string_view attempt) {
    // Without a turn id for the session, nothing is journalled or removed.
    auto const turn = s.agent->turn_id(session_id);
    if (!turn) return;
    // The attempt name ("initial" or "retry" from agent_start) is journalled with the reason
    // command_channel_closed.
    turn_journal::record_send_user_rejected(journal_of(s), session_id, *turn, attempt, "command_channel_closed");
    (void)s.agent->remove_session(session_id, TurnTeardownActor::RuntimeZombie);
}

// The order is: read arguments, register the pending start, refuse on an active goal or on an init
// prompt in a general session, prepare, check key, working folder and user text, take the start
// lease, refuse if busy, then make up to two start-and-submit attempts. On success it emits the
// started and vision events and answers null.
BodyResult agent_start(AgentCommandServices const& s, CallArguments const& args) {
    std::string const session_id = agent_commands_text_of(args, "sessionId");
    auto messages = read_record_arg<std::vector<forms::ChatMessage>>(args, "agent_start", "messages");
    if (!messages) return std::unexpected(messages.error());
    std::expected<void, std::string> images_failure;
    auto images = images_of(args, "agent_start", images_failure);
    if (!images_failure) return std::unexpected(images_failure.error());

    // The pending start is registered before the slow steps; the token taken from it is checked
    // before each hand-over attempt below.
    agent_runtime::PendingStart pending = s.agent->register_pending_start(session_id);
    async::CancellationToken const stopped = s.agent->pending_start_token(session_id);

    if (stored_goal_is_active(*s.store, session_id)) return std::unexpected(std::string(kGoalActiveText));
    // An init prompt is accepted only in sessions whose stored kind is not General; a session
    // whose meta cannot be loaded is refused the same way. An accepted prompt is expanded in place
    // before preparation.
    if (init_prompt::is_init_prompt(*messages)) {
        auto meta = sessions::load_session_meta(*s.store, session_id);
        if (!meta || meta->kind == forms::SessionKind::General)
            return std::unexpected(std::string(init_prompt::kGeneralSessionRefusal));
        init_prompt::expand_init_command(*messages);
    }

    auto prepared =
        prepare(s, session_id, agent_commands_text_of(args, "workingDir"), chat_messages(*messages), std::move(images));
    if (!prepared) return std::unexpected(prepared.error());
    PreparedTurn const& turn = *prepared;
    // A custom provider may run without a key; otherwise a key that is empty after trimming is
    // refused here rather than at the first request.
    if (!turn.custom_provider && text::trim(turn.api_key).empty()) return std::unexpected(std::string(kEmptyKeyText));
    auto canonical = paths::canonical_workdir(turn.working_dir);
    if (!canonical) return std::unexpected(canonical.error());
    // The user text comes from the prepared messages and the image count; it is what the driver
    // receives and what the in-flight record stores.
    auto user_text = agent_runtime::turn_user_text(turn.messages, turn.images.size());
    if (!user_text) return std::unexpected(user_text.error());
    // The signature is computed once, so both attempts ask start_turn for the same engine.
    std::string const signature = agent_runtime::engine_signature(turn);

    // The lease is awaited on the runtime; an error here is the wait itself failing, reported by
    // its message.
    agent_runtime::SessionLease lease = s.agent->acquire_session_lease_for_start(session_id);
    auto held = s.runtime->block_on(lease->acquire());
    if (!held) return std::unexpected(held.error().message);

    // The busy check runs while the lease is held, so a second start sees the first one as
    // running. It is journalled as lease-rejected with the current turn id, or an empty id when
    // there is none.
    if (s.agent->is_session_busy_now(session_id)) {
        turn_journal::record_lease_rejected(journal_of(s), session_id, s.agent->turn_id(session_id).value_or(""));
        return std::unexpected(std::string(kBusyText));
    }

    // The turn is recorded as in flight before its input is handed over, so that the record of
    // the turn's own start (with the folder's git state) replaces this one and its end removes it:
    // written after the hand-over, a quick turn could end first and leave its record behind. An
    // input that was not handed over takes its record away again.
    std::filesystem::path const db_path = s.store->database_path();
    bool delivered = false;
    // There are at most two passes. A failed hand-over removes the zombie runtime, so the retry's
    // start_turn builds a fresh one; if both fail, kUndeliveredText is returned.
    for (std::string_view const attempt : {std::string_view("initial"), std::string_view("retry")}) {
        // A stop while the start was under way: nothing is handed over.
        if (stopped.is_cancelled()) return std::string("null");
        // A start_turn error ends the command at once, without a retry.
        auto started = wait(*s.runtime, agent_runtime::start_turn(s.agent, turn, *canonical, signature));
        if (!started) return std::unexpected(started.error());
        // The record is written here without a git sha or dirty flag; the turn's own start record
        // supplies those.
        telemetry_db::record_inflight_turn(db_path, session_id, *user_text, std::nullopt, std::nullopt);
        if (s.agent->submit_prompt(session_id, *user_text, turn.images)) {
            delivered = true;
            break;
        }
        // Clearing the record before the zombie is removed keeps an undelivered input from showing
        // up later as an interrupted turn.
        telemetry_db::clear_inflight_turn(db_path, session_id);
        remove_zombie(s, session_id, attempt);
    }
    if (!delivered) return std::unexpected(std::string(kUndeliveredText));

    // Events go out only after a delivered input, using the prepared turn's session and folder.
    agent_runtime::emit_agent_started(sink_of(s), turn.session_id, turn.working_dir);
    emit_vision_success(s, turn);
    // The lease is given back once the input is delivered and the events are out.
    held->release();
    return std::string("null");
}

// Sends text into a turn that is already running. The working folder comes from the stored session
// meta, and the message list is one user message built from "text".
BodyResult agent_steer(AgentCommandServices const& s, CallArguments const& args) {
    std::string const session_id = agent_commands_text_of(args, "sessionId");
    std::expected<void, std::string> images_failure;
    auto images = images_of(args, "agent_steer", images_failure);
    if (!images_failure) return std::unexpected(images_failure.error());
    auto meta = sessions::load_session_meta(*s.store, session_id);
    if (!meta) return std::unexpected(meta.error());
    std::vector<agent_runtime::ChatMessage> messages = {{"user", agent_commands_text_of(args, "text")}};
    auto prepared = prepare(s, session_id, meta->working_dir, std::move(messages), std::move(images));
    if (!prepared) return std::unexpected(prepared.error());
    auto user_text = agent_runtime::turn_user_text(prepared->messages, prepared->images.size());
    if (!user_text) return std::unexpected(user_text.error());

    bool sent = false;
    bool closed = false;
    (void)s.agent->with_session(session_id, [&](RuntimeSession const& entry) {
        // A session with no run flag, or with the flag cleared, is left alone: sent and closed
        // both stay false and the reply is false.
        if (!entry.driver.run_active || !entry.driver.run_active->load()) return;
        // A true return from send_steer_message is read as a closed channel, which becomes
        // kSteerClosedText; false means the message went through.
        if (driver::send_steer_message(entry.driver, *user_text, prepared->images))
            closed = true;
        else
            sent = true;
    });
    if (closed) return std::unexpected(std::string(kSteerClosedText));
    if (sent) emit_vision_success(s, *prepared);
    // The reply is true when a running turn took the steer, and false when no session was loaded
    // or no run was active.
    return std::string(flag(sent));
}

// Asks the session's runtime for a compaction; whether a runtime took it.
bool request_compaction(AgentCommandServices const& s, std::string const& session_id,
                        std::optional<std::string> const& focus) {
    // The driver call returns true when the request was not taken, hence the negation; a session
    // that is not loaded leaves delivered false.
    bool delivered = false;
    (void)s.agent->with_session(
        session_id, [&](RuntimeSession const& entry) { delivered = !driver::request_compaction(entry.driver, focus); });
    return delivered;
}

// The compaction is first offered to the live runtime; only when none takes it is the runtime
// rebuilt and asked again. Sessions whose provider starts with "cli/" are refused before any of
// this.
BodyResult agent_compact(AgentCommandServices const& s, CallArguments const& args) {
    std::string const session_id = agent_commands_text_of(args, "sessionId");
    std::optional<std::string> const focus = agent_commands_optional_text(args, "focus");
    auto meta = sessions::load_session_meta(*s.store, session_id);
    if (!meta) return std::unexpected(meta.error());
    if (meta->provider && meta->provider->starts_with("cli/")) return std::unexpected(std::string(kRetiredSessionText));
    // Preparation runs with no messages and no images, since only the provider setup is needed to
    // rebuild a runtime.
    auto prepared = prepare(s, session_id, meta->working_dir, {}, std::nullopt);
    if (!prepared) return std::unexpected(prepared.error());

    // Uses the same start lease as agent_start, held for the rest of the call so the rebuild
    // cannot interleave with a turn start.
    agent_runtime::SessionLease lease = s.agent->acquire_session_lease_for_start(session_id);
    auto held = s.runtime->block_on(lease->acquire());
    if (!held) return std::unexpected(held.error().message);

    // A runtime that accepts the request answers true with no rebuild.
    if (request_compaction(s, session_id, focus)) return std::string("true");
    (void)s.agent->remove_session(session_id, TurnTeardownActor::RuntimeRebuild);
    // This check follows the removal: a running review refuses the compaction, and no new runtime
    // is started.
    if (s.agent->has_running_review(session_id)) return std::unexpected(std::string(kReviewRunningText));
    if (!prepared->custom_provider && text::trim(prepared->api_key).empty())
        return std::unexpected(std::string(kEmptyKeyText));
    auto canonical = paths::canonical_workdir(prepared->working_dir);
    if (!canonical) return std::unexpected(canonical.error());
    // start_turn brings up a fresh runtime for the prepared setup; no prompt is submitted to it.
    auto started = wait(*s.runtime, agent_runtime::start_turn(s.agent, *prepared, *canonical,
                                                              agent_runtime::engine_signature(*prepared)));
    if (!started) return std::unexpected(started.error());
    // The second request's outcome is the reply, false when even the new runtime did not take it.
    return std::string(flag(request_compaction(s, session_id, focus)));
}

// Takes its own copies of the agent pointer and session id so the spawned task outlives
// agent_cancel; the turn number is the one seen at cancel time.
async::Task<void> watch_cancelled_turn(std::shared_ptr<AgentRuntime> agent, std::string session_id,
                                       std::uint64_t turn) {
    co_await agent->evict_after_delay(std::move(session_id), turn);
}

BodyResult agent_cancel(AgentCommandServices const& s, CallArguments const& args) {
    std::string const session_id = agent_commands_text_of(args, "sessionId");
    // with_session reports whether the session had a loaded runtime. Inside, the lambda journals
    // the user stop with whether the turn was running, cancels the driver's turn and spawns the
    // delayed eviction.
    bool const loaded = s.agent->with_session(session_id, [&](RuntimeSession const& entry) {
        turn_journal::record_turn_teardown(journal_of(s), session_id, agent_runtime::colon_pair_text(entry),
                                           TurnTeardownActor::UserStop, entry.running->load());
        driver::cancel_turn(entry.driver);
        // Nothing waits for the watchdog: it tears the engine down only if the turn still holds
        // the session when its grace is over.
        (void)s.runtime->spawn(watch_cancelled_turn(s.agent, session_id, entry.turn_seq->load()));
    });
    if (loaded) return std::string("true");
    // With no loaded runtime, a start still pending may be cancelled; the reply says whether one
    // was.
    return std::string(flag(s.agent->cancel_pending_start(session_id)));
}

BodyResult agent_stop(AgentCommandServices const& s, CallArguments const& args) {
    std::string const session_id = agent_commands_text_of(args, "sessionId");
    // Unlike agent_cancel, the runtime is evicted at once and any pending start is dropped; the
    // reply is null whether or not anything ran.
    s.agent->stop_and_evict_session(session_id, TurnTeardownActor::UserStop);
    s.agent->remove_pending_start(session_id);
    return std::string("null");
}

// Each of the three approval commands lands here with its decision text; the error text from
// resolve_tool_approval becomes the command error.
BodyResult approval_answer(AgentCommandServices const& s, CallArguments const& args, std::string_view decision) {
    auto answered = s.agent->resolve_tool_approval(agent_commands_text_of(args, "sessionId"),
                                                   agent_commands_text_of(args, "callId"), decision);
    if (!answered) return std::unexpected(answered.error());
    return std::string("null");
}

BodyResult agent_respond_user_input(AgentCommandServices const& s, CallArguments const& args) {
    auto answers = read_record_arg<std::vector<forms::UserInputAnswer>>(args, "agent_respond_user_input", "answers");
    if (!answers) return std::unexpected(answers.error());
    // Answers are copied field by field from the form type into the driver's type, keeping their
    // order.
    std::vector<driver::UserInputAnswer> converted;
    for (auto const& a : *answers) {
        driver::UserInputAnswer answer;
        answer.declined = a.declined;
        answer.selected = a.selected;
        answer.text = a.text;
        converted.push_back(std::move(answer));
    }
    // requestId selects which pending question the answers close; delivered stays false when no
    // session is loaded.
    std::uint64_t const request_id = args.values.at("requestId").get<std::uint64_t>();
    bool delivered = false;
    (void)s.agent->with_session(agent_commands_text_of(args, "sessionId"), [&](RuntimeSession const& entry) {
        delivered = driver::answer_user_input(entry.driver, request_id, std::move(converted));
    });
    return std::string(flag(delivered));
}

BodyResult agent_ack_request_shown(AgentCommandServices const& s, CallArguments const& args) {
    // The key joins kind and id with a colon, so kind "approval" with id "7" gives "approval:7".
    std::string key = agent_commands_text_of(args, "kind") + ":" + agent_commands_text_of(args, "id");
    (void)s.agent->with_session(agent_commands_text_of(args, "sessionId"), [&](RuntimeSession const& entry) {
        driver::ack_request_shown(entry.driver, std::move(key));
    });
    return std::string("null");
}

BodyResult session_delete(AgentCommandServices const& s, CallArguments const& args) {
    std::string const session_id = agent_commands_text_of(args, "sessionId");
    // The runtime goes first, and its run is awaited: a stopped turn stores its end when it ends,
    // which after the rows' deletion would bring the session back.
    auto loop = s.agent->remove_session(session_id, TurnTeardownActor::SessionDelete);
    // After the runtime removal, any turn still tracked for the session is stopped and evicted and
    // its pending start is dropped.
    s.agent->stop_and_evict_session(session_id, TurnTeardownActor::SessionDelete);
    s.agent->remove_pending_start(session_id);
    // loop is present only when remove_session returned a runtime; its join is bounded by the
    // services' event_loop_wait.
    if (loop) {
        auto waited = s.runtime->block_on(
            async::with_timeout(s.runtime->clock(), s.agent->services().event_loop_wait, loop->join()));
        // A timeout or a failed join is only logged; the row deletion goes ahead either way.
        if (!waited || !*waited)
            io::log_tagged("session_delete", "the stopped turn did not end in time: " + session_id);
    }
    // The rows go in one immediate transaction and a failure there is the command error; the
    // running-turn text removal that follows ignores its result.
    auto deleted = sessions::in_immediate_transaction(
        *s.store, [&](session_store::Connection& db) { return session_store::delete_session_rows(db, session_id); });
    if (!deleted) return std::unexpected(deleted.error());
    (void)sessions::delete_running_turn_text(*s.store, session_id);
    return std::string("null");
}

BodyResult display_reply(sessions::DisplayMessages const& display) {
    return command_reply::encode(display);
}

// Loads the full display list of the session and encodes it unchanged.
BodyResult session_load_messages(AgentCommandServices const& s, CallArguments const& args) {
    auto loaded = sessions::load_kernel_display(*s.store, *s.display, agent_commands_text_of(args, "sessionId"));
    if (!loaded) return std::unexpected(loaded.error());
    return display_reply(loaded->display);
}

BodyResult session_load_messages_tail(AgentCommandServices const& s, CallArguments const& args) {
    auto loaded = sessions::load_kernel_display(*s.store, *s.display, agent_commands_text_of(args, "sessionId"));
    if (!loaded) return std::unexpected(loaded.error());
    // limit keeps the newest messages, while total still reports the full count. For example, 10
    // messages with limit 3 erase the first 7, sending 3 with total 10; a limit of 10 or more
    // sends all of them, and 0 sends none.
    std::uint64_t const limit = args.values.at("limit").get<std::uint64_t>();
    forms::MessagesTail tail;
    tail.total = loaded->display.size();
    tail.todos = sessions::current_todo_items(loaded->messages);
    tail.messages = std::move(loaded->display);
    if (limit < tail.total)
        tail.messages.erase(tail.messages.begin(), tail.messages.end() - static_cast<std::ptrdiff_t>(limit));
    return command_reply::encode(tail);
}

// Whether the conversation of a session may be rolled back now: the refusal while a turn runs or a
// start is pending, while its goal converges or while its stored goal runs, in this order, or the
// store's failure to read the goal; none when it may.
std::optional<std::string> check_rewind_allowed(AgentCommandServices const& s, std::string const& session_id) {
    // All three inputs are read first. A failed goal read is returned before any refusal is
    // considered.
    bool const busy = s.agent->session_run_state(session_id);
    std::optional<agent_runtime::GoalPhase> const phase = s.agent->goal_phase(session_id);
    auto const goal_running = sessions::is_goal_running(*s.store, session_id);
    if (!goal_running) return goal_running.error();
    return agent_runtime::rewind_refusal_reason(busy, phase, *goal_running);
}

// The session's runtime goes first, under the session's edit lease and only while nothing runs in
// the session, so that the next turn is assembled from the cut conversation; the cut itself
// follows once the lease is given back.
BodyResult session_truncate_for_edit(AgentCommandServices const& s, CallArguments const& args) {
    sessions::EditTarget target;
    target.working_dir = agent_commands_text_of(args, "workingDir");
    target.session_id = agent_commands_text_of(args, "sessionId");
    target.display_index = args.values.at("messageIndex").get<std::uint64_t>();
    target.source_content = agent_commands_text_of(args, "sourceContent");
    target.user_ordinal = args.values.at("userOrdinal").get<std::uint64_t>();
    target.client_message_id = agent_commands_optional_text(args, "clientMessageId");
    {
        // The inner block scopes the lease, so it is given back before the store cut starts.
        agent_runtime::SessionLease lease = s.agent->acquire_session_lease(target.session_id);
        auto held = s.runtime->block_on(lease->acquire());
        if (!held) return std::unexpected(held.error().message);
        // A start still waiting for the session counts as running too.
        if (s.agent->session_run_state(target.session_id)) {
            turn_journal::record_teardown_rejected(journal_of(s), target.session_id,
                                                   s.agent->turn_id(target.session_id).value_or(""),
                                                   TurnTeardownActor::EditResend, "lease_held");
            return std::unexpected(std::string(kEditBusyText));
        }
        // Eviction under the lease drops the runtime, so the next turn is rebuilt from the cut
        // conversation.
        s.agent->stop_and_evict_session(target.session_id, TurnTeardownActor::EditResend);
    }
    auto cut = sessions::truncate_for_edit(*s.store, *s.display, target);
    if (!cut) return std::unexpected(cut.error());
    return command_reply::encode(*cut);
}

// The session's runtime goes first, under the session's edit lease and only while nothing runs in
// the session; the lease is held until the round is deleted, so that no other edit of the session
// comes between.
BodyResult session_delete_turn(AgentCommandServices const& s, CallArguments const& args) {
    sessions::TurnDeleteTarget target;
    target.working_dir = agent_commands_text_of(args, "workingDir");
    target.session_id = agent_commands_text_of(args, "sessionId");
    target.display_index = args.values.at("messageIndex").get<std::uint64_t>();
    target.user_ordinal = args.values.at("userOrdinal").get<std::uint64_t>();
    target.client_message_id = agent_commands_optional_text(args, "clientMessageId");
    // Here the lease lives to the end of the function, covering the deletion itself.
    agent_runtime::SessionLease lease = s.agent->acquire_session_lease(target.session_id);
    auto held = s.runtime->block_on(lease->acquire());
    if (!held) return std::unexpected(held.error().message);
    // A refusal comes before any eviction, so a refused deletion leaves the runtime as it was.
    if (auto refused = check_rewind_allowed(s, target.session_id)) return std::unexpected(std::move(*refused));
    s.agent->stop_and_evict_session(target.session_id, TurnTeardownActor::TurnDelete);
    // A deletion that fails abnormally is told apart from the store's own refusals.
    std::expected<forms::TurnDeleteResult, std::string> deleted = std::unexpected(std::string());
    try {
        deleted = sessions::delete_turn(*s.store, *s.display, target);
    } catch (std::exception const& e) {
        return std::unexpected("删除任务异常：" + std::string(e.what()));
    }
    if (!deleted) return std::unexpected(deleted.error());
    return command_reply::encode(*deleted);
}

BodyResult session_auto_name(AgentCommandServices const& s, CallArguments const&) {
    // The naming goes to the token service; without a client there is nothing to start.
    auto client = lib::build_aux_llm_client(s.aux, kNamingModel, std::nullopt);
    if (!client) return std::unexpected(client.error());
    // The naming job itself is not part of this build: the session keeps its name.
    io::log_tagged("auto_name", "the naming job is not part of this build");
    return std::string("null");
}

// The session's in-flight turn and whether the session runs now; null without a record (or when
// the database cannot be read).
BodyResult session_get_interrupted(AgentCommandServices const& s, CallArguments const& args) {
    std::string const session_id = agent_commands_text_of(args, "sessionId");
    auto row = telemetry_db::load_inflight_turn(s.store->database_path(), session_id);
    if (!row) return std::string("null");
    forms::InterruptedTurn turn;
    turn.user_text = std::move(row->user_text);
    turn.started_at = row->started_at;
    turn.pre_turn_git_sha = std::move(row->pre_turn_git_sha);
    turn.pre_turn_dirty = row->pre_turn_dirty;
    // running is read live from the runtime, not from the stored row, so a record left by a turn
    // that has ended shows running as false.
    turn.running = s.agent->session_run_state(session_id);
    return command_reply::encode(turn);
}

// Both clears answer null whatever happens: a failure is only logged.
BodyResult session_clear_inflight(AgentCommandServices const& s, CallArguments const& args) {
    telemetry_db::clear_inflight_turn(s.store->database_path(), agent_commands_text_of(args, "sessionId"));
    return std::string("null");
}

BodyResult session_clear_inflight_if_untouched(AgentCommandServices const& s, CallArguments const& args) {
    // The caller's expectedStartedAt is passed along with the session id to the conditional clear.
    telemetry_db::clear_inflight_turn_if(s.store->database_path(), agent_commands_text_of(args, "sessionId"),
                                         args.values.at("expectedStartedAt").get<std::int64_t>());
    return std::string("null");
}

} // namespace

// Every body captures the shared pointer s, so the services outlive this call and are shared by
// all registered bodies.
void register_bodies(commands::Dispatcher& dispatcher, AgentCommandServices services) {
    auto const s = std::make_shared<AgentCommandServices const>(std::move(services));
    // add wraps a plain function taking services and arguments into the dispatcher's body form.
    auto add = [&](std::string_view name, BodyResult (*body)(AgentCommandServices const&, CallArguments const&)) {
        dispatcher.add_body(name, [s, body](CallArguments const& args) { return body(*s, args); });
    };
    add("agent_start", agent_start);
    add("agent_steer", agent_steer);
    add("agent_compact", agent_compact);
    add("agent_cancel", agent_cancel);
    add("agent_stop", agent_stop);
    add("agent_respond_user_input", agent_respond_user_input);
    add("agent_ack_request_shown", agent_ack_request_shown);
    add("session_delete", session_delete);
    add("session_load_messages", session_load_messages);
    add("session_load_messages_tail", session_load_messages_tail);
    add("session_auto_name", session_auto_name);
    add("session_truncate_for_edit", session_truncate_for_edit);
    add("session_delete_turn", session_delete_turn);
    // The three approval commands share approval_answer and differ only in the decision text they
    // pass.
    for (auto const& [name, decision] :
         std::array<std::pair<std::string_view, std::string_view>, 3>{{{"agent_approve_tool", "allow"},
                                                                       {"agent_approve_tool_always", "allow_always"},
                                                                       {"agent_deny_tool", "deny"}}}) {
        dispatcher.add_body(name,
                            [s, decision](CallArguments const& args) { return approval_answer(*s, args, decision); });
    }
    // Answers whether the session's run state is busy, as true or false text.
    dispatcher.add_body("agent_is_turn_running", [s](CallArguments const& args) -> BodyResult {
        return std::string(flag(s->agent->session_run_state(agent_commands_text_of(args, "sessionId"))));
    });
    // Answers true when any session's turn is running.
    dispatcher.add_body("agents_running_any",
                        [s](CallArguments const&) -> BodyResult { return std::string(flag(s->agent->any_running())); });
    add("session_get_interrupted", session_get_interrupted);
    add("session_clear_inflight", session_clear_inflight);
    add("session_clear_inflight_if_untouched", session_clear_inflight_if_untouched);
}

} // namespace korvane::agent_commands
