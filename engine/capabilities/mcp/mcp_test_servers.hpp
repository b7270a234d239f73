// Test-only: where the real MCP servers from npm and the scripted stdio server are, and a
// streamable-HTTP server-everything started for one test.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/async/runtime.hpp"
#include "base/process/child_process.hpp"

namespace nimbrell::mcp::test {

// The repository's root, from this file's place.
std::filesystem::path repo_root();
// The entry script of an npm MCP server ("server-everything", "server-filesystem").
std::filesystem::path npm_server(std::string const& package);
// The scripted stdio server of testdata.
std::filesystem::path scripted_server();

// server-everything in streamable-HTTP mode on a free port, stopped (its group killed) when destroyed.
class EverythingHttp {
public:
    // Starts the server and waits until it says it listens; null when it cannot be started.
    static std::unique_ptr<EverythingHttp> start(korvane::async::Runtime& runtime);
    ~EverythingHttp();
    // "http://127.0.0.1:<port>/mcp".
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

private:
    EverythingHttp(korvane::async::Runtime& runtime, std::unique_ptr<korvane::process::Child> child, int port)
        : runtime_(runtime), child_(std::move(child)), port_(port) {}
    korvane::async::Runtime& runtime_;
    std::unique_ptr<korvane::process::Child> child_;
    int port_ = 0;
};

} // namespace nimbrell::mcp::test
