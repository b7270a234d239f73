/*
 * Tests RequestLatency against a manual clock and a sink that keeps every record it accepts, then
 * checks which phases reached the sink, in order, and the fields of the final record written when
 * the object goes out of scope. Giving the sink an Info threshold checks level filtering. The
 * request-id counter and count_chars are tested on their own, the latter on byte strings with
 * multi-byte characters at every offset.
 */
#include "engine/capabilities/provider/openai/latency.hpp"

#include "engine/capabilities/provider/diagnostics.hpp"

#include <mutex>

#include <unistd.h>

#include <gtest/gtest.h>

namespace nimbrell::latency {
namespace {

using namespace std::chrono_literals;
using E = ProviderEvent;

class RecordingSink final : public diag::DiagnosticSink {
public:
    explicit RecordingSink(diag::Level lowest = diag::Level::Debug) : lowest_(lowest) {}
    // Records below lowest_ are refused here; the Info test relies on this to drop every phase but
    // the three it expects.
    bool wants(diag::Level level) const override { return level >= lowest_; }
    void write(diag::Record record) override {
        std::lock_guard guard(lock_);
        records_.push_back(std::move(record));
    }
    // Assumes every record carries a "phase" field, since find_field's result is dereferenced
    // unchecked.
    std::vector<std::string> phases() const {
        std::lock_guard guard(lock_);
        std::vector<std::string> out;
        for (auto const& r : records_) out.push_back(diag::to_text(*diag::find_field(r, "phase")));
        return out;
    }
    diag::Record last() const {
        std::lock_guard guard(lock_);
        return records_.back();
    }

private:
    diag::Level lowest_;
    mutable std::mutex lock_;
    std::vector<diag::Record> records_;
};

TEST(RequestLatency, MarksFirstsCountsCharactersAndEndsOnDrop) {
    auto sink = std::make_shared<RecordingSink>();
    auto clock = std::make_shared<korvane::async::ManualClock>();
    {
        RequestLatency latency(sink, clock, 7);
        latency.mark("request_start");
        clock->advance(1500ms);
        // Empty deltas mark no first phase: the empty TextDelta comes before the reasoning one,
        // yet first_reasoning is recorded before first_text. Usage adds no phase.
        for (ProviderEvent const& e :
             std::vector<ProviderEvent>{E::TextDelta{""}, E::ReasoningDelta{"why"}, E::TextDelta{"héllo"},
                                        E::ReasoningDelta{""}, E::TextDelta{"!"}, E::Usage{{1, 2, 3}}})
            latency.mark_stream_event(e);
        // Characters, not bytes: "héllo" gives 5 and "!" gives 1, so 6, though é takes two bytes
        // in UTF-8.
        EXPECT_EQ(latency.text_chars(), 6u);
        EXPECT_EQ(latency.reasoning_chars(), 3u);
        latency.mark_stream_event(E::Error{});
        EXPECT_EQ(latency.outcome(), "stream_error");
    }
    // request_end is written when latency leaves the block above, after stream_error.
    std::vector<std::string> const phases{"request_start", "first_reasoning", "first_text", "stream_error",
                                          "request_end"};
    EXPECT_EQ(sink->phases(), phases);
    diag::Record const end = sink->last();
    // Only the 1500ms advance lies between request_start and the end record.
    EXPECT_EQ(diag::to_text(*diag::find_field(end, "elapsed_ms")), "1500");
    EXPECT_EQ(diag::to_text(*diag::find_field(end, "outcome")), "stream_error");
    EXPECT_EQ(diag::to_text(*diag::find_field(end, "request_id")), "7");
    ASSERT_TRUE(end.span);
    EXPECT_EQ(diag::to_text(*diag::find_field(end, "process_id")), std::to_string(getpid()));
}

TEST(RequestLatency, InformationOnlySinkSeesOnlyInformationRecords) {
    auto sink = std::make_shared<RecordingSink>(diag::Level::Info);
    auto clock = std::make_shared<korvane::async::ManualClock>();
    {
        RequestLatency latency(sink, clock, 1);
        latency.mark("request_start");
        latency.mark("response_headers");
        latency.log_first_body_chunk(1);
        latency.mark_stream_event(E::TextDelta{"x"});
        latency.mark_stream_event(E::Finish{false});
    }
    // request_start and whatever log_first_body_chunk writes fall below Info; Finish{false} adds
    // no phase of its own.
    std::vector<std::string> const phases{"response_headers", "first_text", "request_end"};
    EXPECT_EQ(sink->phases(), phases);
}

TEST(RequestIds, CountUp) {
    std::uint64_t const first = next_request_id();
    EXPECT_GE(first, 1u);
    EXPECT_EQ(next_request_id(), first + 1);
}

TEST(CountChars, CountsScalarValuesNotBytes) {
    struct Case {
        std::string_view text;
        std::uint64_t chars;
    } const cases[] = {
        {"", 0},
        {"a\xC3\xA9\xE4\xB8\xAD", 3},
        {"plain ascii, longer than a word", 31},
        // Multi-byte characters across the eight-byte steps, and a four-byte one.
        {"\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6\xF0\x9F\x98\x80!", 6},
        // Stray bytes count as they are: a lone continuation byte starts nothing, a lead byte does.
        {"\x80\x80\x80\x80\x80\x80\x80\x80\x80", 0},
        {"\xFF\xC3\xC3\xC3\xC3\xC3\xC3\xC3\xC3", 9},
    };
    // Lead and ASCII bytes count one each and continuation bytes none, so nine bytes with no
    // continuation byte among them give 9.
    for (auto const& c : cases) EXPECT_EQ(count_chars(c.text), c.chars) << c.text;
}

TEST(CountChars, EveryLengthWithAMultiByteCharacterAnywhere) {
    // Short texts and the bytes after the last whole word are counted apart from the words: every
    // length up to three words, with a character of two, three or four bytes at every place.
    for (std::string_view const wide : {"\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"}) {
        for (std::size_t length = 0; length <= 24; ++length) {
            EXPECT_EQ(count_chars(std::string(length, 'a')), length);
            EXPECT_EQ(count_chars(std::string(length, '\x80')), 0u) << length;
            for (std::size_t at = 0; at + wide.size() <= length; ++at) {
                std::string text(length, 'a');
                text.replace(at, wide.size(), wide);
                // A wide character turns its bytes into one character: length 10 with a three-byte
                // one at 4 gives 10 - 3 + 1 = 8.
                EXPECT_EQ(count_chars(text), length - wide.size() + 1) << length << " at " << at;
            }
        }
    }
}

} // namespace
} // namespace nimbrell::latency
