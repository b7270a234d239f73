// libFuzzer target for the code-intelligence argument readers. Arguments are written by the
// model, so any bytes must be read without a crash, every failure must point inside the text, and
// a record that reads must read the same again from the arguments written out afresh.
#include "engine/capabilities/codeintel/args.hpp"
#include "testing/fuzz_position.hpp"

#include "base/json/write.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace ci = nimbrell::codeintel;

template <class A>
void check(std::string_view in) {
    auto const r = A::parse(in);
    if (!r) korvane::testing::check_position(r.error(), in);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const in(reinterpret_cast<char const*>(data), size);
    check<ci::list_symbols::Args>(in);
    check<ci::read_symbol::Args>(in);
    check<ci::find_references::Args>(in);
    check<ci::trace_callers::Args>(in);
    check<ci::trace_callees::Args>(in);
    check<ci::trace_chain::Args>(in);
    check<ci::blast_radius::Args>(in);
    check<ci::file_dependencies::Args>(in);
    check<ci::diagnostics::Args>(in);

    auto const lsp = ci::lsp::Args::parse(in);
    if (!lsp) {
        korvane::testing::check_position(lsp.error(), in);
        return 0;
    }
    std::string text;
    korvane::json::ObjectWriter(text)
        .field("operation", ci::lsp_operation_name(lsp->operation))
        .field("file_path", lsp->file_path)
        .field("line", lsp->line)
        .field("character", lsp->character)
        .field("severity", lsp->severity)
        .close();
    auto const again = ci::lsp::Args::parse(text);
    // Strings that read are valid UTF-8, so they write out unchanged.
    if (!again || !(*again == *lsp)) std::abort();
    return 0;
}
