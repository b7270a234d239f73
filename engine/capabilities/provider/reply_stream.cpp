#include "engine/capabilities/provider/reply_stream.hpp"

#include <utility>

#include "base/http/retry.hpp"
#include "engine/capabilities/provider/retry.hpp"

namespace nimbrell::provider {

namespace async = korvane::async;
namespace http = korvane::http;

ReplyStream::ReplyStream(http::ResponseStream response, ReplySettings settings)
    : settings_(std::move(settings)), response_(std::move(response)) {}

async::Task<std::optional<ProviderEvent>> ReplyStream::next() {
    // Awaited as its own statement: g++ 12 mishandles co_await inside a condition.
    bool const ready = co_await fill();
    if (!ready) co_return std::nullopt;
    co_return ready_.take();
}

async::Task<bool> ReplyStream::next_batch(std::vector<ProviderEvent>& out) {
    bool const ready = co_await fill();
    if (!ready) co_return false;
    // Only now, past the last suspension: a call that loses a race leaves `out` as it was.
    ready_.take_all(out);
    co_return true;
}

async::Task<bool> ReplyStream::fill() {
    while (ready_.empty()) {
        if (ended_) co_return false;
        co_await read_more();
    }
    co_return true;
}

void ReplyStream::take(std::vector<ProviderEvent> events) {
    for (auto& event : events) {
        bool const terminal = event.is<ProviderEvent::Finish>() || event.is<ProviderEvent::Error>();
        if (auto* error = event.get_if<ProviderEvent::Error>())
            error->error = without_secret(std::move(error->error), settings_.api_key);
        gate_.push(std::move(event), ready_);
        if (terminal) {
            // Nothing after the finish or an error is read: a reconnect after an answer the
            // consumer has already seen end would give it a second one.
            ended_ = true;
            return;
        }
    }
}

void ReplyStream::end_with(std::vector<ProviderEvent> events) {
    take(std::move(events));
    ended_ = true;
}

void ReplyStream::fail(ProviderFailure failure) {
    end_with({ProviderEvent::Error{std::move(failure)}});
}

async::Task<void> ReplyStream::read_more() {
    auto chunk = co_await response_->next_chunk(settings_.first_chunk_timeout, settings_.idle_timeout);
    if (chunk && *chunk) {
        take(parse(**chunk));
        co_return;
    }
    if (chunk) { // the end of the body
        end_with(finish());
        co_return;
    }
    http::HttpError const error = std::move(chunk).error();
    if (error.kind == http::HttpErrorKind::BodyTimeout) {
        fail(retry::stream_idle_timeout_error());
        co_return;
    }
    if (complete_despite_cut() && http::is_transport_interruption(error)) {
        end_with(finish());
        co_return;
    }
    bool const delivered = gate_.content_delivered();
    if (delivered || connections_ >= settings_.max_connections) {
        fail(retry::stream_interruption_error(error, delivered, reconnects_));
        co_return;
    }
    ++reconnects_;
    // The back-off follows the connections made, so that a reopen abandoned when the consumer
    // gave up on a read waits no longer when it is tried again.
    co_await settings_.clock->sleep_for(retry::backoff_delay(connections_, settings_.retry));
    auto reopened = co_await reopen();
    if (!reopened) {
        // The reopen's own failure is not the news: the broken stream is.
        fail(retry::stream_interruption_error(error, false, reconnects_));
        co_return;
    }
    ++connections_;
    gate_.drop_held();
    response_ = std::move(*reopened);
}

} // namespace nimbrell::provider
