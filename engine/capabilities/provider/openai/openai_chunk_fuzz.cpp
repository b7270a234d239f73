// libFuzzer target for the stream chunk reader. Chunks come from remote servers, any of which may
// send malformed or hostile data, so any bytes must be read without a crash, every failure must
// point inside the text, and the usage arithmetic must stay within its counts. The fast readers
// must give exactly what the record reader gives: for the whole input, and for its lines read in
// order by one stream reader (which takes shortcuts from one chunk to the next), and for every
// repeat that reader reads in place, tried at the start of each line with the rest of the input
// after it. The stream's assembly, which reads repeated lines where they lie in a piece of the
// body, must give the events it gives when every line is cut by the end of a piece (fed a byte at
// a time): for the input as a body, and for its lines each sent as an event's data.
#include "engine/capabilities/provider/openai/openai_chunk.hpp"
#include "testing/fuzz_position.hpp"

#include "base/text/utf8.hpp"
#include "engine/capabilities/provider/openai/openai_stream.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

template <class Read>
void check_agreement(std::string_view text, Read const& read) {
    auto const reference = nimbrell::openai_compat::detail::read_chunk_records(text);
    auto const got = read(text);
    if (got.has_value() != reference.has_value()) std::abort();
    if (got ? !(*got == *reference) : got.error().text() != reference.error().text()) std::abort();
}

// The record a repeat stands for: the last record with the repeat's text in its varying field.
nimbrell::openai_compat::ChunkResponse with_text(nimbrell::openai_compat::RepeatedChunk const& repeated) {
    namespace oc = nimbrell::openai_compat;
    oc::ChunkResponse out = *repeated.record;
    if (out.choices.empty()) std::abort();
    oc::Delta& delta = out.choices.front().delta;
    std::string text(repeated.text);
    switch (repeated.field) {
        case oc::VaryingField::Content:
            delta.content = std::move(text);
            break;
        case oc::VaryingField::ReasoningContent:
            delta.reasoning_content = std::move(text);
            break;
        case oc::VaryingField::Reasoning:
            delta.reasoning = std::move(text);
            break;
        case oc::VaryingField::Arguments:
            if (!delta.tool_calls || delta.tool_calls->empty() || !delta.tool_calls->front().function) std::abort();
            delta.tool_calls->front().function->arguments = std::move(text);
            break;
        case oc::VaryingField::None:
            std::abort();
    }
    return out;
}

// A repeat read in place at the start of `rest` is what the record reader makes of its bytes.
void check_repeat(nimbrell::openai_compat::ChunkReader& reader, std::string_view rest) {
    nimbrell::openai_compat::RepeatedChunk repeated;
    if (!reader.read_repeated(rest, repeated)) return;
    if (repeated.length > rest.size()) std::abort();
    std::string_view const taken = rest.substr(0, repeated.length);
    if (!korvane::text::is_valid_utf8(taken)) std::abort();
    auto const reference = nimbrell::openai_compat::detail::read_chunk_records(taken);
    if (!reference || !(with_text(repeated) == *reference)) std::abort();
}

// The events of `body` fed in pieces of `piece` bytes (the whole body when 0).
std::vector<nimbrell::ProviderEvent> assemble(std::string_view body, std::size_t piece) {
    nimbrell::openai_compat::OpenAiStreamState state("https://api.example.com/v1/chat/completions", "text/event-stream",
                                                     nullptr);
    std::vector<nimbrell::ProviderEvent> events;
    if (piece == 0) piece = std::max<std::size_t>(body.size(), 1);
    for (std::size_t at = 0; at < body.size(); at += piece) state.feed(body.substr(at, piece), events);
    state.end_of_body(events);
    return events;
}

void check_assembly(std::string_view body) {
    auto const alone = assemble(body, 1);
    if (assemble(body, 0) != alone) std::abort();
    // Pieces of an odd size cut lines at varied places.
    if (assemble(body, 1 + body.size() / 3) != alone || assemble(body, 7) != alone) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    namespace oc = nimbrell::openai_compat;
    std::string_view const in(reinterpret_cast<char const*>(data), size);
    check_agreement(in, [](std::string_view text) { return oc::parse_chunk(text); });
    oc::ChunkReader reader;
    for (std::string_view rest = in; !rest.empty();) {
        std::size_t const feed = std::min(rest.find('\n'), rest.size());
        check_repeat(reader, rest);
        check_agreement(rest.substr(0, feed),
                        [&](std::string_view text) -> std::expected<oc::ChunkResponse, korvane::json::ReadError> {
                            auto read = reader.read(text);
                            if (!read) return std::unexpected(read.error());
                            return **read;
                        });
        rest.remove_prefix(std::min(feed + 1, rest.size()));
    }
    check_assembly(in);
    std::string events;
    for (std::string_view rest = in; !rest.empty();) {
        std::size_t const feed = std::min(rest.find('\n'), rest.size());
        events.append("data: ").append(rest.substr(0, feed)).append("\n\n");
        rest.remove_prefix(std::min(feed + 1, rest.size()));
    }
    check_assembly(events);
    auto const chunk = oc::parse_chunk(in);
    if (!chunk) {
        korvane::testing::check_position(chunk.error(), in);
        return 0;
    }
    if (chunk->usage) {
        auto const& u = *chunk->usage;
        auto const counts = u.effective_counts();
        if (u.prompt_tokens && counts.prompt != *u.prompt_tokens) std::abort();
        if (!u.prompt_tokens && u.prompt_cache_hit_tokens && counts.prompt < *u.prompt_cache_hit_tokens)
            std::abort(); // the sum saturates, it never wraps
    }
    return 0;
}
