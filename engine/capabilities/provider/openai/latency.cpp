/*
 * Records where the time of one provider request goes, as diagnostic records. Ids come from a
 * process-wide counter, and count_chars counts UTF-8 scalar values a 64-bit word at a time.
 * RequestLatency takes its start time from the given clock at construction and opens a span when
 * the sink wants Info records. mark and log_first_body_chunk write records for single phases, and
 * mark_stream_event turns events into first-text and first-reasoning marks, character totals and
 * an outcome. The destructor writes the closing record with those totals. Without a sink, or when
 * the sink does not want the level, nothing is written.
 */
#include "engine/capabilities/provider/openai/latency.hpp"

#include "engine/capabilities/provider/diagnostics.hpp"

#include <atomic>
#include <bit>
#include <cstring>

#include <unistd.h>

namespace nimbrell::latency {

namespace {

// fetch_add returns the value before the increment, so the first id is 1; the atomic gives
// concurrent requests distinct ids.
std::atomic<std::uint64_t> request_sequence{1};

} // namespace

std::uint64_t next_request_id() {
    return request_sequence.fetch_add(1);
}

std::uint64_t count_chars(std::string_view text) {
    // Every byte but the continuation bytes (10xxxxxx) starts a scalar value. Every text event
    // passes through here, most of them a few bytes long: the bytes are counted a word at a time,
    // the last ones and short texts too, so that the count takes no loop over single bytes (whose
    // branches a stream of pieces of every length keeps mispredicting).
    auto const continuations = [](std::uint64_t word) {
        // Shifting left by one puts each byte's bit 6 under its bit 7, and the mask drops bits
        // that crossed into the next byte. A byte counts only when bit 7 is set and bit 6 is
        // clear: in "é" (C3 A9) only A9 counts, so 2 bytes give 1 character.
        return static_cast<std::uint64_t>(std::popcount(word & ~(word << 1) & 0x8080808080808080ull));
    };
    char const* p = text.data();
    std::size_t const size = text.size();
    std::uint64_t word = 0;
    if (size >= 8) {
        char const* const end = p + size;
        std::uint64_t continuation = 0;
        for (; end - p >= 8; p += 8) {
            std::memcpy(&word, p, sizeof word);
            continuation += continuations(word);
        }
        if (p != end) {
            // The word that ends the text, without the bytes counted already.
            std::memcpy(&word, end - 8, sizeof word);
            // The last 8 bytes are reloaded, overlapping 8 − (end − p) bytes already counted, and
            // those bytes are shifted out. For size 11 the loop counts bytes 0–7, and the reload
            // of bytes 3–10 drops 5 bytes (40 bits), leaving bytes 8–10; the zero bytes shifted in
            // never count.
            auto const counted = static_cast<unsigned>(8 - (end - p)) * 8;
            word = std::endian::native == std::endian::little ? word >> counted : word << counted;
            continuation += continuations(word);
        }
        return size - continuation;
    }
    // Fewer than eight bytes: gathered into one word (zero bytes are no continuation bytes).
    unsigned shift = 0;
    if ((size & 4) != 0) {
        std::uint32_t part;
        std::memcpy(&part, p, sizeof part);
        word = part;
        p += 4;
        shift = 32;
    }
    if ((size & 2) != 0) {
        std::uint16_t part;
        std::memcpy(&part, p, sizeof part);
        word |= std::uint64_t{part} << shift;
        p += 2;
        shift += 16;
    }
    if ((size & 1) != 0) word |= std::uint64_t{static_cast<unsigned char>(*p)} << shift;
    return size - continuations(word);
}

RequestLatency::RequestLatency(std::shared_ptr<diag::DiagnosticSink> sink, std::shared_ptr<korvane::async::Clock> clock,
                               std::uint64_t request_id)
    : sink_(std::move(sink)), clock_(std::move(clock)), start_(clock_->now()), request_id_(request_id) {
    if (sink_ && sink_->wants(diag::Level::Info)) {
        span_ = std::make_shared<diag::Span const>(diag::Span{
            "provider_request", {{"request_id", request_id_}, {"process_id", static_cast<std::uint64_t>(getpid())}}});
    }
}

// Runs on every destruction; if no terminal event came, the outcome stays
// "dropped_before_terminal".
RequestLatency::~RequestLatency() {
    if (!sink_ || !sink_->wants(diag::Level::Info)) return;
    diag::write(sink_.get(), diag::Level::Info, "provider request timing",
                {{"request_id", request_id_},
                 {"phase", std::string("request_end")},
                 {"elapsed_ms", elapsed_ms()},
                 {"outcome", outcome_},
                 {"reasoning_chars", reasoning_chars_},
                 {"text_chars", text_chars_}},
                span_);
}

std::uint64_t RequestLatency::elapsed_ms() const {
    auto const elapsed = clock_->now() - start_;
    // A clock reading earlier than the start gives 0 rather than a wrapped huge unsigned value.
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void RequestLatency::mark(std::string_view phase) {
    if (!sink_) return;
    // Only these three phases are Info records; every other phase, such as "done" or
    // "stream_error", is Debug. The level is checked before any record is built.
    bool const informative = phase == "first_text" || phase == "first_reasoning" || phase == "response_headers";
    diag::Level const level = informative ? diag::Level::Info : diag::Level::Debug;
    if (!sink_->wants(level)) return;
    diag::write(sink_.get(), level, "provider request timing",
                {{"request_id", request_id_}, {"phase", std::string(phase)}, {"elapsed_ms", elapsed_ms()}}, span_);
}

void RequestLatency::mark_stream_event(ProviderEvent const& event) {
    if (auto const* text = event.get_if<ProviderEvent::TextDelta>()) {
        // Empty deltas neither mark nor count, so "first_text" marks the first non-empty text.
        if (text->text.empty()) return;
        if (!first_text_marked_) {
            first_text_marked_ = true;
            mark("first_text");
        }
        text_chars_ += count_chars(text->text);
    } else if (auto const* reasoning = event.get_if<ProviderEvent::ReasoningDelta>()) {
        if (reasoning->text.empty()) return;
        if (!first_reasoning_marked_) {
            first_reasoning_marked_ = true;
            mark("first_reasoning");
        }
        reasoning_chars_ += count_chars(reasoning->text);
    } else if (event.is<ProviderEvent::Error>()) {
        // Each terminal event overwrites the outcome, so the last one seen before destruction is
        // reported.
        outcome_ = "stream_error";
        mark("stream_error");
    } else if (event.is<ProviderEvent::Finish>()) {
        outcome_ = "done";
        mark("done");
    }
}

void RequestLatency::log_first_body_chunk(std::uint32_t stream_attempt) {
    // Written only when the sink wants Debug records.
    if (!sink_ || !sink_->wants(diag::Level::Debug)) return;
    diag::write(sink_.get(), diag::Level::Debug, "provider request timing",
                {{"request_id", request_id_},
                 {"phase", std::string("first_body_chunk")},
                 {"stream_attempt", static_cast<std::uint64_t>(stream_attempt)},
                 {"elapsed_ms", elapsed_ms()}},
                span_);
}

} // namespace nimbrell::latency
