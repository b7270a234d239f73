// Real git repositories for the review tests: made in a temporary folder with the test's own git
// runs (no user or system configuration, fixed identities and dates, so hashes repeat).
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/child_process.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::review_testing {

class FixtureRepo {
public:
    FixtureRepo() {
        git({"init", "-q", "-b", "main"});
        git({"config", "core.autocrlf", "false"});
    }

    std::filesystem::path const& root() const { return dir_.path(); }

    // Runs the test's own git (not the hardened one) and returns its output; throws on failure.
    std::string git(std::vector<std::string> args) const {
        korvane::process::SpawnOptions options;
        options.argv = {"git", "-C", dir_.path().string()};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                       {"GIT_CONFIG_NOSYSTEM", "1"},
                       {"GIT_AUTHOR_NAME", "Fixture"},
                       {"GIT_AUTHOR_EMAIL", "fixture@example.invalid"},
                       {"GIT_COMMITTER_NAME", "Fixture"},
                       {"GIT_COMMITTER_EMAIL", "fixture@example.invalid"},
                       {"GIT_AUTHOR_DATE", "2024-01-01T00:00:00Z"},
                       {"GIT_COMMITTER_DATE", "2024-01-01T00:00:00Z"}};
        auto result = korvane::process::run_sync(options, {});
        if (!result || !result->status.success())
            throw std::runtime_error("git failed: " + (result ? result->err : result.error()));
        return result->out;
    }

    // Writes `content` byte for byte to the file at `relative` (folders made as needed).
    void write(std::string const& relative, std::string_view content) const {
        std::filesystem::path const path = dir_.path() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }

    void commit_all(std::string const& message) const {
        git({"add", "-A"});
        git({"commit", "-q", "--no-verify", "-m", message});
    }

private:
    korvane::testing::TempDir dir_;
};

} // namespace nimbrell::review_testing
