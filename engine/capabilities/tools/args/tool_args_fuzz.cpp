// libFuzzer target for the tool argument records. Argument texts are whatever a model writes, so
// every record must read any bytes without a crash, place every failure inside the text, and read
// a text that also parses as a JSON value to the same record from that value.
#include "engine/capabilities/tools/args/tool_args.hpp"
#include "testing/fuzz_position.hpp"

#include "base/json/reader.hpp"
#include "engine/capabilities/tools/args/agent_args.hpp"
#include "engine/capabilities/tools/args/file_args.hpp"
#include "engine/capabilities/tools/args/shell_args.hpp"
#include "engine/capabilities/tools/args/web_args.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

namespace json = korvane::json;

template <class Args>
void check(std::string_view text, std::optional<json::Value> const& value) {
    auto const from_text = nimbrell::tool_args::parse<Args>(text);
    if (!from_text) {
        korvane::testing::check_position(from_text.error(), text);
        return;
    }
    if (value) {
        auto const from_value = json::read_value<Args>(*value);
        if (!from_value || !(*from_value == *from_text)) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const in(reinterpret_cast<char const*>(data), size);
    std::optional<json::Value> value;
    if (auto parsed = json::parse(in)) value = std::move(*parsed);

    check<nimbrell::web_search::Args>(in, value);
    check<nimbrell::web_fetch::Args>(in, value);
    check<nimbrell::parallel_edit::Args>(in, value);
    check<nimbrell::report_finding::Args>(in, value);
    check<nimbrell::search_replace::Args>(in, value);
    check<nimbrell::bash::Args>(in, value);
    check<nimbrell::edit::Args>(in, value);
    check<nimbrell::glob::Args>(in, value);
    check<nimbrell::grep::Args>(in, value);
    check<nimbrell::list::Args>(in, value);
    check<nimbrell::read::Args>(in, value);
    check<nimbrell::write::Args>(in, value);
    check<nimbrell::memory::Args>(in, value);
    check<nimbrell::ast_grep::Args>(in, value);
    check<nimbrell::open_file::Args>(in, value);
    check<nimbrell::use_skill::Args>(in, value);
    return 0;
}
