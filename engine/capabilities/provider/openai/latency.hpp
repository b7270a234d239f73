// Where the time of one chat request goes: when it started, when the response headers, the first
// body bytes, the first reasoning and the first answer text arrived, and how it ended. Each point
// is a "provider request timing" diagnostic record; the closing record ("request_end", with the
// outcome and the characters of text and reasoning that passed) is written when the request's
// stream (or its failed call) goes away. Nothing reads these values back: they exist for
// diagnosis, and without a sink they cost a null check per event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/clock.hpp"
#include "engine/capabilities/provider/diagnostics.hpp"
#include "engine/kernel/provider.hpp"

namespace nimbrell::latency {

// The next request id of the process: 1 for the first request, then 2, ...
[[nodiscard]] std::uint64_t next_request_id();

// The number of Unicode scalar values of UTF-8 text: its bytes that are not continuation bytes.
[[nodiscard]] std::uint64_t count_chars(std::string_view text);

// The timing record of one request. Writes "request_end" when destroyed.
class RequestLatency {
public:
    // Starts the record now on `clock`; opens the "provider_request" span when the sink wants
    // information records.
    RequestLatency(std::shared_ptr<diag::DiagnosticSink> sink, std::shared_ptr<korvane::async::Clock> clock,
                   std::uint64_t request_id);
    ~RequestLatency();
    RequestLatency(RequestLatency const&) = delete;
    RequestLatency& operator=(RequestLatency const&) = delete;

    // Writes one "provider request timing" record for `phase`.
    void mark(std::string_view phase);
    // Applies one event that passes to the consumer: first text and reasoning marks, character
    // counts, and the terminal marks of errors and finishes.
    void mark_stream_event(ProviderEvent const& event);
    // Sets the outcome the closing record reports.
    void set_outcome(std::string_view outcome) { outcome_ = outcome; }
    // Writes the "first_body_chunk" record of stream attempt `stream_attempt`.
    void log_first_body_chunk(std::uint32_t stream_attempt);

    [[nodiscard]] std::uint64_t request_id() const { return request_id_; }
    [[nodiscard]] std::string_view outcome() const { return outcome_; }
    [[nodiscard]] std::uint64_t text_chars() const { return text_chars_; }
    [[nodiscard]] std::uint64_t reasoning_chars() const { return reasoning_chars_; }

private:
    [[nodiscard]] std::uint64_t elapsed_ms() const;

    std::shared_ptr<diag::DiagnosticSink> sink_;
    std::shared_ptr<korvane::async::Clock> clock_;
    std::shared_ptr<diag::Span const> span_;
    korvane::async::Clock::time_point start_;
    std::string outcome_ = "dropped_before_terminal";
    std::uint64_t request_id_ = 0;
    std::uint64_t reasoning_chars_ = 0;
    std::uint64_t text_chars_ = 0;
    bool first_reasoning_marked_ = false;
    bool first_text_marked_ = false;
};

} // namespace nimbrell::latency
