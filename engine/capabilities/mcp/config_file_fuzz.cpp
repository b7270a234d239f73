// libFuzzer target for the MCP configuration reader. The files are written by hand (and by other
// tools), so any bytes must be read without a crash, and since they hold tokens and header values,
// no error may quote a string value.
#include "engine/capabilities/mcp/config_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check_error(korvane::json::ReadError const& error) {
    if (error.line == 0 || error.message.empty()) std::abort();
    if (error.message.find("string \"") != std::string::npos) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const in(reinterpret_cast<char const*>(data), size);
    if (auto const file = nimbrell::mcp::McpConfigFile::from_json_text(in); !file) check_error(file.error());
    if (auto const auth = nimbrell::mcp::McpAuthEntry::from_json_text(in); !auth) check_error(auth.error());
    return 0;
}
