// libFuzzer target for the token file reader and writer and for the token endpoint's reply. A
// damaged "mcp_auth.toml" must be read without a crash and without quoting a string (any of them
// may be a token), and whatever reads must write out as text that reads back as the same tokens:
// a file the engine wrote and cannot read again would lose every stored sign-in.
#include "engine/capabilities/mcp/auth_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace nimbrell::mcp;
    std::string_view const in(reinterpret_cast<char const*>(data), size);

    auto const file = McpAuthFile::from_toml_text(in);
    if (file) {
        auto const again = McpAuthFile::from_toml_text(file->to_toml_text());
        if (!again || *again != *file) std::abort();
    } else if (file.error().message.empty() || file.error().message.find("string \"") != std::string::npos) {
        std::abort();
    }

    auto const reply = json_forms::read_token_response(in);
    if (!reply && (reply.error().line == 0 || reply.error().message.find("string \"") != std::string::npos))
        std::abort();
    return 0;
}
