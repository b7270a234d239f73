// The `ast_grep` tool: structural code search. It runs the external ast-grep program with one
// syntax-tree pattern over files or folders and turns the program's JSON output into a short
// listing of matches grouped by file. The program is looked up on the executable search path as
// "ast-grep", then "sg"; every call starts it afresh, and the tool keeps no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/tool.hpp"

namespace korvane::async {
class Runtime;
}

namespace nimbrell::ast_grep {

// One match read from the program's output.
struct AstGrepMatch {
    std::string file;   // as the program printed it
    std::string text;   // the first line of the matched source, trailing white space removed
    std::uint64_t line; // 1-based
    friend bool operator==(AstGrepMatch const&, AstGrepMatch const&) = default;
};

// The matches in the program's standard output; output that is not a JSON array holds none.
[[nodiscard]] std::vector<AstGrepMatch> parse_matches(std::string_view output);

// The listing of `matches` (at most the first 100) for `pattern`.
[[nodiscard]] std::string format_matches(std::vector<AstGrepMatch> const& matches, std::string_view pattern);

struct AstGrepSettings {
    // The executable search path the program is looked up in (and handed to it); none: this
    // process's PATH at the time of the call.
    std::optional<std::string> search_path;
    // "~" in `paths`.
    std::optional<std::filesystem::path> home;
};

class AstGrepTool final : public Tool {
public:
    // `runtime` must outlive the tool.
    explicit AstGrepTool(korvane::async::Runtime& runtime, AstGrepSettings settings = {});

    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    [[nodiscard]] bool parallel_safe(std::string_view arguments) const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

private:
    korvane::async::Runtime* runtime_;
    AstGrepSettings settings_;
};

} // namespace nimbrell::ast_grep
