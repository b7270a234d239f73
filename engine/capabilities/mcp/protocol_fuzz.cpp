// libFuzzer target for the MCP reply readers. Replies come from server processes and remote HTTP
// endpoints, so any bytes must be read without a crash, a failure of the text reader must point
// inside the text, and the result readers must cope with whatever value a reply carries.
#include "engine/capabilities/mcp/protocol.hpp"
#include "testing/fuzz_position.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

template <class R>
void read_without_position(nimbrell::mcp::Value const& value) {
    auto const read = R::from_json_value(value);
    if (!read && (read.error().has_position() || read.error().message.empty())) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace nimbrell::mcp;
    std::string_view const in(reinterpret_cast<char const*>(data), size);

    auto const response = JsonRpcResponse::from_json_text(in);
    if (!response) {
        korvane::testing::check_position(response.error(), in);
    } else if (response->result) {
        read_without_position<InitializeResult>(*response->result);
        read_without_position<ListToolsResult>(*response->result);
        read_without_position<CallToolResult>(*response->result);
        read_without_position<ContentBlock>(*response->result);
        read_without_position<JsonRpcResponse>(*response->result);
    }
    if (auto const error = JsonRpcError::from_json_text(in); !error)
        korvane::testing::check_position(error.error(), in);
    return 0;
}
