#include "engine/review/code_graph_gate.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "engine/capabilities/codeintel/language.hpp"
#include "engine/review/review_git.hpp"

namespace nimbrell::review {

bool is_indexed_source(std::string_view path) {
    // The code index's own language table decides; C#, HTML and PHP files have a grammar but are not
    // indexed for the call graph.
    auto const language = codeintel::language_for_path(std::filesystem::path(path));
    if (!language) return false;
    return *language != codeintel::Language::CSharp && *language != codeintel::Language::Html &&
           *language != codeintel::Language::Php;
}

std::optional<std::size_t> count_indexed_source_files(std::filesystem::path const& repo) {
    // ls-files runs no filter; fsmonitor and hooks are off in every review git run.
    auto result = korvane::process::run_sync(review_git::command(repo, {"ls-files", "-z"}), {});
    if (!result || !result->status.success()) return std::nullopt;
    std::size_t count = 0;
    std::string_view rest = result->out;
    while (!rest.empty()) {
        std::size_t const end = rest.find('\0');
        std::string_view const name = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (name.empty() || !korvane::text::is_valid_utf8(name)) continue;
        if (is_indexed_source(name)) ++count;
    }
    return count;
}

bool code_graph_gate_open(std::filesystem::path const& repo, std::size_t max_indexed_files) {
    std::optional<std::size_t> const count = count_indexed_source_files(repo);
    if (!count || *count <= max_indexed_files) return true;
    std::string const line =
        fmt::format("[codeintel] {} indexed source file(s) > {} — code-graph tools disabled (grep only)\n", *count,
                    max_indexed_files);
    std::fputs(line.c_str(), stderr);
    return false;
}

} // namespace nimbrell::review
