#include "base/http/curl_multi.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <curl/curl.h>

#include "base/http/scrub.hpp"
#include "base/http/transfer_queue.hpp"
#include "base/http/url.hpp"

namespace korvane::http::detail {

static_assert(kLargestWrite == CURL_MAX_WRITE_SIZE);

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// One request in flight. Owned by the multi's state and touched only on its strand once added.
struct Transfer {
    explicit Transfer(std::shared_ptr<TransferQueue> queue) : events(std::move(queue)) {}
    Transfer(Transfer const&) = delete;
    Transfer& operator=(Transfer const&) = delete;
    ~Transfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
        curl_slist_free_all(resolve_list);
        // A reader still waiting learns that nothing more will come.
        events->producer_done();
    }

    std::uint64_t id = 0;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr; // the settings' pinned addresses
    std::string url;
    std::string where;                       // the redacted URL, for error texts
    std::shared_ptr<std::string const> body; // curl reads the request body from here, without copying it
    // Texts that must never reach an error message: request header values, proxy credentials.
    std::vector<std::string> secrets;
    std::shared_ptr<TransferQueue> events;
    char error_buffer[CURL_ERROR_SIZE] = {};
    // The response head being read.
    std::uint16_t status = 0;
    Headers headers;
    bool head_sent = false;
};

// A socket curl asked us to watch. Asio watches a duplicate of curl's descriptor, so that curl
// closing its own never leaves Asio's reactor holding a number the kernel may hand out again.
// The watch lasts as long as curl's socket does: a pooled connection between two requests keeps
// its registration (curl lets go of the socket after each transfer and asks for it again on the
// next), and it goes when curl closes the socket (see close_socket_callback), so that the
// duplicate never keeps a connection open that curl has closed.
struct SocketWatch {
    SocketWatch(asio::strand<async::Executor> const& strand, int duplicate, curl_socket_t socket,
                std::uint64_t serial_number)
        : descriptor(strand, duplicate), fd(socket), serial(serial_number) {}

    asio::posix::stream_descriptor descriptor; // owns the duplicate
    curl_socket_t fd;
    std::uint64_t serial; // tells a handler of this watch from one of a later watch of the same fd
    int wanted = 0;       // CURL_POLL_IN / OUT / INOUT
    bool reading = false; // an async_wait for readability is pending
    bool writing = false;
    bool recheck_posted = false;
    bool registered_for_writing = false; // the reactor has been asked for writability
    bool arm_held = false;               // its waits are queued once the current add is over
};

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// A header value may not smuggle in another header line or end the head.
bool is_safe_value(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The values of the request's header fields, and their longer words (a token after "Bearer "),
// longest first so that a whole value is replaced before its parts.
std::vector<std::string> secrets_of(Headers const& headers, std::optional<std::string> const& proxy) {
    std::vector<std::string> secrets;
    auto add = [&](std::string_view text) {
        if (text.size() >= kShortestSecret) secrets.emplace_back(text);
    };
    for (auto const& header : headers) {
        std::string_view const value = trim_ows(header.value);
        add(value);
        std::size_t start = 0;
        while (start < value.size()) {
            std::size_t const end = std::min(value.find_first_of(" \t,;", start), value.size());
            if (end - start >= 8) add(value.substr(start, end - start));
            start = end + 1;
        }
    }
    // "scheme://user:password@host": the credentials of a proxy never show either.
    if (proxy) {
        std::string_view const url = *proxy;
        std::size_t const scheme_end = url.find("://");
        std::size_t const authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
        std::size_t const at = url.rfind('@');
        if (at != std::string_view::npos && at > authority) add(url.substr(authority, at - authority));
    }
    std::sort(secrets.begin(), secrets.end(), [](auto const& a, auto const& b) { return a.size() > b.size(); });
    return secrets;
}

HttpErrorKind classify(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_NOT_BUILT_IN:
            return HttpErrorKind::InvalidRequest;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PROXY:
            return HttpErrorKind::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpErrorKind::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return HttpErrorKind::Tls;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return HttpErrorKind::Interrupted;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            return HttpErrorKind::Protocol;
        case CURLE_WRITE_ERROR:
        case CURLE_ABORTED_BY_CALLBACK:
            return HttpErrorKind::Cancelled;
        default:
            return HttpErrorKind::Other;
    }
}

HttpError transfer_error(Transfer const& transfer, CURLcode code) {
    long os_error = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &os_error);
    std::string reason = transfer.error_buffer[0] != '\0' ? transfer.error_buffer : curl_easy_strerror(code);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    std::string message = transfer.head_sent ? "error reading the response body from " : "error sending request to ";
    message += transfer.where;
    message += ": ";
    message += reason;
    return HttpError{classify(code), scrub(std::move(message), transfer.secrets), static_cast<int>(os_error)};
}

std::once_flag curl_initialised;

// libcurl's global set-up must run once before any handle is made.
bool initialise_curl() {
    static CURLcode result = CURLE_OK;
    std::call_once(curl_initialised, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result == CURLE_OK;
}

// Refuses a trust-root file that cannot work, so that the failure shows when the client is built
// (where a fallback can act on it) rather than as a TLS error on every request.
std::optional<HttpError> check_trust_roots(std::filesystem::path const& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        int const error = errno;
        return HttpError{HttpErrorKind::Build,
                         "cannot read the trust roots file " + path.string() + ": " + std::strerror(error)};
    }
    std::string const contents{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (contents.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return HttpError{HttpErrorKind::Build, "the trust roots file " + path.string() + " holds no certificate"};
    return std::nullopt;
}

} // namespace

struct CurlMulti::State {
    // How many actions on one socket run back to back, while it stays ready, before other
    // handlers get their turn.
    static constexpr int kInlineRounds = 8;

    explicit State(async::Executor const& executor) : strand(asio::make_strand(executor)), timer(strand) {}

    asio::strand<async::Executor> strand;
    CURLM* multi = nullptr;
    asio::steady_timer timer;
    std::unordered_map<curl_socket_t, std::unique_ptr<SocketWatch>> sockets;
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
    std::uint64_t next_serial = 1;
    std::weak_ptr<CurlMulti> owner;
    // While a transfer is being added: curl's zero time-out is kept here and acted on as soon as
    // the add returns, instead of being posted to the strand (one hand-off less per request).
    bool adding = false;
    bool due_now = false;
    // While a new transfer's first actions run: the waits curl asks for are queued after them.
    bool holding_arms = false;

    // Runs fn on the state if the multi still exists; for handlers that outlive it.
    template <class F>
    static void with_state(std::weak_ptr<CurlMulti> const& owner, F&& fn) {
        if (auto self = owner.lock()) fn(*self->state_);
    }

    // Lets curl act on fd (or on its timers, for CURL_SOCKET_TIMEOUT), then hands finished
    // transfers their outcome.
    void drive(curl_socket_t fd, int flags) {
        // Readers woken by what this action brings start when it is over (see WakeBatch).
        WakeBatch batch;
        int running = 0;
        curl_multi_socket_action(multi, fd, flags, &running);
        collect_done();
    }

    void collect_done() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            // The message dies with the handle's removal: copy what is needed first.
            CURL* easy = message->easy_handle;
            CURLcode const result = message->data.result;
            char* raw = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
            auto* transfer = reinterpret_cast<Transfer*>(raw);
            if (transfer == nullptr) continue;
            if (result == CURLE_OK) {
                if (!transfer->head_sent) send_head(*transfer);
                (void)transfer->events->push(DoneEvent{});
            } else {
                (void)transfer->events->push(FailedEvent{transfer_error(*transfer, result)});
            }
            remove(transfer->id);
        }
    }

    void remove(std::uint64_t id) {
        auto found = transfers.find(id);
        if (found == transfers.end()) return;
        std::unique_ptr<Transfer> transfer = std::move(found->second);
        transfers.erase(found);
        // An unfinished transfer's connection cannot be reused: curl closes it here, which is
        // what makes the server see a cancelled stream go away.
        curl_multi_remove_handle(multi, transfer->easy);
    }

    void add(std::unique_ptr<Transfer> transfer) {
        Transfer& ref = *transfer;
        transfers.emplace(ref.id, std::move(transfer));
        adding = true;
        CURLMcode const added = curl_multi_add_handle(multi, ref.easy);
        adding = false;
        bool const due = std::exchange(due_now, false);
        if (added != CURLM_OK) {
            (void)ref.events->push(FailedEvent{HttpError{HttpErrorKind::Other, "error sending request to " + ref.where +
                                                                                   ": " + curl_multi_strerror(added)}});
            transfers.erase(ref.id);
            return;
        }
        // Out of curl's callback now: the new transfer starts (connects, or writes its request on a
        // pooled connection) right here.
        if (!due) return;
        // The request usually goes out whole within these actions: the sockets' waits are queued
        // only once they are over, so that a socket curl writes on at once is not first registered
        // for writability (a wake-up of the reactor for nothing, and a registration to undo).
        holding_arms = true;
        struct ArmHeld {
            State& state;
            ~ArmHeld() { state.arm_held(); }
        } const arm_after{*this};
        drive(CURL_SOCKET_TIMEOUT, 0);
        // A body larger than one write leaves curl wanting to write more: while the socket takes
        // it, the rest goes now, rather than after a round through the reactor.
        std::vector<std::pair<curl_socket_t, std::uint64_t>> held;
        for (auto const& [fd, watch] : sockets) {
            if (watch->arm_held) held.emplace_back(fd, watch->serial);
        }
        for (auto const& [fd, serial] : held) {
            for (int round = 0; round < kInlineRounds; ++round) {
                SocketWatch* watch = watch_of(fd, serial);
                if (watch == nullptr || (watch->wanted & CURL_POLL_OUT) == 0) break;
                int const flags = ready_now(*watch);
                if (flags == 0) break;
                drive(fd, flags);
            }
        }
    }

    // Queues the waits held back while a transfer was being added.
    void arm_held() {
        holding_arms = false;
        for (auto const& [fd, watch] : sockets) {
            if (!watch->arm_held) continue;
            watch->arm_held = false;
            arm(*watch);
            // Readiness that came before the waits were queued is looked for once more.
            schedule_recheck(*watch);
        }
    }

    // curl closes one of its sockets: the watch (and its duplicate) goes first.
    void on_close(curl_socket_t fd) { sockets.erase(fd); }

    // curl made a new socket: a watch still kept under its number belongs to a socket that is
    // gone (closed other than through close_socket_callback) and must not be taken for it.
    void on_open(curl_socket_t fd) { sockets.erase(fd); }

    // The reader has caught up with a paused transfer: curl hands over the piece it kept and
    // reads on.
    void resume(std::uint64_t id) {
        auto found = transfers.find(id);
        if (found == transfers.end()) return;
        WakeBatch batch;
        curl_easy_pause(found->second->easy, CURLPAUSE_CONT);
        collect_done();
    }

    void stop(std::uint64_t id, HttpError error) {
        auto found = transfers.find(id);
        if (found == transfers.end()) return;
        (void)found->second->events->push(FailedEvent{std::move(error)});
        remove(id);
    }

    static void send_head(Transfer& transfer) {
        if (transfer.status == 0) {
            long code = 0;
            curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
            transfer.status = static_cast<std::uint16_t>(code);
        }
        transfer.head_sent = true;
        (void)transfer.events->push(HeadEvent{transfer.status, std::move(transfer.headers)});
        transfer.headers.clear();
    }

    // --- sockets -------------------------------------------------------------------------------

    int on_socket(curl_socket_t fd, int what) {
        if (what == CURL_POLL_REMOVE) {
            // Kept for the socket's next transfer; waits still pending find nothing wanted.
            auto found = sockets.find(fd);
            if (found != sockets.end()) {
                SocketWatch& watch = *found->second;
                if (watch.registered_for_writing) forget_writability(watch);
                watch.wanted = 0;
                watch.arm_held = false;
            }
            return 0;
        }
        auto found = sockets.find(fd);
        if (found == sockets.end()) {
            int const duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (duplicate < 0) return -1;
            std::unique_ptr<SocketWatch> watch;
            try {
                watch = std::make_unique<SocketWatch>(strand, duplicate, fd, next_serial++);
            } catch (...) {
                ::close(duplicate);
                return -1;
            }
            found = sockets.emplace(fd, std::move(watch)).first;
        }
        SocketWatch& watch = *found->second;
        if (watch.registered_for_writing && (what & CURL_POLL_OUT) == 0) forget_writability(watch);
        watch.wanted = what;
        if (holding_arms) {
            watch.arm_held = true;
            return 0;
        }
        arm(*found->second);
        // Readiness that arrived before the wait was queued would be lost to Asio's
        // edge-triggered reactor: look once more, after this callback returns.
        schedule_recheck(*found->second);
        return 0;
    }

    // Asio's reactor keeps asking for writability once a descriptor has waited for it, and each
    // new wait for readability re-arms that edge: a socket that is always writable would then wake
    // the reactor once per read for nothing. When curl no longer wants to write, the descriptor is
    // registered afresh, for reading only. The waits pending on the old registration end as
    // aborted and, under the old serial, are ignored.
    void forget_writability(SocketWatch& watch) {
        error_code ec;
        int const duplicate = watch.descriptor.release();
        watch.descriptor.assign(duplicate, ec);
        if (ec) {
            ::close(duplicate);
            return; // the watch stays without a descriptor; curl's next action will find the error
        }
        watch.serial = next_serial++;
        watch.reading = false;
        watch.writing = false;
        watch.registered_for_writing = false;
    }

    void arm(SocketWatch& watch) {
        if ((watch.wanted & CURL_POLL_IN) != 0 && !watch.reading) {
            watch.reading = true;
            watch.descriptor.async_wait(
                asio::posix::descriptor_base::wait_read,
                asio::bind_executor(strand, [owner = owner, fd = watch.fd, serial = watch.serial](error_code ec) {
                    with_state(owner, [&](State& state) { state.on_ready(fd, serial, CURL_CSELECT_IN, ec); });
                }));
        }
        if ((watch.wanted & CURL_POLL_OUT) != 0 && !watch.writing) {
            watch.writing = true;
            watch.registered_for_writing = true;
            watch.descriptor.async_wait(
                asio::posix::descriptor_base::wait_write,
                asio::bind_executor(strand, [owner = owner, fd = watch.fd, serial = watch.serial](error_code ec) {
                    with_state(owner, [&](State& state) { state.on_ready(fd, serial, CURL_CSELECT_OUT, ec); });
                }));
        }
    }

    SocketWatch* watch_of(curl_socket_t fd, std::uint64_t serial) {
        auto found = sockets.find(fd);
        if (found == sockets.end() || found->second->serial != serial) return nullptr;
        return found->second.get();
    }

    void on_ready(curl_socket_t fd, std::uint64_t serial, int flag, error_code ec) {
        SocketWatch* watch = watch_of(fd, serial);
        if (watch == nullptr) return; // curl has let go of the socket since
        (flag == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
        if (ec == asio::error::operation_aborted) return;
        int const interest = flag == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
        if ((watch->wanted & interest) == 0) return;
        drive(fd, ec ? CURL_CSELECT_ERR : flag);
        settle(fd, serial);
    }

    // After curl has acted on a socket: wait for what it wants next. curl may stop reading with
    // data still there (it takes at most a hundred buffers an action), and no new edge comes for
    // that data: it is looked for right here, after the wait is queued so that nothing slips in
    // between, a few rounds before other handlers get their turn.
    void settle(curl_socket_t fd, std::uint64_t serial) {
        for (int round = 0;; ++round) {
            SocketWatch* watch = watch_of(fd, serial);
            if (watch == nullptr) return;
            arm(*watch);
            if (round == kInlineRounds) {
                schedule_recheck(*watch);
                return;
            }
            int const flags = ready_now(*watch);
            if (flags == 0) return;
            drive(fd, flags);
        }
    }

    // What of the watched readiness is there right now (level-triggered), as CURL_CSELECT flags.
    static int ready_now(SocketWatch& watch) {
        pollfd probe{};
        probe.fd = watch.descriptor.native_handle();
        probe.events = static_cast<short>(((watch.wanted & CURL_POLL_IN) != 0 ? POLLIN : 0) |
                                          ((watch.wanted & CURL_POLL_OUT) != 0 ? POLLOUT : 0));
        if (probe.events == 0 || ::poll(&probe, 1, 0) <= 0) return 0;
        int flags = 0;
        if ((watch.wanted & CURL_POLL_IN) != 0 && (probe.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            flags |= CURL_CSELECT_IN;
        if ((watch.wanted & CURL_POLL_OUT) != 0 && (probe.revents & (POLLOUT | POLLHUP | POLLERR)) != 0)
            flags |= CURL_CSELECT_OUT;
        return flags;
    }

    void schedule_recheck(SocketWatch& watch) {
        if (watch.recheck_posted) return;
        watch.recheck_posted = true;
        asio::post(strand, [owner = owner, fd = watch.fd, serial = watch.serial] {
            with_state(owner, [&](State& state) { state.recheck(fd, serial); });
        });
    }

    // Acts on readiness that is there right now (level-triggered), whatever edges were missed.
    void recheck(curl_socket_t fd, std::uint64_t serial) {
        SocketWatch* watch = watch_of(fd, serial);
        if (watch == nullptr) return;
        watch->recheck_posted = false;
        int const flags = ready_now(*watch);
        if (flags == 0) return;
        drive(fd, flags);
        settle(fd, serial);
    }

    // --- timer ---------------------------------------------------------------------------------

    void on_timer(long timeout_ms) {
        if (timeout_ms < 0) {
            timer.cancel();
            return;
        }
        // Never call curl from inside its own callback. A zero time-out (curl has work to do now,
        // as on every new request) is a post to the strand: an expired timer would wait for the
        // reactor to notice it, a wake-up slower than the whole request on loopback. Should curl
        // set another time-out before the post runs, the extra call finds nothing due.
        if (timeout_ms == 0) {
            timer.cancel();
            if (adding) {
                due_now = true;
                return;
            }
            asio::post(strand, [owner = owner] {
                with_state(owner, [](State& state) { state.drive(CURL_SOCKET_TIMEOUT, 0); });
            });
            return;
        }
        timer.expires_after(std::chrono::milliseconds(timeout_ms));
        timer.async_wait(asio::bind_executor(strand, [owner = owner](error_code ec) {
            if (ec) return;
            with_state(owner, [](State& state) { state.drive(CURL_SOCKET_TIMEOUT, 0); });
        }));
    }
};

namespace {

// The C callbacks: no exception may unwind through curl.

int socket_callback(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    try {
        return static_cast<CurlMulti::State*>(userp)->on_socket(fd, what);
    } catch (...) {
        return -1;
    }
}

int timer_callback(CURLM*, long timeout_ms, void* userp) {
    try {
        static_cast<CurlMulti::State*>(userp)->on_timer(timeout_ms);
        return 0;
    } catch (...) {
        return -1;
    }
}

int close_socket_callback(void* userp, curl_socket_t fd) {
    try {
        static_cast<CurlMulti::State*>(userp)->on_close(fd);
    } catch (...) {
    }
    return ::close(fd) == 0 ? 0 : 1;
}

int socket_option_callback(void* userp, curl_socket_t fd, curlsocktype) {
    try {
        static_cast<CurlMulti::State*>(userp)->on_open(fd);
    } catch (...) {
    }
    return CURL_SOCKOPT_OK;
}

std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* userp) {
    std::size_t const length = size * count;
    auto& transfer = *static_cast<Transfer*>(userp);
    if (transfer.head_sent) return length; // trailers of a chunked body
    try {
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new head: an interim (1xx) one before it is forgotten.
            transfer.headers.clear();
            transfer.status = 0;
            std::size_t const space = line.find(' ');
            if (space != std::string_view::npos) {
                std::string_view const code = line.substr(space + 1, 3);
                unsigned value = 0;
                for (char const c : code)
                    value = c >= '0' && c <= '9' ? value * 10 + static_cast<unsigned>(c - '0') : 1000;
                if (code.size() == 3 && value < 1000) transfer.status = static_cast<std::uint16_t>(value);
            }
        } else if (line.empty()) {
            if (transfer.status >= 200) CurlMulti::State::send_head(transfer);
        } else if (line.front() == ' ' || line.front() == '\t') {
            // An obsolete folded continuation of the previous field.
            if (!transfer.headers.empty()) {
                transfer.headers.back().value += ' ';
                transfer.headers.back().value += trim_ows(line);
            }
        } else if (std::size_t const colon = line.find(':'); colon != std::string_view::npos) {
            transfer.headers.push_back(
                Header{std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
        }
        return length;
    } catch (...) {
        return 0;
    }
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* userp) {
    std::size_t const length = size * count;
    auto& transfer = *static_cast<Transfer*>(userp);
    try {
        if (!transfer.head_sent) CurlMulti::State::send_head(transfer);
        if (length == 0) return 0;
        // A reader far behind: curl keeps this piece and reads no more until the queue resumes
        // the transfer.
        if (transfer.events->should_pause()) return CURL_WRITEFUNC_PAUSE;
        // A reader that is gone wants nothing more: failing the write ends the transfer.
        if (!transfer.events->push_data(data, length)) return 0;
        return length;
    } catch (...) {
        return 0;
    }
}

// Sets one option; false when curl refuses it.
template <class T>
bool set(CURL* easy, CURLoption option, T value) {
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

} // namespace

void TransferControl::stop(HttpError error) {
    auto multi = multi_.lock();
    if (!multi) return;
    asio::post(multi->state_->strand, [owner = multi_, id = id_, error = std::move(error)]() mutable {
        CurlMulti::State::with_state(owner, [&](CurlMulti::State& state) { state.stop(id, std::move(error)); });
    });
}

CurlMulti::CurlMulti(std::shared_ptr<async::Clock> clock, ClientSettings settings)
    : clock_(std::move(clock)), settings_(std::move(settings)) {}

std::expected<std::shared_ptr<CurlMulti>, HttpError>
CurlMulti::create(async::Executor executor, std::shared_ptr<async::Clock> clock, ClientSettings settings) {
    if (settings.ca_bundle) {
        if (auto refused = check_trust_roots(*settings.ca_bundle)) return std::unexpected(std::move(*refused));
    }
    if (!initialise_curl()) return std::unexpected(HttpError{HttpErrorKind::Build, "libcurl could not be initialised"});
    std::shared_ptr<CurlMulti> multi(new CurlMulti(std::move(clock), std::move(settings)));
    try {
        multi->state_ = std::make_unique<State>(executor);
    } catch (std::exception const& e) {
        return std::unexpected(HttpError{HttpErrorKind::Build, e.what()});
    }
    State& state = *multi->state_;
    state.owner = multi;
    state.multi = curl_multi_init();
    if (state.multi == nullptr)
        return std::unexpected(HttpError{HttpErrorKind::Build, "libcurl could not create a multi handle"});
    curl_multi_setopt(state.multi, CURLMOPT_SOCKETFUNCTION, socket_callback);
    curl_multi_setopt(state.multi, CURLMOPT_SOCKETDATA, &state);
    curl_multi_setopt(state.multi, CURLMOPT_TIMERFUNCTION, timer_callback);
    curl_multi_setopt(state.multi, CURLMOPT_TIMERDATA, &state);
    return multi;
}

CurlMulti::~CurlMulti() {
    if (!state_) return;
    State& state = *state_;
    if (state.multi != nullptr) {
        // Removing handles and cleaning up the multi close sockets, and curl reports that
        // through the callbacks: the maps must still be there.
        while (!state.transfers.empty()) state.remove(state.transfers.begin()->first);
        curl_multi_cleanup(state.multi);
        state.multi = nullptr;
    }
    state.sockets.clear();
    state.timer.cancel();
}

std::shared_ptr<CurlMulti::UrlFacts const> CurlMulti::facts_of(std::string const& url) {
    {
        std::lock_guard const held(url_lock_);
        if (last_url_ && last_url_->url == url) return last_url_;
    }
    auto facts = std::make_shared<UrlFacts const>(UrlFacts{url, redact_url(url), parse_url(url)});
    std::lock_guard const held(url_lock_);
    last_url_ = facts;
    return facts;
}

std::string CurlMulti::where_of(std::string const& url) {
    return facts_of(url)->where;
}

std::expected<std::shared_ptr<TransferControl>, HttpError> CurlMulti::start(Request request,
                                                                            std::shared_ptr<TransferQueue> events) {
    auto transfer = std::make_unique<Transfer>(std::move(events));
    Transfer& t = *transfer;
    t.id = next_id_.fetch_add(1);
    t.url = std::move(request.url);
    std::shared_ptr<UrlFacts const> const facts = facts_of(t.url);
    t.where = facts->where;
    auto invalid = [&](std::string reason) {
        return std::unexpected(HttpError{HttpErrorKind::InvalidRequest,
                                         scrub("invalid request to " + t.where + ": " + reason, t.secrets)});
    };

    std::optional<UrlParts> const& parts = facts->parts;
    if (!parts) return invalid("not an absolute URL");
    std::optional<std::string> const& proxy = parts->scheme == "https"  ? settings_.https_proxy
                                              : parts->scheme == "http" ? settings_.http_proxy
                                                                        : std::nullopt;
    t.secrets = secrets_of(request.headers, proxy);
    if (parts->scheme != "http" && parts->scheme != "https")
        return invalid("the scheme " + parts->scheme + " is not supported");
    if (!is_token(request.method)) return invalid("the method is not a valid token");
    for (auto const& header : request.headers) {
        // Names are safe to name; values never are.
        if (!is_token(header.name)) return invalid("a header name is not a valid token");
        if (!is_safe_value(header.value))
            return invalid("the value of the header " + header.name + " holds a line break or NUL");
    }

    t.easy = curl_easy_init();
    if (t.easy == nullptr)
        return std::unexpected(HttpError{HttpErrorKind::Other, "libcurl could not create a transfer"});
    CURL* easy = t.easy;
    void* const self = &t;
    char const* const agent = settings_.user_agent ? settings_.user_agent->c_str() : kDefaultUserAgent;
    bool ok =
        set(easy, CURLOPT_URL, t.url.c_str()) && set(easy, CURLOPT_PRIVATE, self) &&
        set(easy, CURLOPT_ERRORBUFFER, t.error_buffer) && set(easy, CURLOPT_NOSIGNAL, 1L) &&
        set(easy, CURLOPT_PROTOCOLS_STR, "http,https") && set(easy, CURLOPT_FOLLOWLOCATION, 0L) &&
        set(easy, CURLOPT_TCP_NODELAY, 1L) && set(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBufferSize)) &&
        set(easy, CURLOPT_CLOSESOCKETFUNCTION, close_socket_callback) &&
        set(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(state_.get())) &&
        set(easy, CURLOPT_SOCKOPTFUNCTION, socket_option_callback) &&
        set(easy, CURLOPT_SOCKOPTDATA, static_cast<void*>(state_.get())) &&
        set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count())) &&
        set(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(kPoolIdleTimeout.count())) &&
        set(easy, CURLOPT_USERAGENT, agent) && set(easy, CURLOPT_HEADERFUNCTION, header_callback) &&
        set(easy, CURLOPT_HEADERDATA, self) && set(easy, CURLOPT_WRITEFUNCTION, write_callback) &&
        set(easy, CURLOPT_WRITEDATA, self) && set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
        // An empty proxy turns off curl's own reading of the proxy variables.
        set(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "") && set(easy, CURLOPT_NOPROXY, settings_.no_proxy.c_str());
    if (ok && settings_.ca_bundle) {
        std::string const roots = settings_.ca_bundle->string();
        ok = set(easy, CURLOPT_CAINFO, roots.c_str()) && set(easy, CURLOPT_PROXY_CAINFO, roots.c_str());
    }
    if (ok && settings_.insecure) {
        ok = set(easy, CURLOPT_SSL_VERIFYPEER, 0L) && set(easy, CURLOPT_SSL_VERIFYHOST, 0L) &&
             set(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 0L) && set(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
    }
    if (ok && settings_.tls_max_1_2) {
        long const cap = long{CURL_SSLVERSION_DEFAULT} | long{CURL_SSLVERSION_MAX_TLSv1_2};
        ok = set(easy, CURLOPT_SSLVERSION, cap) && set(easy, CURLOPT_PROXY_SSLVERSION, cap);
    }

    t.body = request.shared_body ? std::move(request.shared_body)
                                 : std::make_shared<std::string const>(std::move(request.body));
    std::string const& body = *t.body;
    std::string const& method = request.method;
    if (ok) {
        auto with_body = [&] {
            return set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) &&
                   set(easy, CURLOPT_POSTFIELDS, body.data());
        };
        if (method == "GET" && body.empty())
            ok = set(easy, CURLOPT_HTTPGET, 1L);
        else if (method == "HEAD")
            ok = set(easy, CURLOPT_NOBODY, 1L);
        else if (method == "POST")
            ok = set(easy, CURLOPT_POST, 1L) && with_body();
        else if (!body.empty() || method == "PUT" || method == "PATCH")
            ok = with_body() && set(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        else
            ok = set(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool has_expect = false;
    for (auto const& header : request.headers) {
        has_expect = has_expect || header_name_equals(header.name, "Expect");
        // "Name;" is curl's spelling of a field with an empty value.
        std::string const line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        curl_slist* grown = curl_slist_append(t.header_list, line.c_str());
        if (grown == nullptr)
            return std::unexpected(HttpError{HttpErrorKind::Other, "out of memory building request headers"});
        t.header_list = grown;
    }
    // Without this curl waits for "100 Continue" before sending a large body: a round trip lost.
    if (!has_expect) {
        curl_slist* grown = curl_slist_append(t.header_list, "Expect:");
        if (grown == nullptr)
            return std::unexpected(HttpError{HttpErrorKind::Other, "out of memory building request headers"});
        t.header_list = grown;
    }
    ok = ok && set(easy, CURLOPT_HTTPHEADER, t.header_list);
    for (std::string const& entry : settings_.resolve) {
        curl_slist* grown = curl_slist_append(t.resolve_list, entry.c_str());
        if (grown == nullptr)
            return std::unexpected(HttpError{HttpErrorKind::Other, "out of memory building pinned addresses"});
        t.resolve_list = grown;
    }
    if (t.resolve_list != nullptr) ok = ok && set(easy, CURLOPT_RESOLVE, t.resolve_list);
    if (!ok) return invalid("libcurl refused an option");

    auto control = std::make_shared<TransferControl>(weak_from_this(), t.id);
    t.events->set_resume([owner = weak_from_this(), id = t.id] {
        auto multi = owner.lock();
        if (!multi) return;
        asio::post(multi->state_->strand,
                   [owner, id] { State::with_state(owner, [&](State& state) { state.resume(id); }); });
    });
    // Deferred: the caller's next step is to wait for the response, so the add runs on this very
    // thread once it does, rather than waking another one for it.
    asio::defer(state_->strand, [owner = weak_from_this(), transfer = std::move(transfer)]() mutable {
        State::with_state(owner, [&](State& state) { state.add(std::move(transfer)); });
    });
    return control;
}

} // namespace korvane::http::detail
