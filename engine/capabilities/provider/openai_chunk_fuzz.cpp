// libFuzzer target for the stream chunk reader. Chunks come from remote servers, any of which may
// send malformed or hostile data, so any bytes must be read without a crash, every failure must
// point inside the text, and the usage arithmetic must stay within its counts. The fast readers
// must give exactly what the record reader gives: for the whole input, and for its lines read in
// order by one stream reader (which takes shortcuts from one chunk to the next).
#include "engine/capabilities/provider/openai_chunk.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check_position(korvane::json::ReadError const& error, std::string_view text)
{
    if (error.line == 0 || error.message.empty())
        std::abort();
    std::size_t start = 0;
    for (std::size_t line = 1; line < error.line; ++line) {
        std::size_t const feed = text.find('\n', start);
        if (feed == std::string_view::npos)
            std::abort();
        start = feed + 1;
    }
    std::size_t const end = std::min(text.find('\n', start), text.size());
    if (error.column > end - start)
        std::abort();
}

template <class Read>
void check_agreement(std::string_view text, Read const& read)
{
    auto const reference = nimbrell::openai_compat::detail::read_chunk_records(text);
    auto const got = read(text);
    if (got.has_value() != reference.has_value())
        std::abort();
    if (got ? !(*got == *reference) : got.error().text() != reference.error().text())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    namespace oc = nimbrell::openai_compat;
    std::string_view const in(reinterpret_cast<char const*>(data), size);
    check_agreement(in, [](std::string_view text) { return oc::parse_chunk(text); });
    oc::ChunkReader reader;
    for (std::string_view rest = in; !rest.empty();) {
        std::size_t const feed = std::min(rest.find('\n'), rest.size());
        check_agreement(rest.substr(0, feed),
                        [&](std::string_view text) -> std::expected<oc::ChunkResponse, korvane::json::ReadError> {
                            auto read = reader.read(text);
                            if (!read)
                                return std::unexpected(read.error());
                            return **read;
                        });
        rest.remove_prefix(std::min(feed + 1, rest.size()));
    }
    auto const chunk = oc::parse_chunk(in);
    if (!chunk) {
        check_position(chunk.error(), in);
        return 0;
    }
    if (chunk->usage) {
        auto const& u = *chunk->usage;
        auto const counts = u.effective_counts();
        if (u.prompt_tokens && counts.prompt != *u.prompt_tokens)
            std::abort();
        if (!u.prompt_tokens && u.prompt_cache_hit_tokens && counts.prompt < *u.prompt_cache_hit_tokens)
            std::abort(); // the sum saturates, it never wraps
    }
    return 0;
}
