// The `web_search` tool: titles, URLs and snippets for a query, which the model then reads with
// `web_fetch`. The backend is the hosted search service's MCP endpoint (one JSON-RPC "tools/call"
// per search, the API key as the `exaApiKey` query parameter); with `html_only` the search
// engine's HTML results page is read instead. A failure of the chosen backend is the result, with
// a hint towards a browser-driven skill. The key never appears in a result: error texts name the
// endpoint's host, and the HTTP layer shows URLs without their query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/tool.hpp"

namespace korvane::async {
class Runtime;
}

namespace nimbrell::web_search {

// The tool's configuration, fixed per assembly.
struct WebSearchTool {
    std::optional<std::string> api_key;
    bool html_only = false;
    std::string endpoint = "https://mcp.exa.ai/mcp";
    std::string results_page = "https://html.duckduckgo.com/html/";
};

// `EXA_API_KEY` when set, valid UTF-8 and not blank after trimming; none otherwise.
[[nodiscard]] std::optional<std::string> api_key_from_env();

// The text of the first server-sent-event data line whose "/result/content" holds text items
// (joined with a blank line); none when no line does.
[[nodiscard]] std::optional<std::string> exa_result_text(std::string_view reply);

// One result of the HTML results page.
struct PageResult {
    std::string title;
    std::string url;
    std::string snippet;
    friend bool operator==(PageResult const&, PageResult const&) = default;
};
[[nodiscard]] std::vector<PageResult> parse_results_page(std::string_view page, std::size_t count);

// "<message>: <first 500 characters of the trimmed body>", or the message alone for a blank body.
[[nodiscard]] std::string with_body_excerpt(std::string_view message, std::string_view body);

class WebSearch final : public Tool {
public:
    WebSearch(korvane::async::Runtime& runtime, WebSearchTool config);

    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

private:
    korvane::async::Runtime* runtime_;
    std::shared_ptr<WebSearchTool const> config_;
};

} // namespace nimbrell::web_search
