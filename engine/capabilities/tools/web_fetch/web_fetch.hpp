// The `web_fetch` tool: reads one http(s) page for the model. Every hop is guarded against
// server-side request forgery: its host is resolved once, every answered address is checked
// against the address policy, and the connection is pinned to exactly those addresses, so a
// second lookup cannot lead elsewhere. Redirects are followed by the tool itself (at most five),
// each hop checked like the first. The body is kept up to 2 MiB and rendered by html_text.hpp.
//
// Connections go direct, never through a proxy: a proxy resolves names itself, and the pin (and so
// the check) would not hold behind one.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/task.hpp"
#include "engine/capabilities/tools/web_fetch/address_check.hpp"
#include "engine/kernel/tool.hpp"

namespace korvane::async {
class Runtime;
}

namespace nimbrell::web_fetch {

// Resolves a host name for a port: the addresses in the resolver's order, or the error text.
using Resolver =
    std::function<std::expected<std::vector<IpAddress>, std::string>(std::string const& host, std::uint16_t port)>;

// The system resolver (getaddrinfo); blocking.
[[nodiscard]] std::expected<std::vector<IpAddress>, std::string> system_resolve(std::string const& host,
                                                                                std::uint16_t port);

// What a fetch may reach and how names are resolved; fixed per tool.
struct WebFetchSettings {
    AddressPolicy policy;
    Resolver resolver = system_resolve; // run on the blocking pool
    // The program of the fallback fetch, tried once when the built-in client cannot send a
    // request; pinned to the same checked addresses, never through a proxy.
    std::string curl_program = "curl";
};

// The fallback program's output split into body, status and content type: the body ends at the
// last "\n__NIMBRELL_FETCH_META__" marker, which is followed by the status, a tab and the type.
struct CurlOutput {
    std::string body;
    std::uint16_t status = 0;
    std::optional<std::string> content_type;
    friend bool operator==(CurlOutput const&, CurlOutput const&) = default;
};
[[nodiscard]] std::optional<CurlOutput> parse_curl_output(std::string_view output);

// One call: the result text, or the error text.
[[nodiscard]] korvane::async::Task<std::expected<std::string, std::string>>
run(korvane::async::Runtime& runtime, WebFetchSettings const& settings, std::string arguments,
    korvane::async::CancellationToken token);

class WebFetchTool final : public Tool {
public:
    explicit WebFetchTool(korvane::async::Runtime& runtime, WebFetchSettings settings = {});

    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

private:
    korvane::async::Runtime* runtime_;
    std::shared_ptr<WebFetchSettings const> settings_;
};

} // namespace nimbrell::web_fetch
