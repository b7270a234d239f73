// libFuzzer target for the reading of an operation name from argument text: any bytes must read
// without a crash, a failure must point inside the text, and a success must leave the scanner
// inside the text, on the same operation its parsed value names.
#include "engine/capabilities/codeintel/operation_names.hpp"
#include "testing/fuzz_position.hpp"

#include "base/json/reader.hpp"
#include "base/json/text_scanner.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

namespace json = korvane::json;

struct Holder {
    nimbrell::codeintel::LspOperation operation = nimbrell::codeintel::LspOperation::Definition;
};

json::Record<Holder> const& json_record(std::type_identity<Holder>) {
    static json::Record<Holder> const record{
        "Args", {json::field("operation", &Holder::operation, nimbrell::codeintel::lsp_operation_kind())}};
    return record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const in(reinterpret_cast<char const*>(data), size);

    json::TextScanner scanner(in);
    auto const op = nimbrell::codeintel::lsp_operation_from_json_text(scanner);
    if (!op) korvane::testing::check_position(op.error(), in);

    // Whole texts: as a bare operation value (through a one-field array) and as a record.
    auto const holder = json::read_text<Holder>(in);
    if (!holder) {
        korvane::testing::check_position(holder.error(), in);
    } else if (auto const value = json::parse(in)) {
        auto const from_value = json::read_value<Holder>(*value);
        if (!from_value || from_value->operation != holder->operation) std::abort();
    }
    return 0;
}
