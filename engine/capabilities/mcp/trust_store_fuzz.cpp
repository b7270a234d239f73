// libFuzzer target for the MCP trust store reader: a damaged "mcp_trust.json" must be read without
// a crash, and a failure must say where it stopped.
#include "engine/capabilities/mcp/trust_store.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const in(reinterpret_cast<char const*>(data), size);
    auto const store = nimbrell::mcp::TrustStore::from_json_text(in);
    if (!store && (store.error().line == 0 || store.error().message.empty())) std::abort();
    if (store && store->projects != nimbrell::mcp::json_forms::read_trust_store(in)->projects) std::abort();
    return 0;
}
