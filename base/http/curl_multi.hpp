// The libcurl multi handle of one Client, driven on the runtime through curl's multi-socket
// interface. Internal to base/http: nothing outside this folder includes it.
//
// Every curl call on the multi handle and its easy handles happens on one strand. curl tells us
// which sockets to watch (socket callback) and when to call it back (timer callback); Asio waits
// on the sockets and the timer and calls curl_multi_socket_action on the strand. Each transfer
// reports to its reader through a TransferQueue, so a slow reader never stalls the strand.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/clock.hpp"
#include "base/async/task.hpp"
#include "base/http/client.hpp"
#include "base/http/error.hpp"
#include "base/http/settings.hpp"
#include "base/http/url.hpp"

namespace korvane::http::detail {

class CurlMulti;
class TransferQueue;

// curl's receive buffer per transfer: the most one socket read takes. Four times curl's 16 KiB
// default, so that a fast stream costs a quarter of the reads.
inline constexpr std::size_t kReceiveBufferSize = 64 * 1024;
// The most curl hands the write callback at once (CURL_MAX_WRITE_SIZE), whatever the buffer.
inline constexpr std::size_t kLargestWrite = 16 * 1024;

// Stops one transfer from any thread. Idempotent; does nothing once the transfer has ended.
class TransferControl {
public:
    TransferControl(std::weak_ptr<CurlMulti> multi, std::uint64_t id) : multi_(std::move(multi)), id_(id) {}

    // Ends the transfer with `error` (its reader receives it) and closes its connection.
    void stop(HttpError error);

private:
    std::weak_ptr<CurlMulti> multi_;
    std::uint64_t id_;
};

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
public:
    // A multi handle whose callbacks run on a new strand of executor.
    [[nodiscard]] static std::expected<std::shared_ptr<CurlMulti>, HttpError>
    create(async::Executor executor, std::shared_ptr<async::Clock> clock, ClientSettings settings);
    ~CurlMulti();
    CurlMulti(CurlMulti const&) = delete;
    CurlMulti& operator=(CurlMulti const&) = delete;

    // Prepares request (on the calling thread) and hands it to the strand; events go to `events`.
    [[nodiscard]] std::expected<std::shared_ptr<TransferControl>, HttpError>
    start(Request request, std::shared_ptr<TransferQueue> events);

    // The URL as errors name it (no credentials, query or fragment), from the memo of the last
    // URL started.
    [[nodiscard]] std::string where_of(std::string const& url);

    [[nodiscard]] ClientSettings const& settings() const { return settings_; }
    [[nodiscard]] async::Clock& clock() const { return *clock_; }

    struct State;

private:
    friend class TransferControl;
    CurlMulti(std::shared_ptr<async::Clock> clock, ClientSettings settings);

    std::shared_ptr<async::Clock> clock_;
    ClientSettings settings_;
    std::atomic<std::uint64_t> next_id_{1};
    // What a request's URL tells, kept for the last URL: a session asks its provider's one URL
    // round after round, and each telling is a full parse by curl.
    struct UrlFacts {
        std::string url;
        std::string where;
        std::optional<UrlParts> parts;
    };
    [[nodiscard]] std::shared_ptr<UrlFacts const> facts_of(std::string const& url);
    std::mutex url_lock_; // "URL memo lock": guards last_url_ only
    std::shared_ptr<UrlFacts const> last_url_;
    // Everything touching curl or Asio lives here, out of this header.
    std::unique_ptr<State> state_;
};

} // namespace korvane::http::detail
