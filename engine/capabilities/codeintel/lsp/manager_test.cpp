/*
 * Tests the manager against fake language servers. They cover extension parsing, project-root
 * search, and how failed and cancelled starts are remembered or not. They also check sharing one
 * client per root, command and arguments, and the didOpen/didChange messages that sync_document
 * sends. The start-timeout and cancellation tests use a manual clock, so the 30 s limit passes
 * without real waiting. The fake server records the messages it receives and can publish
 * diagnostics on request, and the tests query both through test-only requests.
 */
#include "engine/capabilities/codeintel/lsp/manager.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/capabilities/codeintel/lsp/lsp_test_support.hpp"
#include "engine/capabilities/codeintel/lsp/uri.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell {
namespace {

namespace async = korvane::async;
namespace fs = std::filesystem;
using korvane::json::Value;
using lsp_test::fake_server;
using lsp_test::run;

// Creates the parent folders, then writes the file, which is empty by default.
void touch(fs::path const& path, std::string const& text = "") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

Value manager_received(async::Runtime& runtime, std::shared_ptr<LspClient> const& client) {
    // Asks the fake server for the list of messages it has received. If the request fails, a
    // default Value is returned, and the caller's dump shows it.
    auto list = run(runtime, lsp_client::request(client, "test/received", Value::object(), std::nullopt));
    return list ? *list : Value();
}

TEST(LspManager, ExtensionsAndProjectRoots) {
    std::pair<char const*, std::optional<std::string>> const extensions[] = {
        {"/w/a.TS", "ts"},     {"/w/notes.TXT", "txt"}, {"/w/Makefile", std::nullopt}, {"/w/.bashrc", std::nullopt},
        {"/w/a.tar.GZ", "gz"},
    };
    for (auto const& [path, ext] : extensions) EXPECT_EQ(lsp_manager::file_extension_lower(path), ext) << path;

    korvane::testing::TempDir dir;
    fs::path const ws = fs::canonical(dir.path()) / "ws";
    touch(ws / "package.json");
    touch(ws / "web" / "app" / "package.json");
    touch(ws / "web" / "app" / "src" / "index.ts");
    std::vector<std::string> const markers{"tsconfig.json", "package.json"};
    EXPECT_EQ(lsp_manager::find_project_root(ws, ws / "web/app/src/index.ts", markers), ws / "web" / "app");
    EXPECT_EQ(lsp_manager::find_project_root(ws, "web/app/src/index.ts", markers), ws / "web" / "app");
    EXPECT_EQ(lsp_manager::find_project_root(ws, ws / "web/app/src/index.ts", {"Cargo.toml"}), ws);
    EXPECT_EQ(lsp_manager::find_project_root(ws, ws / "web/app/src/index.ts", {}), ws);
    // Outside the workspace the search never leaves it, even with a marker beside the file.
    touch(dir / "other" / "package.json");
    // The file is outside ws, so the first containment check fails and the marker beside it is
    // never looked at.
    EXPECT_EQ(lsp_manager::find_project_root(ws, dir / "other" / "x.ts", markers), ws);
}

TEST(LspManager, UnknownOrMissingServersAreReportedAndRemembered) {
    async::Runtime runtime;
    korvane::testing::TempDir dir;
    fs::path const ws = fs::canonical(dir.path());
    LanguageServerTable table = lsp::default_server_table();
    table["go"] = LanguageServerSpec{"korvane-missing-gopls", {"serve"}, {"go.mod"}};
    auto manager = lsp_manager::new_manager(runtime, table, 350);
    auto client = [&](char const* file) {
        auto got = run(runtime, lsp_manager::client_for_file(manager, ws, ws / file, async::CancellationToken{}));
        return got ? std::string("(client)") : got.error();
    };
    EXPECT_EQ(client("notes.TXT"), "no language server configured for .txt");
    EXPECT_EQ(client("Makefile"), "file has no supported extension");
    std::string const missing = "language server 'korvane-missing-gopls' is not installed or not on PATH";
    EXPECT_EQ(client("main.go"), missing);
    // other.go has no go.mod above it, so it shares main.go's key (root ws). It gets the
    // remembered failure without another PATH search.
    EXPECT_EQ(client("other.go"), missing);
    EXPECT_TRUE(manager->running_clients().empty());
}

TEST(LspManager, AStartThatTakesThirtySecondsFailsForGood) {
    lsp_test::ManualRuntime manual;
    korvane::testing::TempDir dir;
    fs::path const ws = fs::canonical(dir.path());
    auto manager = lsp_manager::new_manager(manual.runtime, {{"py", fake_server({"silent"})}}, 350);
    auto start =
        manual.runtime.spawn(lsp_manager::client_for_file(manager, ws, ws / "a.py", async::CancellationToken{}));
    // The start's limit and the handshake's reply wait.
    ASSERT_TRUE(manual.clock->wait_for_timers(2, std::chrono::seconds(30)));
    manual.clock->advance(std::chrono::seconds(30));
    std::string const text = "language server '/usr/bin/python3' did not initialize within 30s";
    EXPECT_EQ(start.wait()->error(), text);
    auto again =
        run(manual.runtime, lsp_manager::client_for_file(manager, ws, ws / "b.py", async::CancellationToken{}));
    EXPECT_EQ(again.error(), text);
}

TEST(LspManager, ACancelledStartIsNotRemembered) {
    lsp_test::ManualRuntime manual;
    korvane::testing::TempDir dir;
    fs::path const ws = fs::canonical(dir.path());
    auto manager = lsp_manager::new_manager(manual.runtime, {{"py", fake_server({"silent"})}}, 350);
    for (int attempt = 0; attempt < 2; ++attempt) {
        async::CancellationToken cancel;
        auto start = manual.runtime.spawn(lsp_manager::client_for_file(manager, ws, ws / "a.py", cancel));
        // Each attempt really starts (its timers run) instead of answering a remembered failure.
        ASSERT_TRUE(manual.clock->wait_for_timers(2, std::chrono::seconds(30))) << attempt;
        cancel.cancel();
        EXPECT_EQ(start.wait()->error(), "language server startup cancelled");
    }
}

TEST(LspManager, CallersShareOneServerPerRootAndCommand) {
    async::Runtime runtime;
    korvane::testing::TempDir dir;
    fs::path const ws = fs::canonical(dir.path());
    touch(ws / "one" / "pyproject.toml");
    touch(ws / "two" / "pyproject.toml");
    LanguageServerTable table{{"py", fake_server({"normal"}, {"pyproject.toml"})}};
    table["pyi"] = fake_server({"normal", "0"}, {"pyproject.toml"});
    auto manager = lsp_manager::new_manager(runtime, table, 350);
    std::vector<async::JoinHandle<std::expected<std::shared_ptr<LspClient>, std::string>>> calls;
    // The three calls run concurrently and all resolve to root "one". Two of them wait on the
    // start lock and then find the first one's client.
    for (char const* file : {"one/a.py", "one/sub/b.py", "one/c.py"})
        calls.push_back(
            runtime.spawn(lsp_manager::client_for_file(manager, ws, ws / file, async::CancellationToken{})));
    std::vector<std::shared_ptr<LspClient>> clients;
    for (auto& call : calls) clients.push_back(call.wait().value().value());
    EXPECT_EQ(clients[0], clients[1]);
    EXPECT_EQ(clients[0], clients[2]);
    auto other_root = run(runtime, lsp_manager::client_for_file(manager, ws, ws / "two/a.py", {}));
    // The "pyi" spec adds the argument "0", so it forms a different key even under the same root.
    auto other_args = run(runtime, lsp_manager::client_for_file(manager, ws, ws / "one/a.pyi", {}));
    EXPECT_NE(other_root.value(), clients[0]);
    EXPECT_NE(other_args.value(), clients[0]);
    // The three clients are the shared one, the one for root "two", and the one for the extra
    // argument.
    EXPECT_EQ(manager->running_clients().size(), 3u);
    EXPECT_EQ(other_root.value()->root_uri(), *lsp_client::file_path_to_uri(ws / "two"));
}

TEST(LspManager, EverySyncSendsTheWholeTextWithTheNextVersion) {
    async::Runtime runtime;
    korvane::testing::TempDir dir;
    fs::path const ws = fs::canonical(dir.path());
    fs::path const file = ws / "a.py";
    auto manager = lsp_manager::new_manager(runtime, {{"py", fake_server({"normal"})}}, 350);
    auto first = run(runtime, lsp_manager::sync_document(manager, ws, file, "x = 1\n", {}));
    ASSERT_TRUE(first) << first.error();
    std::shared_ptr<LspClient> client = *first;
    std::string const uri = *lsp_client::file_path_to_uri(file);
    // Diagnostics published before a sync are gone after it.
    ASSERT_TRUE(run(runtime, lsp_client::request(client, "test/publish", Value{{"uri", uri}, {"count", 2}}, {})));
    EXPECT_EQ(lsp_client::diagnostics_for(*client, file).size(), 2u);
    ASSERT_TRUE(run(runtime, lsp_manager::sync_document(manager, ws, file, "x = 1\n", {})));
    EXPECT_TRUE(lsp_client::diagnostics_for(*client, file).empty());
    Value const seen = manager_received(runtime, client);
    std::vector<Value> documents;
    // Keeps only document messages, leaving out other traffic such as the handshake and test
    // requests.
    for (auto const& m : seen)
        if (m["method"].get<std::string>().starts_with("textDocument/")) documents.push_back(m);
    ASSERT_EQ(documents.size(), 2u) << seen.dump();
    EXPECT_EQ(documents[0]["method"], "textDocument/didOpen");
    EXPECT_EQ(documents[0]["params"],
              Value({{"textDocument", {{"languageId", "python"}, {"text", "x = 1\n"}, {"uri", uri}, {"version", 1}}}}));
    EXPECT_EQ(documents[1]["method"], "textDocument/didChange");
    EXPECT_EQ(documents[1]["params"], Value({{"contentChanges", Value::array({Value{{"text", "x = 1\n"}}})},
                                             {"textDocument", {{"uri", uri}, {"version", 2}}}}));
    async::CancellationToken cancelled;
    cancelled.cancel();
    // The token is cancelled before the call, yet the client already exists. The error comes from
    // the check after client_for_file, before anything is sent.
    EXPECT_EQ(run(runtime, lsp_manager::sync_document(manager, ws, file, "", cancelled)).error(),
              "LSP document sync cancelled");
}

} // namespace
} // namespace nimbrell
