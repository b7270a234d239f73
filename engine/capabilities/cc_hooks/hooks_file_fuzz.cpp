// libFuzzer target for the hooks file and decision readers. Hooks files come from projects the
// user opens and decisions from the output of arbitrary commands, so any bytes must be read
// without a crash, and every failure must point inside the text.
#include "engine/capabilities/cc_hooks/hooks_file.hpp"
#include "testing/fuzz_position.hpp"

#include "base/json/reader.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const in(reinterpret_cast<char const*>(data), size);

    auto const file = nimbrell::cc_hooks::HooksFile::from_json_text(in);
    if (file) {
        for (auto const& [name, entry] : file->hooks) (void)nimbrell::cc_hooks::parse_hook_event(entry.event);
    } else {
        korvane::testing::check_position(file.error(), in);
    }

    // The runner parses the last line first and reads the decision from the value.
    if (auto const value = korvane::json::parse(in)) {
        auto const decision = nimbrell::cc_hooks::Decision::from_json_value(*value);
        if (!decision && decision.error().has_position()) std::abort();
    }
    return 0;
}
