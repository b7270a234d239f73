/*
 * Plays a test script as a model provider. Each chat call records the request and takes the next
 * queued round under the mutex. It then either fails (when the round holds an OpenFailure) or
 * returns a ScriptedStream that owns the remaining steps. The stream hands out events in order and
 * waits on the shared clock for Delay steps, while a Stall waits on a token that is never
 * cancelled. The free functions build steps and common rounds.
 */
#include "testing/scripted_provider.hpp"

#include <algorithm>
#include <utility>

#include <gtest/gtest.h>

#include "base/async/cancellation.hpp"

namespace korvane::testing {

namespace {

using nimbrell::ProviderEvent;
using nimbrell::ProviderFailure;

// A wait nothing ever ends; only dropping or cancelling it does.
async::Task<void> stall_forever() {
    // The token is local and reachable from nowhere else, so nothing can cancel it.
    async::CancellationToken never;
    co_await never.cancelled();
}

class ScriptedStream final : public nimbrell::ProviderStream {
public:
    ScriptedStream(std::deque<ScriptStep> steps, std::shared_ptr<async::Clock> clock)
        : steps_(std::move(steps)), clock_(std::move(clock)) {}

    // An event step returns at once. Delay and Stall steps are played and consumed in the loop,
    // and any other step kind is dropped with no effect. When no steps are left, nullopt ends the
    // stream.
    async::Task<std::optional<ProviderEvent>> next() override {
        while (!steps_.empty()) {
            ScriptStep step = std::move(steps_.front());
            steps_.pop_front();
            if (auto* event = std::get_if<ProviderEvent>(&step.value)) co_return std::move(*event);
            if (auto* pause = std::get_if<ScriptStep::Delay>(&step.value)) {
                // Dereferences clock_, so a round with Delay steps needs a provider built with a
                // clock.
                co_await clock_->sleep_for(pause->duration);
            } else if (std::holds_alternative<ScriptStep::Stall>(step.value)) {
                co_await stall_forever();
            }
        }
        co_return std::nullopt;
    }

    // Like a real stream that read several events at once: the first event as `next` finds it,
    // then every event that follows it directly, up to the next pause or stall.
    async::Task<bool> next_batch(std::vector<ProviderEvent>& out) override {
        std::optional<ProviderEvent> first = co_await next();
        if (!first) co_return false;
        out.push_back(std::move(*first));
        while (!steps_.empty()) {
            // Peeks without popping, so the first non-event step stops the batch and stays for the
            // next call. With steps [text a, text b, delay, text c], this call yields a and b; the
            // next one waits out the delay and yields c.
            auto* event = std::get_if<ProviderEvent>(&steps_.front().value);
            if (event == nullptr) break;
            out.push_back(std::move(*event));
            steps_.pop_front();
        }
        co_return true;
    }

private:
    std::deque<ScriptStep> steps_;
    std::shared_ptr<async::Clock> clock_;
};

} // namespace

ScriptedProvider::ScriptedProvider(std::vector<ScriptedRound> rounds, std::shared_ptr<async::Clock> clock,
                                   std::uint32_t context_window)
    : rounds_(std::make_move_iterator(rounds.begin()), std::make_move_iterator(rounds.end())),
      context_window_(context_window), clock_(std::move(clock)) {}

std::uint32_t ScriptedProvider::context_window() const {
    std::lock_guard guard(lock_);
    return context_window_;
}

void ScriptedProvider::set_session_id(std::string session_id) {
    std::lock_guard guard(lock_);
    // Only the first session id is kept; later calls leave it unchanged.
    if (!session_id_) session_id_ = std::move(session_id);
}

async::Task<std::expected<std::unique_ptr<nimbrell::ProviderStream>, ProviderFailure>>
ScriptedProvider::chat(std::span<nimbrell::Message const> messages, std::span<nimbrell::ToolDefinition const> tools,
                       nimbrell::RequestOptions const& options) {
    std::optional<ScriptedRound> round;
    {
        std::lock_guard guard(lock_);
        // The request is recorded even when the script has run out, so request_count below
        // includes it.
        requests_.push_back(RecordedChat{{messages.begin(), messages.end()}, {tools.begin(), tools.end()}, options});
        if (!rounds_.empty()) {
            round = std::move(rounds_.front());
            rounds_.pop_front();
        }
    }
    if (!round) {
        // request_count includes this request, so the message numbers requests from 1.
        ADD_FAILURE() << "the scripted provider's script ran out: request " << request_count() << " was not scripted";
        co_return std::unexpected(failure("script exhausted"));
    }

    std::deque<ScriptStep> steps(std::make_move_iterator(round->begin()), std::make_move_iterator(round->end()));
    // A round that fails to open spends its leading pauses and stalls opening; any other round
    // opens at once and plays everything as its stream.
    bool const fails_to_open = std::any_of(steps.begin(), steps.end(), [](ScriptStep const& step) {
        return std::holds_alternative<ScriptStep::OpenFailure>(step.value);
    });
    while (fails_to_open && !steps.empty()) {
        ScriptStep step = std::move(steps.front());
        steps.pop_front();
        if (auto* failed = std::get_if<ScriptStep::OpenFailure>(&step.value)) co_return std::unexpected(failed->error);
        if (auto* pause = std::get_if<ScriptStep::Delay>(&step.value)) {
            co_await clock_->sleep_for(pause->duration);
        } else if (std::holds_alternative<ScriptStep::Stall>(step.value)) {
            co_await stall_forever();
        }
    }
    // Reached only by rounds without an OpenFailure, because the loop above returns as soon as it
    // meets one. Only leading OpenDelay steps are spent here.
    while (!steps.empty() && std::holds_alternative<ScriptStep::OpenDelay>(steps.front().value)) {
        auto const wait = std::get<ScriptStep::OpenDelay>(steps.front().value).duration;
        steps.pop_front();
        co_await clock_->sleep_for(wait);
    }
    // The stream holds its own reference to the clock, keeping it alive for as long as the stream
    // lasts.
    co_return std::make_unique<ScriptedStream>(std::move(steps), clock_);
}

void ScriptedProvider::add_rounds(std::vector<ScriptedRound> rounds) {
    std::lock_guard guard(lock_);
    for (ScriptedRound& round : rounds) rounds_.push_back(std::move(round));
}

void ScriptedProvider::set_context_window(std::uint32_t window) {
    std::lock_guard guard(lock_);
    context_window_ = window;
}

std::vector<RecordedChat> ScriptedProvider::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

std::size_t ScriptedProvider::request_count() const {
    std::lock_guard guard(lock_);
    return requests_.size();
}

std::optional<std::string> ScriptedProvider::session_id() const {
    std::lock_guard guard(lock_);
    return session_id_;
}

ScriptStep text(std::string piece) {
    return {ProviderEvent::TextDelta{std::move(piece)}};
}
ScriptStep reasoning(std::string piece) {
    return {ProviderEvent::ReasoningDelta{std::move(piece)}};
}
ScriptStep tool_call(std::string id, std::string name, std::string arguments) {
    return {ProviderEvent::ToolCall{nimbrell::ToolCall{std::move(id), std::move(name), std::move(arguments)}}};
}
// Builds a Usage event from the prompt, completion and cached counts, passed in that order.
ScriptStep usage(std::uint32_t prompt, std::uint32_t completion, std::uint32_t cached) {
    return {ProviderEvent::Usage{nimbrell::TokenUsage{prompt, completion, cached}}};
}
ScriptStep finish(bool length) {
    return {ProviderEvent::Finish{length}};
}
ScriptStep stream_error(ProviderFailure error) {
    return {ProviderEvent::Error{std::move(error)}};
}
ScriptStep open_failure(ProviderFailure error) {
    return {ScriptStep::OpenFailure{std::move(error)}};
}
ScriptStep delay(std::chrono::milliseconds duration) {
    return {ScriptStep::Delay{duration}};
}
ScriptStep stall() {
    return {ScriptStep::Stall{}};
}
ScriptStep open_delay(std::chrono::milliseconds duration) {
    return {ScriptStep::OpenDelay{duration}};
}
ScriptStep event(ProviderEvent event) {
    return {std::move(event)};
}

// Three steps: the whole answer as one text piece, usage with 100 prompt and 10 completion tokens,
// and a plain finish.
ScriptedRound answer_round(std::string answer) {
    return {text(std::move(answer)), usage(100, 10), finish()};
}

// Each call becomes its own ToolCall event, in the given order, followed by the same usage and
// finish that answer_round uses.
ScriptedRound tool_round(std::vector<nimbrell::ToolCall> calls) {
    ScriptedRound round;
    for (nimbrell::ToolCall& call : calls) round.push_back({ProviderEvent::ToolCall{std::move(call)}});
    round.push_back(usage(100, 10));
    round.push_back(finish());
    return round;
}

// Fills the four fields and leaves any other field of ProviderFailure at its default.
ProviderFailure failure(std::string message, std::optional<std::uint16_t> status, nimbrell::ErrorClass error_class,
                        std::optional<std::string> code) {
    ProviderFailure error;
    error.message = std::move(message);
    error.status = status;
    error.error_class = error_class;
    error.code = std::move(code);
    return error;
}

} // namespace korvane::testing
