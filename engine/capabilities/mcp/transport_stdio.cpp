#include "engine/capabilities/mcp/transport_stdio.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "base/process/child_process.hpp"
#include "base/text/utf8.hpp"

namespace nimbrell::mcp {

namespace async = korvane::async;
namespace process = korvane::process;
using korvane::json::Value;

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kNonProtocolLimit = 100;
constexpr auto kDrainTotal = std::chrono::milliseconds(500);
constexpr auto kDrainLine = std::chrono::milliseconds(80);

constexpr char const* kWindowsHint =
    ". On Windows, commands like 'npx' are .cmd scripts and must be executed through 'cmd /C'. Nimbrell wraps "
    "known commands automatically; if this is a custom .cmd/.bat, set command to 'cmd' and add '/C' before the "
    "script name in args.";

McpError closed(std::string message) {
    return McpError::of_kind(McpErrorKind::ConnectionClosed, std::move(message));
}

// What the output reader hands to the waiting request.
struct Incoming {
    enum class Kind {
        // A reply (`reply` holds it).
        Reply,
        // A notification or a request of the server: never an answer.
        ServerMessage,
        // A line that is not protocol (`line`, trimmed).
        NonProtocol,
        // A message that could not be read (`error`); the reader goes on.
        Failure,
        // The output ended (`error` says how); nothing follows.
        Closed,
        // The deadline of request `id` passed (queued by its timer).
        Timeout,
    };
    Kind kind = Kind::Closed;
    std::uint64_t id = 0;
    JsonRpcResponse reply;
    std::string line;
    McpError error;
};

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && korvane::text::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

std::string_view trim_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

// One JSON message as the reader hands it on.
Incoming classify_json(std::string_view text, char const* parse_failure) {
    Incoming in;
    Value parsed = Value::parse(text, nullptr, false);
    // A server notification or request carries a method; the client answers neither.
    if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("method")) {
        in.kind = Incoming::Kind::ServerMessage;
        return in;
    }
    // Parsed once; the text reader runs again only to word a failure with its position. The result
    // (a tool's whole output) is moved into the reply rather than copied by the envelope reader.
    std::optional<Value> result;
    if (parsed.is_object()) {
        auto found = parsed.find("result");
        if (found != parsed.end() && !found->is_null()) {
            result = std::move(*found);
            *found = Value::object();
        }
    }
    auto reply =
        parsed.is_discarded() ? JsonRpcResponse::from_json_text(text) : JsonRpcResponse::from_json_value(parsed);
    if (!reply && !parsed.is_discarded()) reply = JsonRpcResponse::from_json_text(text);
    if (reply && result) reply->result = std::move(result);
    if (!reply) {
        in.kind = Incoming::Kind::Failure;
        in.error = McpError::caused_by(parse_failure, McpError::plain(reply.error().text()));
        return in;
    }
    in.kind = Incoming::Kind::Reply;
    in.reply = std::move(*reply);
    return in;
}

// What the output reader and the request timers hand to the waiting request, in the order sent.
// A message for a request that waits completes it by dispatch, not by post: the request's executor
// is idle while it waits, so the request resumes on the reader's thread at once instead of on
// another thread woken for it, which is what a reply would otherwise cost. Receivers are served in
// the order they came (there is one, but for a start racing a request on the same connection).
class Inbox : public std::enable_shared_from_this<Inbox> {
public:
    Inbox() = default;
    Inbox(Inbox const&) = delete;
    Inbox& operator=(Inbox const&) = delete;

    // Queues a message; never blocks. Dropped once the inbox is closed.
    void send(Incoming in) {
        std::unique_lock lock(mutex_);
        if (closed_) return;
        queue_.push_back(std::move(in));
        std::list<Waiter> woken;
        if (!waiters_.empty()) woken.splice(woken.end(), waiters_, waiters_.begin());
        lock.unlock();
        wake(std::move(woken));
    }

    // Ends the stream: the receiver gets what is queued, then nothing.
    void close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        std::list<Waiter> woken;
        woken.splice(woken.end(), waiters_);
        lock.unlock();
        wake(std::move(woken));
    }

    // The next message, or nullopt once the inbox is closed and empty. Cancellable through Asio
    // per-operation cancellation (it throws operation_aborted); a cancelled receive takes nothing.
    async::Task<std::optional<Incoming>> recv() {
        std::shared_ptr<Inbox> const self = shared_from_this();
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!queue_.empty()) {
                    std::optional<Incoming> in(std::move(queue_.front()));
                    queue_.pop_front();
                    co_return in;
                }
                if (closed_) co_return std::nullopt;
            }
            // A named initiation: g++ 12 destroys lambda temporaries of a co_await expression twice.
            auto initiate = [this](auto handler) { park(std::move(handler)); };
            co_await boost::asio::async_initiate<boost::asio::use_awaitable_t<> const, void(boost::system::error_code)>(
                std::move(initiate), boost::asio::use_awaitable);
        }
    }

private:
    // Boost 1.81's any_completion_handler move assignment recurses forever: handlers here are only
    // ever move-constructed.
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    struct Waiter {
        Handler handler;
        async::Executor executor;
        boost::asio::cancellation_slot slot;
        std::uint64_t serial = 0;
    };

    // Sits in the waiter's cancellation slot; a stale one (its wait already woken) finds another
    // serial, or none, and does nothing.
    class Cancel {
    public:
        Cancel(std::weak_ptr<Inbox> inbox, std::uint64_t serial) : inbox_(std::move(inbox)), serial_(serial) {}
        void operator()(boost::asio::cancellation_type_t type) {
            if (type == boost::asio::cancellation_type::none) return;
            std::shared_ptr<Inbox> inbox = inbox_.lock();
            if (!inbox) return;
            std::unique_lock lock(inbox->mutex_);
            auto found = std::find_if(inbox->waiters_.begin(), inbox->waiters_.end(),
                                      [this](Waiter const& waiter) { return waiter.serial == serial_; });
            if (found == inbox->waiters_.end()) return;
            std::list<Waiter> cancelled;
            cancelled.splice(cancelled.end(), inbox->waiters_, found);
            lock.unlock();
            // Posted: this runs inside the emission, which must not resume the coroutine under it.
            boost::asio::post(cancelled.front().executor, [handler = std::move(cancelled.front().handler)]() mutable {
                std::move(handler)(boost::system::error_code(boost::asio::error::operation_aborted));
            });
        }

    private:
        std::weak_ptr<Inbox> inbox_;
        std::uint64_t serial_;
    };

    // Runs inside the initiation, on the receiver's executor, while its coroutine is suspended.
    template <class H>
    void park(H handler) {
        async::Executor executor = boost::asio::get_associated_executor(handler);
        boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(mutex_);
        if (!queue_.empty() || closed_) {
            // Something came since the look before parking; the handler must not run inside its
            // own initiation.
            lock.unlock();
            boost::asio::post(executor, [handler = std::move(handler)]() mutable {
                std::move(handler)(boost::system::error_code{});
            });
            return;
        }
        std::uint64_t const serial = ++serial_;
        waiters_.emplace_back(Handler(std::move(handler)), executor, slot, serial);
        // Emission happens on the receiver's executor, never concurrently with this.
        if (slot.is_connected()) slot.template emplace<Cancel>(weak_from_this(), serial);
    }

    // Completes the receivers taken from the list, outside the lock (a coroutine may run inline).
    static void wake(std::list<Waiter> woken) {
        for (Waiter& waiter : woken) {
            boost::asio::dispatch(waiter.executor, [handler = std::move(waiter.handler), slot = waiter.slot]() mutable {
                // Cleared first, on the receiver's executor: a later emission then finds nothing.
                if (slot.is_connected()) slot.clear();
                std::move(handler)(boost::system::error_code{});
            });
        }
    }

    std::mutex mutex_;
    std::deque<Incoming> queue_;
    bool closed_ = false;
    // A list, not a deque: waiters are only ever spliced, never moved by assignment.
    std::list<Waiter> waiters_;
    std::uint64_t serial_ = 0;
};

// Closes the inbox when the reader ends, also when its coroutine is destroyed unfinished (the
// runtime stopping), so that a waiting request is never left parked.
struct InboxCloser {
    std::shared_ptr<Inbox> inbox;
    ~InboxCloser() { inbox->close(); }
};

} // namespace

// One running server process and the reader of its output.
struct Connection {
    std::unique_ptr<process::Child> child;
    // Filled by the reader and the request timers (a time-out queues behind what was read before).
    std::shared_ptr<Inbox> incoming = std::make_shared<Inbox>();
    // A message the startup drain took before any request asked for it.
    std::optional<Incoming> pending;
    std::atomic<bool> stdin_open{true};
    // Set by the reader once the process has exited, for the status.
    mutable std::mutex exit_lock;
    std::optional<std::string> exit_text;
    // Cancelled when the reader has ended and will not touch the child again.
    async::CancellationToken reader_done;
};

struct StdioTransport::Core {
    Core(async::Runtime& rt, StdioTransportOptions opts)
        : runtime(rt), strand(boost::asio::make_strand(rt.executor())), options(std::move(opts)) {}

    async::Runtime& runtime;
    // The output reader and the request timers run here. Requests run on their caller's executor:
    // they write the child's input (a pipe of its own, one write at a time under request_lock) and
    // take their replies from the reader's inbox, so a call costs no hop onto this strand and back.
    boost::asio::strand<async::Executor> strand;
    StdioTransportOptions options;

    mutable std::mutex status_lock;
    McpConnectionStatus status;
    mutable std::mutex conn_lock;
    std::shared_ptr<Connection> conn;

    std::atomic<std::uint64_t> next_request_id{1};
    std::atomic<std::uint64_t> generation{0};
    async::Semaphore operation_lock{1};
    async::Semaphore lifecycle_lock{1};
    async::Semaphore request_lock{1};
    std::atomic<bool> recovering{false};
    // Cancelled when the running background recovery ends; replaced for each recovery.
    std::mutex recovery_lock;
    async::CancellationToken recovery_done;
    async::CancellationToken shutdown;

    void set_status(McpConnectionStatus next) {
        std::lock_guard lock(status_lock);
        status = std::move(next);
    }
    std::shared_ptr<Connection> current() const {
        std::lock_guard lock(conn_lock);
        return conn;
    }
};

namespace {

using Core = StdioTransport::Core;

// The deadline of one request, shared by the request (on its caller's executor) and its timer (on
// the child's strand). Its timer is not cancelled (a clock timer's cancellation may race its
// completion): once the request has its answer, a late expiry finds `done` and does nothing. The
// expiry sets `fired` before it looks at `writing`, and the request clears `writing` before it looks
// at `fired`, so a deadline that passes as the write ends is seen by one side at least.
struct RequestTimer {
    std::atomic<bool> fired{false};
    std::atomic<bool> writing{true};
    std::atomic<bool> done{false};
};

struct RequestOutcome {
    std::expected<Value, McpError> result;
    std::uint64_t generation = 0;
    bool sent = false;
};

// Reads one line into `line` (without its line feed); false at the end of output. A line longer
// than the limit is dropped up to its end and reported.
async::Task<std::expected<bool, McpError>> read_line(process::Child& child, std::string& buffer, std::string& line,
                                                     bool& eof) {
    bool overlong = false;
    for (;;) {
        std::size_t const end = buffer.find('\n');
        if (end != std::string::npos) {
            if (overlong) {
                buffer.erase(0, end + 1);
                co_return std::unexpected(McpError::plain("MCP stdio: message exceeds limit of " +
                                                          std::to_string(kStdioMessageLimit) + " bytes"));
            }
            line.assign(buffer, 0, end + 1);
            buffer.erase(0, end + 1);
            co_return true;
        }
        if (buffer.size() > kStdioMessageLimit) {
            overlong = true;
            buffer.clear();
        }
        if (eof) {
            if (buffer.empty() || overlong) co_return false;
            line = std::move(buffer);
            buffer.clear();
            co_return true;
        }
        auto chunk = co_await child.read_stdout(kReadChunk);
        if (!chunk) co_return std::unexpected(McpError::io(ECONNRESET, chunk.error()));
        if (chunk->empty()) {
            eof = true;
            continue;
        }
        buffer += *chunk;
    }
}

// Reads exactly `count` bytes of a framed body; `keep` false drops them (a body over the limit).
async::Task<std::expected<std::string, McpError>> read_body(process::Child& child, std::string& buffer,
                                                            std::size_t count, bool keep, bool& eof) {
    std::string body;
    if (keep) body.reserve(count);
    std::size_t left = count;
    for (;;) {
        std::size_t const take = std::min(left, buffer.size());
        if (keep) body.append(buffer, 0, take);
        buffer.erase(0, take);
        left -= take;
        if (left == 0) co_return body;
        if (eof) co_return std::unexpected(McpError::io(ENODATA, "unexpected end of file"));
        auto chunk = co_await child.read_stdout(kReadChunk);
        if (!chunk) co_return std::unexpected(McpError::io(ECONNRESET, chunk.error()));
        if (chunk->empty()) eof = true;
        buffer += *chunk;
    }
}

// Reads the server's output until it ends, then waits for the process and notes how it ended.
async::Task<void> transport_stdio_read_output(std::shared_ptr<Connection> conn) {
    InboxCloser const closer{conn->incoming};
    Inbox& out = *conn->incoming;
    process::Child& child = *conn->child;
    std::string buffer;
    std::string line;
    bool eof = false;
    for (;;) {
        auto got = co_await read_line(child, buffer, line, eof);
        if (!got) {
            Incoming failure;
            failure.kind = got.error().kind == McpErrorKind::Io ? Incoming::Kind::Closed : Incoming::Kind::Failure;
            failure.error = got.error().kind == McpErrorKind::Io
                                ? McpError::caused_by("MCP server closed stdout", std::move(got.error()))
                                : std::move(got.error());
            bool const stop = failure.kind == Incoming::Kind::Closed;
            out.send(std::move(failure));
            if (stop) break;
            continue;
        }
        if (!*got) {
            Incoming end;
            end.kind = Incoming::Kind::Closed;
            end.error = closed("MCP server closed stdout");
            out.send(std::move(end));
            break;
        }
        std::string_view const trimmed = korvane::text::trim(line);
        if (trimmed.empty()) continue;
        std::string_view const text = korvane::text::trim_start(trim_line_end(line));
        if (text.starts_with('{') || text.starts_with('[')) {
            out.send(classify_json(text, "Failed to parse NDJSON MCP message as JSON-RPC"));
            continue;
        }
        if (!starts_with_ci(text, "content-length:")) {
            Incoming other;
            other.kind = Incoming::Kind::NonProtocol;
            other.line = std::string(text);
            out.send(std::move(other));
            continue;
        }
        // A header block: the first line always sets the length, a later one replaces it.
        std::optional<McpError> header_error;
        std::uint64_t length = 0;
        std::string header(korvane::text::trim(trim_line_end(line)));
        bool ended = false;
        for (;;) {
            if (header.empty()) break;
            if (starts_with_ci(header, "content-length:")) {
                std::string_view digits = korvane::text::trim(std::string_view(header).substr(15));
                if (digits.starts_with('+')) digits.remove_prefix(1);
                bool const numeric =
                    !digits.empty() && digits.size() <= 19 &&
                    std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
                if (numeric) {
                    length = 0;
                    for (char c : digits) length = length * 10 + static_cast<std::uint64_t>(c - '0');
                    header_error.reset();
                } else {
                    header_error =
                        McpError::caused_by("Invalid Content-Length",
                                            McpError::plain(digits.empty() ? "cannot parse integer from empty string"
                                                                           : "invalid digit found in string"));
                }
            }
            auto next = co_await read_line(child, buffer, line, eof);
            if (!next || !*next) {
                ended = true;
                break;
            }
            header = std::string(korvane::text::trim(trim_line_end(line)));
        }
        if (ended) {
            Incoming end;
            end.kind = Incoming::Kind::Closed;
            end.error = closed("MCP server closed stdout while reading headers");
            out.send(std::move(end));
            break;
        }
        if (header_error) {
            Incoming failure;
            failure.kind = Incoming::Kind::Failure;
            failure.error = std::move(*header_error);
            out.send(std::move(failure));
            continue;
        }
        bool const fits = length <= kStdioMessageLimit;
        auto body = co_await read_body(child, buffer, static_cast<std::size_t>(length), fits, eof);
        if (!body) {
            Incoming end;
            end.kind = Incoming::Kind::Closed;
            end.error = std::move(body.error());
            out.send(std::move(end));
            break;
        }
        if (!fits) {
            Incoming failure;
            failure.kind = Incoming::Kind::Failure;
            failure.error = McpError::plain("MCP stdio: Content-Length " + std::to_string(length) +
                                            " exceeds limit of " + std::to_string(kStdioMessageLimit) + " bytes");
            out.send(std::move(failure));
            continue;
        }
        out.send(classify_json(*body, "Failed to parse JSON-RPC response"));
    }
    process::ExitStatus const status = co_await child.wait();
    {
        std::lock_guard lock(conn->exit_lock);
        conn->exit_text = status.signal != 0 ? "signal: " + std::to_string(status.signal)
                                             : "exit code: " + std::to_string(status.code);
    }
    conn->reader_done.cancel();
}

// Runs the reader on the child's strand, as its pipes require.
async::Task<void> transport_stdio_run_reader(async::Executor strand, std::shared_ptr<Connection> conn) {
    co_await boost::asio::co_spawn(strand, transport_stdio_read_output(std::move(conn)), boost::asio::use_awaitable);
}

// Writes from the caller's executor: the input pipe is used by one writer at a time (a request
// under request_lock, or the start before any request), never by the reader.
async::Task<std::expected<void, std::string>> write_line(std::shared_ptr<Connection> const& conn, std::string text) {
    co_return co_await conn->child->write_stdin(std::move(text));
}

// Kills the server's process group, waits until the reader has seen the end, and drops the process.
async::Task<void> close_connection(Core& core) {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(core.conn_lock);
        conn = std::move(core.conn);
    }
    if (!conn) co_return;
    conn->stdin_open = false;
    conn->child->kill();
    async::CancellationToken const done = conn->reader_done;
    if (!done.is_cancelled()) co_await done.cancelled();
}

async::Task<void> fail_and_close(Core& core, std::string text) {
    core.set_status(McpConnectionStatus::failed(std::move(text)));
    co_await close_connection(core);
}

// Waits for the reply to `id`, skipping what is not it; non-protocol lines count per message.
async::Task<std::expected<JsonRpcResponse, McpError>> await_reply(std::shared_ptr<Connection> conn, std::uint64_t id) {
    std::size_t non_protocol = 0;
    for (;;) {
        std::optional<Incoming> in;
        if (conn->pending) {
            in = std::move(conn->pending);
            conn->pending.reset();
        } else {
            in = co_await conn->incoming->recv();
        }
        if (!in) co_return std::unexpected(closed("MCP stdout closed"));
        switch (in->kind) {
            case Incoming::Kind::Reply:
                // A late reply to a request that timed out, or one without an id: not this request's.
                if (in->reply.id == id) co_return std::move(in->reply);
                break;
            case Incoming::Kind::ServerMessage:
                break;
            case Incoming::Kind::NonProtocol:
                if (++non_protocol > kNonProtocolLimit)
                    co_return std::unexpected(McpError::plain(
                        "MCP stdio: too many non-protocol lines (>" + std::to_string(kNonProtocolLimit) +
                        "), last line: " + std::string(korvane::text::cut_chars(in->line, 80))));
                break;
            case Incoming::Kind::Failure:
                co_return std::unexpected(std::move(in->error));
            case Incoming::Kind::Timeout:
                // Another request's timer that fired after its reply came.
                if (in->id == id)
                    co_return std::unexpected(McpError::of_kind(McpErrorKind::DeadlineElapsed, "timeout"));
                break;
            case Incoming::Kind::Closed:
                // Seen by every later request too.
                conn->pending = *in;
                co_return std::unexpected(std::move(in->error));
        }
    }
}

std::string timeout_text(std::string const& method, std::uint64_t ms, std::string_view tail) {
    return "MCP request " + method + " timed out after " + std::to_string(ms) + "ms" + std::string(tail);
}

async::Task<RequestOutcome> request(std::shared_ptr<Core> core, std::string method, std::optional<Value> params) {
    async::SemaphorePermit permit = co_await core->request_lock.acquire();
    RequestOutcome outcome;
    outcome.generation = core->generation.load();
    std::uint64_t const id = core->next_request_id.fetch_add(1);
    std::uint64_t const ms = core->options.timeout_ms;
    std::string text = jsonrpc::request_text(id, method, params) + "\n";
    auto& clock = core->runtime.clock();
    auto const deadline = clock.now() + std::chrono::milliseconds(ms);
    std::shared_ptr<Connection> conn = core->current();
    if (!conn || !conn->stdin_open) {
        outcome.result = std::unexpected(closed("MCP stdin closed"));
        co_return outcome;
    }
    outcome.sent = true;
    // One deadline covers the write and the wait for the reply. Its timer queues a time-out behind
    // the output read so far (no race per request: this is the hot path of every tool call), and
    // ends a server that stopped reading its input, which is the only way to end a blocked write.
    auto timer = std::make_shared<RequestTimer>();
    std::weak_ptr<Connection> const watched = conn;
    auto on_deadline = [timer, watched, id](boost::system::error_code error) {
        auto conn = watched.lock();
        if (error || timer->done || !conn) return;
        timer->fired = true;
        if (timer->writing) {
            conn->stdin_open = false;
            conn->child->kill();
        }
        Incoming expired;
        expired.kind = Incoming::Kind::Timeout;
        expired.id = id;
        conn->incoming->send(std::move(expired));
    };
    clock.async_wait_until(deadline, boost::asio::bind_executor(core->strand, on_deadline));
    auto sent = co_await write_line(conn, std::move(text));
    timer->writing = false;
    if (!sent || timer->fired) {
        timer->done = true;
        conn->stdin_open = false;
        outcome.result = std::unexpected(timer->fired ? McpError::plain(timeout_text(method, ms, " while writing"))
                                                      : McpError::io(EPIPE, sent.error()));
        co_return outcome;
    }
    auto reply = co_await await_reply(conn, id);
    timer->done = true;
    if (!reply) {
        if (reply.error().kind == McpErrorKind::DeadlineElapsed && reply.error().message == "timeout") {
            outcome.result = std::unexpected(McpError::plain(timeout_text(method, ms, "")));
        } else {
            outcome.result = std::unexpected(std::move(reply.error()));
        }
        co_return outcome;
    }
    JsonRpcResponse& response = *reply;
    if (response.error) {
        outcome.result = std::unexpected(McpError::plain("MCP error " + response.error->message + " (code " +
                                                         std::to_string(response.error->code) + ")"));
        co_return outcome;
    }
    outcome.result = jsonrpc::take_result(std::move(response));
    co_return outcome;
}

// Drops the banner lines a server prints before it speaks the protocol.
async::Task<void> drain_startup_output(Core& core, std::shared_ptr<Connection> conn) {
    auto& clock = core.runtime.clock();
    auto const end = clock.now() + kDrainTotal;
    while (clock.now() < end) {
        auto const limit = std::min<async::Clock::duration>(kDrainLine, end - clock.now());
        auto got = co_await async::with_timeout(clock, limit, conn->incoming->recv());
        if (!got || !*got) co_return;
        if ((*got)->kind == Incoming::Kind::NonProtocol) continue;
        conn->pending = std::move(**got);
        co_return;
    }
}

async::Task<std::expected<InitializeResult, McpError>> start(std::shared_ptr<Core> core) {
    core->set_status(McpConnectionStatus::connecting());
    process::SpawnOptions spawn;
    spawn.argv.push_back(core->options.command);
    for (auto const& arg : core->options.args) spawn.argv.push_back(arg);
    for (auto const& [name, value] : core->options.env) spawn.env.push_back(process::EnvChange{name, value});
    spawn.stdin_mode = process::Stdio::Pipe;
    spawn.stdout_mode = process::Stdio::Pipe;
    spawn.stderr_mode = process::Stdio::Null;
    spawn.new_process_group = true;
    auto child = process::Child::spawn(core->strand, spawn);
    if (!child)
        co_return std::unexpected(McpError::caused_by(
            "Failed to spawn MCP server: " + core->options.command + kWindowsHint, McpError::plain(child.error())));
    // A process still in the slot (initialize on a connected transport) is ended first.
    co_await close_connection(*core);
    auto conn = std::make_shared<Connection>();
    conn->child = std::move(*child);
    {
        std::lock_guard lock(core->conn_lock);
        core->conn = conn;
    }
    core->options.background->spawn(transport_stdio_run_reader(core->strand, conn));
    co_await drain_startup_output(*core, conn);
    RequestOutcome init = co_await request(core, "initialize", mcp_types::initialize_params());
    if (!init.result) co_return std::unexpected(std::move(init.result.error()));
    auto result = jsonrpc::read_initialize(*init.result);
    if (!result) co_return std::unexpected(std::move(result.error()));
    if (!conn->stdin_open) co_return std::unexpected(closed("MCP stdin closed before initialized notification"));
    auto notified = co_await write_line(conn, jsonrpc::notification_text("notifications/initialized") + "\n");
    if (!notified) co_return std::unexpected(McpError::io(EPIPE, notified.error()));
    core->set_status(McpConnectionStatus::connected());
    core->generation.fetch_add(1);
    co_return std::move(*result);
}

async::Task<std::expected<void, McpError>> reconnect(std::shared_ptr<Core> core, std::uint64_t noted, McpError cause) {
    async::SemaphorePermit permit = co_await core->lifecycle_lock.acquire();
    bool connected = false;
    {
        std::lock_guard lock(core->status_lock);
        connected = core->status.kind == McpConnectionStatus::Kind::Connected;
    }
    if (core->generation.load() != noted && connected) co_return std::expected<void, McpError>{};
    co_await fail_and_close(*core, "stdio connection lost: " + cause.text());
    auto started = co_await start(core);
    if (!started) {
        co_await fail_and_close(*core, "stdio reconnect failed: " + started.error().text());
        co_return std::unexpected(McpError::caused_by("MCP stdio reconnect failed", std::move(started.error())));
    }
    co_return std::expected<void, McpError>{};
}

async::Task<void> recovery_task(std::shared_ptr<Core> core, std::string failure, std::uint64_t noted) {
    async::CancellationToken const shutdown = core->shutdown;
    auto raced = co_await async::race(shutdown, reconnect(core, noted, McpError::plain(failure)));
    if (!raced) co_await close_connection(*core);
    async::CancellationToken done;
    {
        std::lock_guard lock(core->recovery_lock);
        done = core->recovery_done;
    }
    core->recovering = false;
    done.cancel();
}

async::Task<std::expected<Value, McpError>> request_with_recovery(std::shared_ptr<Core> core, std::string method,
                                                                  std::optional<Value> params, bool may_resend) {
    async::SemaphorePermit permit = co_await core->operation_lock.acquire();
    for (;;) {
        async::CancellationToken done;
        {
            std::lock_guard lock(core->recovery_lock);
            done = core->recovery_done;
        }
        if (!core->recovering.load()) break;
        auto woken = co_await async::with_timeout(
            core->runtime.clock(), std::chrono::milliseconds(core->options.timeout_ms), done.cancelled());
        if (!woken) co_return std::unexpected(McpError::plain("MCP stdio connection recovery timed out"));
    }
    RequestOutcome first = co_await request(core, method, params);
    if (first.result) co_return std::move(*first.result);
    McpError error = std::move(first.result.error());
    if (!error.is_connection_error()) co_return std::unexpected(std::move(error));
    if (first.sent && !may_resend) {
        {
            std::lock_guard lock(core->recovery_lock);
            core->recovery_done = async::CancellationToken{};
        }
        core->recovering = true;
        core->set_status(McpConnectionStatus::connecting());
        core->options.background->spawn(recovery_task(core, error.text(), first.generation));
        co_return std::unexpected(McpError::caused_by(
            "MCP tool execution result is unknown; request was not replayed to avoid duplicate side effects, and "
            "stdio recovery continues in the background",
            std::move(error)));
    }
    auto restored = co_await reconnect(core, first.generation, error);
    if (!restored) co_return std::unexpected(std::move(restored.error()));
    RequestOutcome second = co_await request(core, method, params);
    if (second.result) co_return std::move(*second.result);
    McpError again = std::move(second.result.error());
    if (again.is_connection_error()) {
        async::SemaphorePermit lifecycle = co_await core->lifecycle_lock.acquire();
        if (core->generation.load() == second.generation)
            co_await fail_and_close(*core, "stdio connection lost after reconnect: " + again.text());
    }
    co_return std::unexpected(McpError::caused_by("MCP request failed after one stdio reconnect", std::move(again)));
}

} // namespace

std::shared_ptr<StdioTransport> StdioTransport::create(async::Runtime& runtime, StdioTransportOptions options) {
    if (!options.background)
        options.background = std::make_shared<async::TaskGroup>(runtime, async::CancellationToken{});
    auto core = std::make_shared<Core>(runtime, std::move(options));
    return std::shared_ptr<StdioTransport>(new StdioTransport(std::move(core)));
}

StdioTransport::~StdioTransport() {
    core_->shutdown.cancel();
    std::unique_lock lock(core_->conn_lock, std::try_to_lock);
    if (lock.owns_lock() && core_->conn) core_->conn->child->kill();
}

async::Task<std::expected<InitializeResult, McpError>> StdioTransport::initialize() {
    std::shared_ptr<Core> core = core_;
    async::SemaphorePermit permit = co_await core->lifecycle_lock.acquire();
    auto started = co_await start(core);
    if (!started) {
        co_await fail_and_close(*core, "stdio initialize failed: " + started.error().text());
        co_return std::unexpected(std::move(started.error()));
    }
    co_return std::move(*started);
}

async::Task<std::expected<std::vector<McpToolDefinition>, McpError>> StdioTransport::list_tools() {
    auto result = co_await request_with_recovery(core_, "tools/list", std::nullopt, true);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return jsonrpc::read_tools(*result);
}

async::Task<std::expected<CallToolResult, McpError>> StdioTransport::call_tool(std::string name, Value arguments) {
    auto result =
        co_await request_with_recovery(core_, "tools/call", jsonrpc::call_params(name, std::move(arguments)), false);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return jsonrpc::read_call(*result);
}

std::string StdioTransport::server_name() const {
    return core_->options.name;
}

McpConnectionStatus StdioTransport::status() const {
    {
        std::unique_lock lock(core_->conn_lock, std::try_to_lock);
        if (lock.owns_lock() && core_->conn) {
            std::unique_lock exit(core_->conn->exit_lock, std::try_to_lock);
            if (exit.owns_lock() && core_->conn->exit_text)
                return McpConnectionStatus::failed("stdio process exited unexpectedly: " + *core_->conn->exit_text);
        }
    }
    std::unique_lock lock(core_->status_lock, std::try_to_lock);
    if (!lock.owns_lock()) return McpConnectionStatus::disconnected();
    return core_->status;
}

std::uint64_t StdioTransport::generation() const {
    return core_->generation.load();
}

int StdioTransport::pid() const {
    std::lock_guard lock(core_->conn_lock);
    return core_->conn ? core_->conn->child->pid() : -1;
}

} // namespace nimbrell::mcp
