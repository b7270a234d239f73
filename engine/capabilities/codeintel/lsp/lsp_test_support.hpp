// What the language-server tests share: a runtime (on a manual clock when a test moves time), the
// fake server script and a way to run one coroutine to its end.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "engine/capabilities/codeintel/lsp/server_table.hpp"
#include "testing/source_path.hpp"

namespace nimbrell::lsp_test {

// The fake server run by python3 with its mode and further arguments.
inline LanguageServerSpec fake_server(std::vector<std::string> args, std::vector<std::string> markers = {}) {
    LanguageServerSpec spec;
    // Debian's interpreter itself: a version-manager shim in front of it takes seconds to start.
    spec.command = "/usr/bin/python3";
    spec.args.push_back((korvane::testing::testdata_dir(__FILE__) / "fake_server.py").string());
    for (auto& arg : args) spec.args.push_back(std::move(arg));
    spec.root_markers = std::move(markers);
    return spec;
}

struct ManualRuntime {
    std::shared_ptr<korvane::async::ManualClock> clock = std::make_shared<korvane::async::ManualClock>();
    korvane::async::Runtime runtime{[this] {
        korvane::async::RuntimeOptions options;
        options.clock = clock;
        return options;
    }()};
};

// Blocks until the task ends; its value.
template <class T>
T run(korvane::async::Runtime& runtime, korvane::async::Task<T> task) {
    auto result = runtime.block_on(std::move(task));
    if (!result) throw std::runtime_error(result.error().message);
    return std::move(*result);
}

} // namespace nimbrell::lsp_test
