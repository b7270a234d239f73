// Scope confinement of the reviewer: before every tool call the path arguments are checked, and a
// call that reaches outside the repository under review (or, when the host names the reviewable
// files, outside those files and the folders that lead to them) does not run: the model gets the
// refusal as the call's result and may try again.
//
// Besides the path keys ("path", "file_path", "file", "dir", "paths"), the folder part of file-name
// patterns is checked too — the `glob` tool's "pattern" and the "glob" / "include" filters of any
// tool — since a pattern such as "/etc/**" or "~/.ssh/*" moves the walk's base out of the
// repository. A path that starts with the home marker "~" is refused: the tools expand it to the
// user's home.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "engine/kernel/middleware.hpp"

namespace nimbrell::confine {

inline constexpr std::string_view kPathRequired =
    "path is required under review scope confinement; pass a path within the changed/reviewable files";

// The relative paths the reviewer may reach, compared component by component.
using Scope = std::set<std::filesystem::path>;

// The lexical normal form of `path`, without touching the file system: root kept, "." dropped,
// ".." removing the name before it (a leading ".." disappears).
[[nodiscard]] std::filesystem::path normalize_path(std::filesystem::path const& path);

// Checks one path text the model wrote against `root` (normalised) and the optional scope; the
// error is the refusal text.
[[nodiscard]] std::expected<void, std::string> check_path(std::filesystem::path const& root,
                                                          std::optional<Scope> const& scope, std::string_view text);

// The folder part of a file-name pattern that a walk would start from: the text before the first
// wildcard up to its last separator; empty when the pattern has none.
[[nodiscard]] std::string_view pattern_base(std::string_view pattern);

class ScopeConfinement final : public Middleware {
public:
    explicit ScopeConfinement(std::filesystem::path const& root);

    // The repository root as checks use it.
    [[nodiscard]] std::filesystem::path const& root() const { return root_; }
    // The scope, when one is set.
    [[nodiscard]] std::optional<Scope> const& scope() const { return scope_; }
    // Replaces the scope with one built from `files` (blank and absolute entries skipped); an
    // empty result leaves no scope.
    void set_scope(std::span<std::string const> files);

    // The refusal text for a call of `tool` with `arguments`, or none when it may run.
    [[nodiscard]] std::optional<std::string> refusal(std::string_view tool, std::string_view arguments) const;

    korvane::async::Task<MiddlewareDecision>
    before_tool(ToolCall& call, std::shared_ptr<Tool> const& tool,
                std::shared_ptr<PendingRequests> const& host_requests) override;

private:
    std::filesystem::path root_;
    std::optional<Scope> scope_;
};

// A confinement to `root`, without scope.
[[nodiscard]] std::shared_ptr<ScopeConfinement> new_confinement(std::filesystem::path const& root);

// `confinement` with its scope built from `files` (unchanged when the list is empty).
[[nodiscard]] std::shared_ptr<ScopeConfinement> with_scope(std::shared_ptr<ScopeConfinement> confinement,
                                                           std::span<std::string const> files);

} // namespace nimbrell::confine
