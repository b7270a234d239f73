#include "engine/kernel/agent/turn_task.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "engine/kernel/agent/compaction_commit.hpp"
#include "engine/kernel/agent/repair.hpp"
#include "engine/kernel/agent/run_turn.hpp"
#include "engine/kernel/request.hpp"

// g++ 12 destroys a braced aggregate temporary passed straight to a coroutine twice (heap
// use-after-free under AddressSanitizer): such arguments are built as named locals and moved in.

namespace nimbrell {

namespace {

namespace asio = boost::asio;
using korvane::async::Executor;
using korvane::async::Task;

// Everything that wakes the task: a host message, the end of the host's channel, the end of the
// running turn, or the end of the control forwarder. One queue in arrival order gives the running
// turn and the host's messages an equal chance, and lets the task wait on one thing only.
struct Wake {
    struct ControlEnded {};
    struct TurnFinished {
        std::exception_ptr error;
    };
    struct ForwarderEnded {};
    std::variant<TurnControl, ControlEnded, TurnFinished, ForwarderEnded> value;
};

// A coroutine that runs beside the task, on the task's own strand, and that the task can drop where
// it stands (the running turn when the host goes away, the control forwarder at shutdown).
//
// Dropping is Asio's terminal cancellation: the child unwinds from the wait it is parked in. It is
// sent only to a child that has started and not yet finished: Boost 1.81 terminates the program
// when a co_spawn'ed coroutine is cancelled before its first step, and a finished one has nothing
// left to cancel. A child dropped before it started is told to skip its body instead. All flags are
// touched on the one strand, so they need no lock.
struct DroppableChild {
    asio::cancellation_signal signal;
    bool started = false;
    bool finished = false;
    bool skip = false;

    void drop() {
        if (finished) return;
        if (started) {
            signal.emit(asio::cancellation_type::terminal);
        } else {
            skip = true;
        }
    }
};

// Marks its child finished however its frame ends.
struct FinishedMark {
    DroppableChild* child;
    ~FinishedMark() { child->finished = true; }
};

Task<void> run_droppable(std::shared_ptr<DroppableChild> child, Task<void> body) {
    FinishedMark mark{child.get()};
    if (child->skip) co_return;
    child->started = true;
    co_await std::move(body);
}

// Starts `body` on `strand`; `on_end` runs there when it ends, with the exception that ended it.
std::shared_ptr<DroppableChild> start_droppable(Executor const& strand, Task<void> body,
                                                std::function<void(std::exception_ptr)> on_end) {
    auto child = std::make_shared<DroppableChild>();
    asio::co_spawn(
        strand, run_droppable(child, std::move(body)),
        asio::bind_cancellation_slot(child->signal.slot(), [on_end = std::move(on_end)](std::exception_ptr error) {
            on_end(std::move(error));
        }));
    return child;
}

// Moves the host's control messages into the task's wake queue, and reports the end of the channel.
Task<void> forward_controls(TurnControlReceiver control, korvane::async::Sender<Wake> wake) {
    for (;;) {
        std::optional<TurnControl> message = co_await control.recv();
        if (!message) {
            (void)wake.send(Wake{Wake::ControlEnded{}});
            co_return;
        }
        (void)wake.send(Wake{std::move(*message)});
    }
}

std::uint64_t highest_meta_turn_id(std::span<Message const> messages) {
    std::uint64_t highest = 0;
    for (Message const& m : messages)
        if (m.meta) highest = std::max(highest, m.meta->turn_id);
    return highest;
}

std::uint64_t highest_meta_request_id(std::span<Message const> messages) {
    std::uint64_t highest = 0;
    for (Message const& m : messages)
        if (m.meta) highest = std::max(highest, m.meta->request_id);
    return highest;
}

// A prompt that starts a turn.
struct Prompt {
    std::string text;
    std::vector<ImageContent> images;
    bool follow_up = false;
};

// The task's state; touched only by the task (and by the turn it runs, on the same strand).
class TurnTask {
public:
    TurnTask(Engine engine, TurnControlReceiver control, EngineEventSender events,
             std::shared_ptr<PendingRequests> host_requests, std::shared_ptr<korvane::async::Clock> clock,
             std::uint64_t turn_counter, std::uint64_t request_counter)
        : engine_(std::move(engine)), control_(std::move(control)), events_(std::move(events)),
          host_requests_(std::move(host_requests)), clock_(std::move(clock)) {
        counters_.turn = turn_counter;
        counters_.request = request_counter;
    }

    // The task body: serving, then letting go of the host's control channel.
    Task<void> main();

private:
    // Start-up, the idle loop and shutdown.
    Task<void> serve();
    Task<void> start_up();
    // One turn with its control handling; true when the task must end afterwards.
    Task<bool> turn_select_loop(Prompt prompt);
    // Works off the deferred messages after a turn; true when the task must end.
    Task<bool> turn_task_run();
    Task<void> stop_forwarder();

    void handle_control_in_turn(TurnControl message, TurnSignals& signals, bool& task_stop);
    void cancel_turn(TurnSignals& signals);
    Task<void> compact_manually(std::optional<std::string> focus);
    void emit_sync();
    [[nodiscard]] ConversationSnapshot snapshot() const;
    [[nodiscard]] CompactionCounters compaction_counters() const;

    Engine engine_;
    std::optional<TurnControlReceiver> control_; // handed to the forwarder at start-up
    EngineEventSender events_;
    std::shared_ptr<PendingRequests> host_requests_;
    std::shared_ptr<korvane::async::Clock> clock_;
    TurnCounters counters_;
    Conversation conversation_;
    std::optional<LoopGuardState> loop_guard_;
    std::deque<TurnControl> deferred_;

    Executor strand_;
    std::optional<korvane::async::Sender<Wake>> wake_tx_;
    std::optional<korvane::async::Receiver<Wake>> wake_rx_;
    std::shared_ptr<DroppableChild> forwarder_;
    bool forwarder_ended_ = false;
};

Task<void> TurnTask::main() {
    strand_ = co_await asio::this_coro::executor;
    auto [wake_tx, wake_rx] = korvane::async::unbounded_channel<Wake>();
    wake_tx_.emplace(std::move(wake_tx));
    wake_rx_.emplace(std::move(wake_rx));

    std::exception_ptr fault;
    try {
        co_await serve();
    } catch (...) {
        fault = std::current_exception();
    }
    // The host's control receiver goes with the forwarder, so that later sends hand their message
    // back; it must be gone before the task reports its end, even when the task failed.
    co_await stop_forwarder();
    if (fault) std::rethrow_exception(fault);
}

Task<void> TurnTask::serve() {
    co_await start_up();

    korvane::async::Sender<Wake> forwarder_wake = *wake_tx_;
    forwarder_ = start_droppable(
        strand_, forward_controls(std::move(*control_), *wake_tx_),
        [forwarder_wake](std::exception_ptr) { (void)forwarder_wake.send(Wake{Wake::ForwarderEnded{}}); });
    control_.reset();

    // The idle loop.
    for (;;) {
        Wake wake = *co_await wake_rx_->recv(); // never ends: the task holds a sender
        if (std::holds_alternative<Wake::ControlEnded>(wake.value)) break;
        if (std::holds_alternative<Wake::ForwarderEnded>(wake.value)) {
            forwarder_ended_ = true;
            continue;
        }
        auto* message = std::get_if<TurnControl>(&wake.value);
        if (!message) continue; // no turn runs while idle
        if (auto* input = message->get_if<TurnControl::UserInput>()) {
            Prompt prompt{std::move(input->text), std::move(input->images), false};
            if (co_await turn_select_loop(std::move(prompt))) break;
            if (co_await turn_task_run()) break;
        } else if (auto* follow_up = message->get_if<TurnControl::FollowUp>()) {
            Prompt prompt{std::move(follow_up->text), {}, true};
            if (co_await turn_select_loop(std::move(prompt))) break;
            if (co_await turn_task_run()) break;
        } else if (auto* reply = message->get_if<TurnControl::HostReply>()) {
            request::resolve_host_request(*host_requests_, reply->id, std::move(reply->value));
        } else if (message->is<TurnControl::SyncMessages>()) {
            emit_sync();
        } else if (auto* compact = message->get_if<TurnControl::Compact>()) {
            co_await compact_manually(std::move(compact->focus));
        } else if (message->is<TurnControl::Cancel>()) {
            // No turn to cancel: only the waiting host requests are released.
            request::cancel_host_requests(*host_requests_);
        } else if (message->is<TurnControl::Stop>()) {
            break;
        }
    }

    // Shutdown: deferred messages still queued are dropped unprocessed.
    co_await engine_.hooks->on_session_end(conversation_.messages);
    deferred_.clear();
}

Task<void> TurnTask::start_up() {
    bool resumed = false;
    if (engine_.conversation) {
        ConversationSnapshot snapshot = std::move(*engine_.conversation);
        engine_.conversation.reset();
        if (snapshot.version == engine::kSnapshotVersion) {
            conversation_.messages = std::move(snapshot.messages);
            engine::repair_tool_pairs(conversation_.messages);
            conversation_.epoch = snapshot.epoch;
            resumed = true;
        } else {
            engine::emit_event(events_,
                               EngineEvent::Warning{"unsupported snapshot version " + std::to_string(snapshot.version) +
                                                    " (kernel supports " + std::to_string(engine::kSnapshotVersion) +
                                                    "); starting empty"});
        }
    }
    if (!resumed && !engine_.system_prompt.empty())
        conversation_.messages.push_back(message::system_message(engine_.system_prompt));

    co_await engine_.hooks->on_session_start(conversation_.messages, resumed);

    if (engine_.tool_loop_thresholds)
        loop_guard_ = LoopGuardState{std::nullopt, engine_.tool_loop_thresholds->warn_at,
                                     engine_.tool_loop_thresholds->stop_at, 0};
}

Task<bool> TurnTask::turn_select_loop(Prompt prompt) {
    // The hooks may extend the prompt in place. Awaited as its own statement: g++ 12 mishandles
    // co_await inside a condition.
    std::optional<std::string> rejection = co_await engine_.hooks->on_user_prompt(prompt.text);
    if (rejection) {
        engine::emit_event(events_, EngineEvent::Error{"prompt rejected: " + *rejection, std::nullopt, std::nullopt,
                                                       ErrorClass::Engine, false});
        engine::emit_event(events_, EngineEvent::TurnComplete{StopReason::PromptRejected});
        co_return false;
    }

    // A fresh request starts the loop guard over; a follow-up continues the same piece of work.
    if (!prompt.follow_up && loop_guard_) {
        loop_guard_->last.reset();
        loop_guard_->repeats = 0;
    }

    if (std::optional<CompactionTrigger> due = engine::compaction_due(engine_, conversation_.messages))
        co_await engine::commit_compaction(std::move(*due), engine_, conversation_.messages, conversation_.epoch,
                                           events_, compaction_counters());

    std::size_t const turn_start = conversation_.messages.size();
    conversation_.messages.push_back(
        prompt.follow_up ? message::synthetic_user_message(std::move(prompt.text))
                         : message::user_message_with_images(std::move(prompt.text), std::move(prompt.images)));

    auto signals = std::make_shared<TurnSignals>();
    if (engine_.cancel_token) signals->cancel_token = engine_.cancel_token->child();

    TurnParts parts{engine_, events_, host_requests_, *clock_, counters_};
    korvane::async::Sender<Wake> turn_wake = *wake_tx_;
    std::shared_ptr<DroppableChild> turn = start_droppable(
        strand_, engine::run_turn(parts, conversation_, signals, turn_start, loop_guard_ ? &*loop_guard_ : nullptr),
        [turn_wake](std::exception_ptr error) { (void)turn_wake.send(Wake{Wake::TurnFinished{std::move(error)}}); });

    bool task_stop = false;
    bool abandoned = false;
    for (;;) {
        Wake wake = *co_await wake_rx_->recv();
        if (auto* finished = std::get_if<Wake::TurnFinished>(&wake.value)) {
            // A turn that threw on its own (not because it was dropped) is a fault of the task.
            if (finished->error && !abandoned) std::rethrow_exception(finished->error);
            break;
        }
        if (std::holds_alternative<Wake::ForwarderEnded>(wake.value)) {
            forwarder_ended_ = true;
            continue;
        }
        if (std::holds_alternative<Wake::ControlEnded>(wake.value)) {
            // Nobody can steer, answer or stop this turn any more: drop it where it stands, with no
            // further events of it. Tool calls running beside it watch the token.
            task_stop = true;
            abandoned = true;
            turn->drop();
            signals->cancel_token.cancel();
            request::cancel_host_requests(*host_requests_);
            continue;
        }
        if (abandoned) continue;
        handle_control_in_turn(std::move(std::get<TurnControl>(wake.value)), *signals, task_stop);
    }

    // Input that came too late for the turn becomes the next prompt.
    for (SteerInput& late : signals->steer.drain())
        deferred_.push_back(TurnControl::UserInput{std::move(late.text), std::move(late.images)});

    if (task_stop) emit_sync();
    co_return task_stop;
}

void TurnTask::handle_control_in_turn(TurnControl message, TurnSignals& signals, bool& task_stop) {
    if (auto* input = message.get_if<TurnControl::UserInput>()) {
        signals.steer.push(SteerInput{std::move(input->text), std::move(input->images)});
    } else if (message.is<TurnControl::FollowUp>() || message.is<TurnControl::SyncMessages>() ||
               message.is<TurnControl::Compact>()) {
        deferred_.push_back(std::move(message));
    } else if (auto* reply = message.get_if<TurnControl::HostReply>()) {
        // Never deferred: the turn may be waiting for exactly this answer.
        request::resolve_host_request(*host_requests_, reply->id, std::move(reply->value));
    } else if (message.is<TurnControl::Cancel>()) {
        cancel_turn(signals);
    } else if (message.is<TurnControl::Stop>()) {
        task_stop = true;
        signals.stopped = true;
        cancel_turn(signals);
    }
}

void TurnTask::cancel_turn(TurnSignals& signals) {
    // The turn finishes itself once it sees the token; waiting host requests answer null at once.
    signals.cancel_token.cancel();
    request::cancel_host_requests(*host_requests_);
    signals.steer.clear();
}

Task<bool> TurnTask::turn_task_run() {
    while (!deferred_.empty()) {
        TurnControl message = std::move(deferred_.front());
        deferred_.pop_front();
        if (auto* input = message.get_if<TurnControl::UserInput>()) {
            Prompt prompt{std::move(input->text), std::move(input->images), false};
            if (co_await turn_select_loop(std::move(prompt))) co_return true;
        } else if (auto* follow_up = message.get_if<TurnControl::FollowUp>()) {
            Prompt prompt{std::move(follow_up->text), {}, true};
            if (co_await turn_select_loop(std::move(prompt))) co_return true;
        } else if (message.is<TurnControl::SyncMessages>()) {
            emit_sync();
        } else if (auto* compact = message.get_if<TurnControl::Compact>()) {
            co_await compact_manually(std::move(compact->focus));
        }
    }
    co_return false;
}

Task<void> TurnTask::stop_forwarder() {
    if (!forwarder_ || forwarder_ended_) co_return;
    forwarder_->drop();
    for (;;) {
        Wake wake = *co_await wake_rx_->recv();
        if (std::holds_alternative<Wake::ForwarderEnded>(wake.value)) co_return;
    }
}

Task<void> TurnTask::compact_manually(std::optional<std::string> focus) {
    CompactionTrigger trigger{CompactionTrigger::Manual{std::move(focus)}};
    co_await engine::commit_compaction(std::move(trigger), engine_, conversation_.messages, conversation_.epoch,
                                       events_, compaction_counters());
}

void TurnTask::emit_sync() {
    engine::emit_event(events_, EngineEvent::MessagesSync{snapshot()});
}

ConversationSnapshot TurnTask::snapshot() const {
    ConversationSnapshot snapshot = engine::snapshot_messages(conversation_.messages, conversation_.epoch);
    snapshot.last_turn_id = std::max(snapshot.last_turn_id, counters_.turn.load());
    snapshot.last_request_id = std::max(snapshot.last_request_id, counters_.request.load());
    return snapshot;
}

CompactionCounters TurnTask::compaction_counters() const {
    return CompactionCounters{counters_.turn.load(), counters_.request.load()};
}

// The frame owns the state, so that everything the task holds (the event sender among it) goes
// when the task ends, however it ends.
Task<void> turn_task_main(std::unique_ptr<TurnTask> task) {
    co_await task->main();
}

} // namespace

namespace engine {

TurnHandle start_turn(korvane::async::Runtime& runtime, Engine engine) {
    auto [events_tx, events_rx] = korvane::async::unbounded_channel<EngineEvent>();
    auto [control_tx, control_rx] = korvane::async::unbounded_channel<TurnControl>();

    std::uint64_t turn_counter = 0;
    std::uint64_t request_counter = 0;
    if (engine.conversation && engine.conversation->version == kSnapshotVersion) {
        ConversationSnapshot const& snapshot = *engine.conversation;
        turn_counter = std::max(snapshot.last_turn_id, highest_meta_turn_id(snapshot.messages));
        request_counter = std::max(snapshot.last_request_id, highest_meta_request_id(snapshot.messages));
    }

    // Before the task exists, so the very first request already carries it.
    if (engine.session_id) engine.provider->set_session_id(*engine.session_id);

    std::optional<PendingRequests::Duration> timeout;
    if (engine.host_request_timeout) timeout = *engine.host_request_timeout;
    auto host_requests = request::new_pending_requests(events_tx, timeout, runtime.clock_ptr());

    if (!engine.shared_working_dir && engine.working_dir)
        engine.shared_working_dir = std::make_shared<SharedWorkingDir>(engine.working_dir);

    auto task =
        std::make_unique<TurnTask>(std::move(engine), std::move(control_rx), std::move(events_tx),
                                   std::move(host_requests), runtime.clock_ptr(), turn_counter, request_counter);
    korvane::async::JoinHandle<void> handle = runtime.spawn(turn_task_main(std::move(task)));
    return TurnHandle{std::move(control_tx), std::move(events_rx), std::move(handle)};
}

ConversationSnapshot snapshot_messages(std::span<Message const> messages, std::uint64_t epoch) {
    return ConversationSnapshot{std::vector<Message>(messages.begin(), messages.end()), epoch,
                                highest_meta_turn_id(messages), highest_meta_request_id(messages), kSnapshotVersion};
}

Task<TurnStreamItem> next_turn_event(EngineEventReceiver& events, korvane::async::JoinHandle<void>& task) {
    if (std::optional<EngineEvent> queued = events.try_recv())
        co_return TurnStreamItem{TurnStreamItem::Event{std::move(*queued)}};
    if (task.is_finished()) {
        // The task held every event sender, so whatever it sent is queued already.
        if (std::optional<EngineEvent> last = events.try_recv())
            co_return TurnStreamItem{TurnStreamItem::Event{std::move(*last)}};
        co_return TurnStreamItem{TurnStreamItem::TaskEnded{co_await task.join()}};
    }
    // The stream ends when the task's state is gone: the task holds, directly or through its host
    // requests, turn and tool calls, every sender of it.
    std::optional<EngineEvent> next = co_await events.recv();
    if (!next) co_return TurnStreamItem{TurnStreamItem::EventsEnded{}};
    co_return TurnStreamItem{TurnStreamItem::Event{std::move(*next)}};
}

void record_turn_event(TurnOutcome& outcome, EngineEvent const& event) {
    if (auto const* text = event.get_if<EngineEvent::TextDelta>()) {
        outcome.text += text->text;
    } else if (auto const* result = event.get_if<EngineEvent::ToolCallResult>()) {
        outcome.tool_results.push_back(result->result);
    } else if (auto const* error = event.get_if<EngineEvent::Error>()) {
        outcome.error_message = error->message;
        outcome.error_code = error->code;
        outcome.http_status = error->http_status;
        outcome.error_class = error->error_class;
    } else if (auto const* policy = event.get_if<EngineEvent::PolicyStop>()) {
        outcome.policy_message = policy->message;
    } else if (auto const* complete = event.get_if<EngineEvent::TurnComplete>()) {
        outcome.stop_reason = complete->stop_reason;
    }
}

TurnOutcome join_turn_task(TurnOutcome outcome, bool saw_turn_complete,
                           std::optional<korvane::async::JoinError> join_error) {
    std::string text;
    if (join_error) {
        // A task destroyed under its runtime was aborted; any other join error is an exception
        // that escaped it.
        bool const aborted = join_error->kind == korvane::async::JoinErrorKind::Destroyed;
        text =
            std::string(aborted ? "agent task cancelled or aborted: " : "agent task panicked: ") + join_error->message;
    } else if (saw_turn_complete) {
        return outcome;
    } else {
        text = "agent task ended without a TurnComplete event";
    }
    outcome.stop_reason = StopReason::InternalError;
    outcome.error_message = outcome.error_message ? text + "; previous error: " + *outcome.error_message : text;
    outcome.http_status.reset();
    outcome.error_code = "internal_error";
    outcome.error_class = ErrorClass::Engine;
    return outcome;
}

} // namespace engine
} // namespace nimbrell
