/*
 * Starts HTTP transfers on a shared multi handle and turns their queued events into responses.
 * open_on starts a transfer that writes into a TransferQueue and waits for the first event under
 * the header deadline. Only when that event is a head does it hand the control, the queue and the
 * cancellation subscription to a ResponseStream; on every other exit two guards stop the transfer
 * and close the queue. ResponseStream then pulls chunk, done and failed events from the queue,
 * remembering the end and any failure so that later calls report it again. Client only holds the
 * multi and forwards to the static open_on and send_on, whose coroutines own their own reference
 * to it.
 */
#include "base/http/client.hpp"

#include <utility>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/http/curl_multi.hpp"
#include "base/http/transfer_queue.hpp"
#include "base/http/url.hpp"
#include "base/try.hpp"

namespace korvane::http {

namespace {

// `where` is the description the multi derives from the request URL, reused in every message about
// that request.
HttpError cancelled_error(std::string const& where) {
    return HttpError{HttpErrorKind::Cancelled, "request to " + where + " was cancelled"};
}

HttpError header_timeout_error(std::string const& where, std::chrono::milliseconds limit) {
    return HttpError{HttpErrorKind::HeaderTimeout,
                     "no response headers from " + where + " within " + std::to_string(limit.count()) + " ms"};
}

HttpError unexpected_end(std::string_view what) {
    return HttpError{HttpErrorKind::Other, std::string(what)};
}

// Stops the transfer when the opening coroutine leaves without handing it to a stream: an error,
// or the coroutine itself being cancelled by an enclosing race (an exception passes through here).
class StopUnlessReleased {
public:
    StopUnlessReleased(std::shared_ptr<detail::TransferControl> control, std::string where)
        : control_(std::move(control)), where_(std::move(where)) {}
    StopUnlessReleased(StopUnlessReleased const&) = delete;
    StopUnlessReleased& operator=(StopUnlessReleased const&) = delete;
    // Runs on every exit before release(): an error return, or the coroutine frame being destroyed
    // when an enclosing race cancels it.
    ~StopUnlessReleased() {
        if (control_) control_->stop(cancelled_error(where_));
    }
    void release() { control_.reset(); }

private:
    std::shared_ptr<detail::TransferControl> control_;
    std::string where_;
};

// Closes the events of a transfer that no stream took over, so that its later writes are refused.
class CloseUnlessHandedOver {
public:
    explicit CloseUnlessHandedOver(std::shared_ptr<detail::TransferQueue> events) : events_(std::move(events)) {}
    CloseUnlessHandedOver(CloseUnlessHandedOver const&) = delete;
    CloseUnlessHandedOver& operator=(CloseUnlessHandedOver const&) = delete;
    ~CloseUnlessHandedOver() {
        if (events_) events_->close();
    }
    void release() { events_.reset(); }

private:
    std::shared_ptr<detail::TransferQueue> events_;
};

} // namespace

// --- ResponseStream ------------------------------------------------------------------------------

ResponseStream::ResponseStream(std::shared_ptr<detail::CurlMulti> multi,
                               std::shared_ptr<detail::TransferControl> control,
                               std::shared_ptr<detail::TransferQueue> events, detail::HeadEvent head,
                               async::CancellationSubscription subscription)
    : multi_(std::move(multi)), control_(std::move(control)), events_(std::move(events)), status_(head.status),
      headers_(std::move(head.headers)), subscription_(std::move(subscription)) {}

ResponseStream::ResponseStream(ResponseStream&& other) noexcept
    : multi_(std::move(other.multi_)), control_(std::move(other.control_)), events_(std::move(other.events_)),
      status_(other.status_), headers_(std::move(other.headers_)), received_data_(other.received_data_),
      ended_(other.ended_), failure_(std::move(other.failure_)), subscription_(std::move(other.subscription_)) {}

// Same teardown as the destructor, in the same order: drop the old subscription, stop the old
// transfer unless it ended, close its queue. Only then take over other's members.
ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
    if (this != &other) {
        subscription_.reset();
        close();
        if (events_) events_->close();
        multi_ = std::move(other.multi_);
        control_ = std::move(other.control_);
        events_ = std::move(other.events_);
        status_ = other.status_;
        headers_ = std::move(other.headers_);
        received_data_ = other.received_data_;
        ended_ = other.ended_;
        failure_ = std::move(other.failure_);
        subscription_ = std::move(other.subscription_);
    }
    return *this;
}

// The subscription goes first, then the transfer is stopped, then its queue is closed.
ResponseStream::~ResponseStream() {
    subscription_.reset();
    close();
    // Whatever is still queued is dropped, and the transfer's later writes are refused.
    if (events_) events_->close();
}

// There is nothing to stop when the stream was moved from (control_ null) or the transfer already
// reported its end.
void ResponseStream::close() {
    if (!control_ || ended_) return;
    control_->stop(HttpError{HttpErrorKind::Cancelled, "the response stream was closed"});
}

// Maps one event to next_chunk's result. A chunk yields its data. Done yields an empty optional,
// the end of the body. A failure, a second head or a missing event ends the stream, and the error
// kept in failure_ is returned now and by every later call.
std::expected<std::optional<std::string>, HttpError> ResponseStream::take(std::optional<detail::TransferEvent> event) {
    if (!event) {
        ended_ = true;
        failure_ = unexpected_end("the transfer ended without reporting its outcome");
        return std::unexpected(*failure_);
    }
    if (auto* chunk = std::get_if<detail::ChunkEvent>(&*event)) {
        received_data_ = true;
        return std::optional<std::string>(std::move(chunk->data));
    }
    ended_ = true;
    if (std::holds_alternative<detail::DoneEvent>(*event)) return std::optional<std::string>();
    if (auto* failed = std::get_if<detail::FailedEvent>(&*event))
        failure_ = std::move(failed->error);
    else
        failure_ = unexpected_end("the transfer reported a second response head");
    return std::unexpected(*failure_);
}

// Once ended, repeats the stored failure or the end marker without touching the queue. No clock
// and a maximal deadline mean the wait has no time limit.
async::Task<std::expected<std::optional<std::string>, HttpError>> ResponseStream::next_chunk() {
    if (ended_) {
        if (failure_) co_return std::unexpected(*failure_);
        co_return std::optional<std::string>();
    }
    auto received = co_await events_->next(nullptr, async::Clock::time_point::max());
    co_return take(std::move(*received));
}

// Until the first chunk has arrived the first_chunk_timeout applies, and idle_timeout after that.
// If deadline_after gives no deadline, the wait is unbounded.
async::Task<std::expected<std::optional<std::string>, HttpError>>
ResponseStream::next_chunk(async::Clock::duration first_chunk_timeout, async::Clock::duration idle_timeout) {
    if (ended_) co_return co_await next_chunk();
    auto const limit = received_data_ ? idle_timeout : first_chunk_timeout;
    auto const deadline = async::detail::deadline_after(multi_->clock(), limit);
    auto received = co_await events_->next(&multi_->clock(), deadline.value_or(async::Clock::time_point::max()));
    // A timeout does not set ended_, so the caller may call again and keep waiting on the same
    // transfer.
    if (!received) co_return std::unexpected(HttpError{HttpErrorKind::BodyTimeout, "stream idle timeout"});
    co_return take(std::move(*received));
}

// Appends chunks until the end marker. The first error is returned and the body read so far is
// dropped.
async::Task<std::expected<std::string, HttpError>> ResponseStream::read_all() {
    std::string body;
    for (;;) {
        auto chunk = co_await next_chunk();
        CO_TRY(chunk);
        if (!*chunk) co_return body;
        body += **chunk;
    }
}

// --- Client --------------------------------------------------------------------------------------

std::expected<Client, HttpError> Client::create(async::Runtime& runtime, ClientSettings settings) {
    // A failure to create the multi is returned as the HttpError.
    TRY_ASSIGN(auto multi, detail::CurlMulti::create(runtime.executor(), runtime.clock_ptr(), std::move(settings)));
    return Client(std::move(multi));
}

ClientSettings const& Client::settings() const {
    return multi_->settings();
}

async::Task<std::expected<ResponseStream, HttpError>> Client::open(Request request,
                                                                   async::CancellationToken token) const {
    return open_on(multi_, std::move(request), std::move(token));
}

async::Task<std::expected<Response, HttpError>> Client::send(Request request, async::CancellationToken token) const {
    return send_on(multi_, std::move(request), std::move(token));
}

// Static and taking multi by value, so the coroutine keeps the multi alive however long it stays
// suspended.
async::Task<std::expected<ResponseStream, HttpError>> Client::open_on(std::shared_ptr<detail::CurlMulti> multi,
                                                                      Request request, async::CancellationToken token) {
    std::string const where = multi->where_of(request.url);
    // Checked before starting, so an already cancelled token never starts a transfer.
    if (token.is_cancelled()) co_return std::unexpected(cancelled_error(where));
    // A per-request header timeout overrides the client setting.
    std::chrono::milliseconds const limit = request.header_timeout.value_or(multi->settings().header_timeout);

    auto events = std::make_shared<detail::TransferQueue>();
    CO_TRY_ASSIGN(std::shared_ptr<detail::TransferControl> control, multi->start(std::move(request), events));
    // Both guards exist only once start() succeeded. Destruction runs in reverse order: the
    // transfer is stopped first, then its queue is closed.
    CloseUnlessHandedOver closer(events);
    StopUnlessReleased guard(control, where);
    // The subscription is moved into the stream, so cancelling the token later still stops a
    // transfer whose body is being read.
    async::CancellationSubscription subscription =
        token.on_cancel([control, where] { control->stop(cancelled_error(where)); });

    auto const deadline = async::detail::deadline_after(multi->clock(), limit);
    auto first = co_await events->next(&multi->clock(), deadline.value_or(async::Clock::time_point::max()));
    // An empty result means the header deadline passed. The guard is released so the transfer is
    // stopped with the timeout error instead of the guard's Cancelled error.
    if (!first) {
        guard.release();
        control->stop(header_timeout_error(where, limit));
        co_return std::unexpected(header_timeout_error(where, limit));
    }
    // A present but empty event means the queue ended before any event arrived.
    if (!*first) co_return std::unexpected(unexpected_end("the transfer ended without a response"));
    detail::TransferEvent& event = **first;
    if (auto* failed = std::get_if<detail::FailedEvent>(&event)) co_return std::unexpected(std::move(failed->error));
    auto* head = std::get_if<detail::HeadEvent>(&event);
    if (head == nullptr) co_return std::unexpected(unexpected_end("the transfer sent body data before its head"));
    // Only a head releases both guards: the stream now owns stopping the transfer and closing the
    // queue.
    guard.release();
    closer.release();
    co_return ResponseStream(std::move(multi), std::move(control), std::move(events), std::move(*head),
                             std::move(subscription));
}

async::Task<std::expected<Response, HttpError>> Client::send_on(std::shared_ptr<detail::CurlMulti> multi,
                                                                Request request, async::CancellationToken token) {
    // The stream lives to the end of this coroutine, so its destructor stops the transfer if
    // read_all failed early.
    auto stream = co_await open_on(std::move(multi), std::move(request), std::move(token));
    CO_TRY(stream);
    auto body = co_await stream->read_all();
    CO_TRY(body);
    co_return Response{stream->status(), stream->headers(), std::move(*body)};
}

} // namespace korvane::http
