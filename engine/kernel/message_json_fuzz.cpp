// libFuzzer target for the reading of stored conversations. Conversation files come back from disk
// after crashes, hand edits and older versions, so any bytes must read without a crash, every
// failure must point inside the text, and whatever reads must write out as text that reads back
// to the same messages (compared through their written text, so that a not-a-number utilization
// compares equal to itself).
#include "engine/kernel/message_json.hpp"

#include "base/json/reader.hpp"
#include "testing/fuzz_position.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = korvane::json;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const in(reinterpret_cast<char const*>(data), size);

    auto const messages = json::read_text<std::vector<nimbrell::Message>>(in);
    if (!messages) {
        korvane::testing::check_position(messages.error(), in);
    } else {
        std::string const written = nimbrell::to_json_text(*messages);
        auto const again = json::read_text<std::vector<nimbrell::Message>>(written);
        if (!again || nimbrell::to_json_text(*again) != written) std::abort();
        // A text that reads and parses reads the same from its parsed value.
        if (auto const value = json::parse(in)) {
            auto const from_value = json::read_value<std::vector<nimbrell::Message>>(*value);
            if (!from_value || nimbrell::to_json_text(*from_value) != written) std::abort();
        }
    }

    auto const one = json::read_text<nimbrell::Message>(in);
    if (!one)
        korvane::testing::check_position(one.error(), in);
    else if (auto const again = json::read_text<nimbrell::Message>(nimbrell::to_json_text(*one)); !again)
        std::abort();
    return 0;
}
