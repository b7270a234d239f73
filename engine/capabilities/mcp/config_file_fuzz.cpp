// libFuzzer target for the MCP configuration reader. The files are written by hand (and by other
// tools), so any bytes must be read without a crash, and since they hold tokens and header values,
// every failure must point inside the text and no error may quote a string value.
#include "engine/capabilities/mcp/config_file.hpp"
#include "testing/fuzz_position.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check_error(korvane::json::ReadError const& error, std::string_view text) {
    korvane::testing::check_position(error, text);
    if (error.message.find("string \"") != std::string::npos) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const in(reinterpret_cast<char const*>(data), size);
    if (auto const file = nimbrell::mcp::McpConfigFile::from_json_text(in); !file) check_error(file.error(), in);
    if (auto const auth = nimbrell::mcp::McpAuthEntry::from_json_text(in); !auth) check_error(auth.error(), in);
    return 0;
}
