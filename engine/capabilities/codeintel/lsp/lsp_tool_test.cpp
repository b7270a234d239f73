/*
 * Tests the lsp query and the diagnostics tool end to end through run_query and execute. Each test
 * builds a manager from a server table and a 350 ms settle pause, runs calls to completion, and
 * compares the output text and the error flag. Fake server modes cover argument and file checks,
 * missing and crashing servers, and pulled diagnostics; two tests drive installed language servers
 * against copied fixture projects. Diagnostics calls with a file run on a manual clock and are
 * released by advancing it past the settle timer.
 */
#include "engine/capabilities/codeintel/lsp/lsp_tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/process/child_process.hpp"
#include "engine/capabilities/codeintel/lsp/lsp_test_support.hpp"
#include "testing/source_path.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell {
namespace {

namespace async = korvane::async;
namespace fs = std::filesystem;
using korvane::json::Value;
using lsp_test::fake_server;
using lsp_test::run;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The suffix unavailable_result adds after every reason.
constexpr char const* kFallBack =
    ". Fall back to read_symbol, find_references, grep, or read_file; do not retry this LSP call in the current "
    "runtime.";

void write(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    // Binary mode writes the bytes unchanged, so the invalid UTF-8 and exact-size fixtures keep
    // their contents and sizes.
    std::ofstream(path, std::ios::binary) << text;
}

ToolContext context_in(fs::path const& dir, async::CancellationToken cancel = {}) {
    ToolContext context;
    context.working_dir = dir;
    context.cancel_token = std::move(cancel);
    return context;
}

// The fixture project copied into a fresh folder (servers write caches beside their projects).
fs::path project(korvane::testing::TempDir const& dir, char const* name) {
    // The temp path is canonicalised so expected paths match the canonical ones the tool prints.
    fs::path const target = fs::canonical(dir.path()) / name;
    fs::copy(korvane::testing::testdata_dir(__FILE__) / name, target, fs::copy_options::recursive);
    return target;
}

struct Answer {
    std::string text;
    bool error = false;
    // Defaulted equality lets EXPECT_EQ compare text and flag together; operator<< makes failures
    // readable.
    friend bool operator==(Answer const&, Answer const&) = default;
    friend std::ostream& operator<<(std::ostream& out, Answer const& a) {
        return out << (a.error ? "[error] " : "") << a.text;
    }
};

Answer query(async::Runtime& runtime, LspTool const& tool, std::string const& args, ToolContext context) {
    ToolResult result = run(runtime, tool.run_query(args, std::move(context)));
    return Answer{result.output, result.is_error};
}

TEST(LspTool, ChecksArgumentsAndFilesBeforeAskingAServer) {
    async::Runtime runtime;
    korvane::testing::TempDir dir;
    fs::path const ws = fs::canonical(dir.path()) / "ws";
    write(ws / "notes.TXT", "hello\n");
    write(ws / "Makefile", "all:\n");
    // exact.txt sits at the limit, passes the size check and reaches the server lookup; big.txt is
    // one byte over, 4194305 bytes.
    write(ws / "exact.txt", std::string(lsp_tool::kFileLimit, 'a'));
    write(ws / "big.txt", std::string(lsp_tool::kFileLimit + 1, 'a'));
    // A lone 0xE9 byte followed by a newline is not a valid UTF-8 sequence.
    write(ws / "latin1.txt", "caf\xe9\n");
    write(dir / "outside.txt", "x\n");
    // The link sits in the workspace but canonicalises to a file outside it.
    fs::create_symlink(dir / "outside.txt", ws / "link.txt");
    LspTool tool(lsp_manager::new_manager(runtime, lsp::default_server_table(), 350), std::nullopt);
    struct Case {
        std::string args;
        Answer expected;
    };
    std::string const outside = (fs::canonical(dir.path()) / "outside.txt").string();
    // Ordered as run_query checks: empty path, severity, line, character, resolution, workspace,
    // size, UTF-8, then the server table. notes.TXT is reported as .txt, and Makefile has no
    // extension at all.
    Case const cases[] = {
        {R"({"operation":"hover","file_path":"  "})", {"lsp: file_path must not be empty", true}},
        {R"({"operation":"diagnostics","file_path":"a.py","severity":"Error"})",
         {"lsp: invalid severity 'Error'; expected error, warning, or all", true}},
        {R"({"operation":"hover","file_path":"a.py"})", {"lsp: line must be a one-based positive integer", true}},
        {R"({"operation":"hover","file_path":"a.py","line":0,"character":1})",
         {"lsp: line must be a one-based positive integer", true}},
        {R"({"operation":"definition","file_path":"a.py","line":1})",
         {"lsp: character must be a one-based positive integer", true}},
        {R"({"operation":"hover","file_path":"gone.py","line":1,"character":1})",
         {"lsp: cannot resolve " + (ws / "gone.py").string() + ": No such file or directory", true}},
        {R"({"operation":"hover","file_path":"link.txt","line":1,"character":1})",
         {"lsp: file must be inside the workspace: " + outside, true}},
        {R"({"operation":"diagnostics","file_path":"big.txt"})",
         {"lsp: file is too large (4194305 bytes; limit is 4194304)", true}},
        {R"({"operation":"diagnostics","file_path":"latin1.txt"})",
         {"lsp: cannot read " + (ws / "latin1.txt").string() + ": stream did not contain valid UTF-8", true}},
        {R"({"operation":"diagnostics","file_path":"exact.txt"})",
         {std::string("LSP unavailable: no language server configured for .txt") + kFallBack, false}},
        {R"({"operation":"hover","file_path":"notes.TXT","line":1,"character":1})",
         {std::string("LSP unavailable: no language server configured for .txt") + kFallBack, false}},
        {R"({"operation":"hover","file_path":"Makefile","line":1,"character":1})",
         {std::string("LSP unavailable: file has no supported extension") + kFallBack, false}},
    };
    for (Case const& c : cases) EXPECT_EQ(query(runtime, tool, c.args, context_in(ws)), c.expected) << c.args;

    // An unknown operation fails in argument parsing, before any other check.
    Answer const bad = query(runtime, tool, R"({"operation":"rename","file_path":"a.py"})", context_in(ws));
    EXPECT_TRUE(bad.error);
    EXPECT_THAT(bad.text, StartsWith("lsp: invalid arguments: unknown variant `rename`"));
    async::CancellationToken cancelled;
    cancelled.cancel();
    // The token is already cancelled, yet the file is still read; the answer is the cancelled
    // message, not an error.
    EXPECT_EQ(query(runtime, tool, R"({"operation":"hover","file_path":"notes.TXT","line":1,"character":1})",
                    context_in(ws, cancelled)),
              (Answer{"LSP query cancelled.", false}));
}

ToolResult diagnostics_call(async::Runtime& runtime, DiagnosticsTool& tool, std::string const& args,
                            ToolContext context) {
    return run(runtime, tool.execute(args, std::move(context)));
}

TEST(DiagnosticsTool, WithoutAServerAndWithoutAFile) {
    async::Runtime runtime;
    korvane::testing::TempDir dir;
    DiagnosticsTool tool(lsp_manager::new_manager(runtime, lsp::default_server_table(), 350), std::nullopt);
    EXPECT_EQ(tool.name(), "diagnostics");
    EXPECT_EQ(tool.parameters().dump(),
              R"({"properties":{"file_path":{"type":"string"},"severity":{"enum":["error","warning","all"],)"
              R"("type":"string"}},"type":"object"})");
    // An invalid severity still gets the no-server answer, because execute looks for running
    // servers first.
    for (char const* args : {"{}", R"({"severity":"bogus"})"}) {
        ToolResult const r = diagnostics_call(runtime, tool, args, context_in(dir.path()));
        EXPECT_EQ(r.output, "No diagnostics: no language server is running yet. Pass file_path to start one.");
        EXPECT_FALSE(r.is_error);
    }
    // An empty file_path is forwarded to the lsp query, so the error carries the "lsp:" prefix.
    ToolResult const empty = diagnostics_call(runtime, tool, R"({"file_path":""})", context_in(dir.path()));
    EXPECT_EQ(empty.output, "lsp: file_path must not be empty");
    EXPECT_TRUE(empty.is_error);
    ToolResult const broken = diagnostics_call(runtime, tool, "[", context_in(dir.path()));
    EXPECT_THAT(broken.output, StartsWith("diagnostics: invalid arguments: "));
}

// Runs a diagnostics call on the manual clock, moving time past the settle pause once it sleeps.
ToolResult settled_diagnostics(lsp_test::ManualRuntime& manual, DiagnosticsTool& tool, std::string const& args,
                               ToolContext context) {
    auto call = manual.runtime.spawn(tool.execute(args, std::move(context)));
    // Waits in real time, up to 60 s, until the call has started its 350 ms settle timer, then
    // advances past it.
    EXPECT_TRUE(manual.clock->wait_for_timer_within(std::chrono::milliseconds(350), std::chrono::seconds(60)));
    manual.clock->advance(std::chrono::milliseconds(350));
    // value() expects the spawned task to have finished without a runtime error.
    return call.wait().value();
}

TEST(DiagnosticsTool, PulledDiagnosticsFilteredSortedAndCut) {
    lsp_test::ManualRuntime manual;
    korvane::testing::TempDir dir;
    fs::path const ws = fs::canonical(dir.path());
    write(ws / "a.py", "x = 1\n");
    write(ws / "many.pyi", "y = 2\n");
    // Both entries use the fake server's pull mode; the extra "250" makes the .pyi server report
    // 250 warnings.
    LanguageServerTable table{{"py", fake_server({"pull"})}, {"pyi", fake_server({"pull", "250"})}};
    DiagnosticsTool tool(lsp_manager::new_manager(manual.runtime, table, 350), std::nullopt);
    struct Case {
        char const* args;
        std::string text;
    };
    Case const cases[] = {
        {R"({"file_path":"a.py"})", "Found 1 diagnostics:\na.py:1:1 [ERROR] pulled error"},
        {R"({"file_path":"a.py","severity":"warning"})",
         "Found 2 diagnostics:\na.py:1:1 [ERROR] pulled error\na.py:3:5 [WARN] 42 pulled warning (fake)"},
    };
    // The default error filter keeps only the error; the warning filter adds the warning, sorted
    // after it.
    for (Case const& c : cases) EXPECT_EQ(settled_diagnostics(manual, tool, c.args, context_in(ws)).output, c.text);

    std::string const many =
        settled_diagnostics(manual, tool, R"({"file_path":"many.pyi","severity":"all"})", context_in(ws)).output;
    std::vector<std::string> lines;
    // Splits on newlines; the bound at <= size also keeps a final empty piece, so the count is
    // exact.
    for (std::size_t at = 0; at <= many.size();) {
        std::size_t const end = std::min(many.find('\n', at), many.size());
        lines.push_back(many.substr(at, end - at));
        at = end + 1;
    }
    // One header, 200 listed diagnostics, and one omitted line for 250 - 200 = 50.
    ASSERT_EQ(lines.size(), 202u);
    EXPECT_EQ(lines[0], "Found 250 diagnostics:");
    EXPECT_EQ(lines[1], "many.pyi:1:1 [WARN] w0");
    EXPECT_EQ(lines[200], "many.pyi:200:1 [WARN] w199");
    EXPECT_EQ(lines[201], "… 50 more omitted");

    // Without a file: everything every server holds, full paths, errors first.
    ToolResult const all = diagnostics_call(manual.runtime, tool, R"({"severity":"warning"})", context_in(ws));
    // 252 is the 2 kept from a.py plus the 250 from many.pyi; paths are absolute, and a.py sorts
    // before many.pyi after the error.
    EXPECT_THAT(all.output,
                StartsWith("Found 252 diagnostics:\n" + (ws / "a.py").string() + ":1:1 [ERROR] pulled error\n" +
                           (ws / "a.py").string() + ":3:5 [WARN] 42 pulled warning (fake)\n" +
                           (ws / "many.pyi").string() + ":1:1 [WARN] w0\n"));
    // Now that servers are running, the invalid severity is reported.
    EXPECT_EQ(diagnostics_call(manual.runtime, tool, R"({"severity":"bogus"})", context_in(ws)).output,
              "diagnostics: invalid severity 'bogus'");

    // Cancelled during the settle pause.
    async::CancellationToken cancel;
    auto call = manual.runtime.spawn(tool.execute(R"({"file_path":"a.py"})", context_in(ws, cancel)));
    // Cancelled while sleeping in the settle pause; the clock is never advanced.
    ASSERT_TRUE(manual.clock->wait_for_timer_within(std::chrono::milliseconds(350), std::chrono::seconds(60)));
    cancel.cancel();
    EXPECT_EQ(call.wait()->output, "LSP diagnostics query cancelled.");
}

TEST(LspTool, AServerThatIsNotInstalledGivesTheFallBackAtOnce) {
    async::Runtime runtime;
    korvane::testing::TempDir dir;
    fs::path const ws = fs::canonical(dir.path());
    write(ws / "main.go", "package main\n");
    // A command that cannot be found gives the not-installed reason at once.
    LspTool tool(lsp_manager::new_manager(runtime, {{"go", {"korvane-missing-gopls", {"serve"}, {"go.mod"}}}}, 350),
                 std::nullopt);
    std::string const args = R"({"operation":"definition","file_path":"main.go","line":1,"character":1})";
    Answer const expected{
        std::string("LSP unavailable: language server 'korvane-missing-gopls' is not installed or not on PATH") +
            kFallBack,
        false};
    EXPECT_EQ(query(runtime, tool, args, context_in(ws)), expected);
    // Asked twice: the second call gives the same answer instead of waiting or failing another
    // way.
    EXPECT_EQ(query(runtime, tool, args, context_in(ws)), expected);
}

TEST(LspTool, AServerThatCrashesMidRequestGivesTheFallBack) {
    async::Runtime runtime;
    korvane::testing::TempDir dir;
    fs::path const ws = fs::canonical(dir.path());
    write(ws / "a.py", "x = 1\n");
    // In crash mode the fake server drops the stream during the request, and the client's error
    // text is passed on as the reason.
    LspTool tool(lsp_manager::new_manager(runtime, {{"py", fake_server({"crash"})}}, 350), std::nullopt);
    Answer const got =
        query(runtime, tool, R"({"operation":"hover","file_path":"a.py","line":1,"character":1})", context_in(ws));
    EXPECT_EQ(got, (Answer{std::string(R"(LSP unavailable: LSP textDocument/hover error: {"message":"language )"
                                       R"(server stream closed"})") +
                               kFallBack,
                           false}));
}

// The real servers: clangd and pylsp from Debian, typescript-language-server from npm.
LanguageServerTable real_servers() {
    LanguageServerTable table;
    table["cc"] = LanguageServerSpec{"clangd", {"--background-index=false"}, {"compile_flags.txt"}};
    table["py"] = LanguageServerSpec{"pylsp", {}, {"pyproject.toml", "setup.py"}};
    // The third server's executable is found relative to this source file.
    fs::path const tsls = korvane::testing::source_path(__FILE__).parent_path() /
                          "../../../../third_party/lsp-servers/node_modules/.bin/typescript-language-server";
    table["ts"] = LanguageServerSpec{fs::weakly_canonical(tsls).string(), {"--stdio"}, {"tsconfig.json"}};
    return table;
}

TEST(LspTool, RealServersAnswerDefinitionsReferencesAndHover) {
    async::Runtime runtime;
    korvane::testing::TempDir dir;
    fs::path const cpp = project(dir, "cpp_project");
    fs::path const py = project(dir, "py_project");
    fs::path const ts = project(dir, "ts_project");
    fs::path const ws = fs::canonical(dir.path());
    LspTool tool(lsp_manager::new_manager(runtime, real_servers(), 350), std::nullopt);
    struct Case {
        std::string args;
        std::string expected; // the whole answer, or a part of it for hover texts
        bool whole;
    };
    // Positions are one-based; hover cases match only part of the text, since the full hover
    // depends on the server.
    Case const cases[] = {
        {R"({"operation":"definition","file_path":"cpp_project/main.cc","line":4,"character":17})",
         "Found 1 semantic definitions:\ncpp_project/main.cc:1:5", true},
        {R"({"operation":"hover","file_path":"cpp_project/main.cc","line":4,"character":17})", "int add(int a, int b)",
         false},
        {R"({"operation":"references","file_path":"cpp_project/main.cc","line":1,"character":5})",
         "Found 2 semantic references:\ncpp_project/main.cc:1:5\ncpp_project/main.cc:4:17", true},
        {R"({"operation":"definition","file_path":"py_project/app.py","line":6,"character":7})",
         "Found 1 semantic definitions:\npy_project/app.py:1:5", true},
        {R"({"operation":"hover","file_path":"py_project/app.py","line":6,"character":7})", "Say hello to someone.",
         false},
        {R"({"operation":"definition","file_path":"ts_project/src/main.ts","line":3,"character":19})",
         "Found 1 semantic definitions:\nts_project/src/main.ts:1:10", true}, // the imported name
        {R"({"operation":"references","file_path":"ts_project/src/util.ts","line":1,"character":17})",
         "Found 4 semantic references:\nts_project/src/util.ts:1:17\nts_project/src/main.ts:1:10\n"
         "ts_project/src/main.ts:3:19\nts_project/src/main.ts:4:19",
         true},
        {R"({"operation":"hover","file_path":"ts_project/src/main.ts","line":3,"character":20})",
         "double(x: number): number", false},
        {R"({"operation":"hover","file_path":"py_project/app.py","line":99,"character":1})",
         std::string("LSP unavailable: line 99 is outside the file") + kFallBack, true},
    };
    // In this order: the references of util.ts are asked once main.ts is open in the server.
    for (Case const& c : cases) {
        // Every case, even the out-of-range line, must be an ordinary result, not an error.
        Answer const got = query(runtime, tool, c.args, context_in(ws));
        EXPECT_FALSE(got.error) << c.args;
        if (c.whole) {
            EXPECT_EQ(got.text, c.expected) << c.args;
        } else {
            EXPECT_THAT(got.text, HasSubstr(c.expected)) << c.args;
        }
    }
    (void)cpp;
    (void)py;
    (void)ts;
}

// Waits (in real time, bounded) until some running server has published diagnostics for `file`.
bool published(LspManager const& manager, fs::path const& file) {
    // 6000 rounds of 10 ms bound the wait at about 60 s.
    for (int i = 0; i < 6000; ++i) {
        for (auto const& client : manager.running_clients())
            if (!lsp_client::diagnostics_for(*client, file).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(DiagnosticsTool, RealServersPublishTheirDiagnostics) {
    lsp_test::ManualRuntime manual;
    korvane::testing::TempDir dir;
    project(dir, "cpp_project");
    project(dir, "py_project");
    fs::path const ws = fs::canonical(dir.path());
    auto manager = lsp_manager::new_manager(manual.runtime, real_servers(), 350);
    DiagnosticsTool tool(manager, std::nullopt);
    struct Case {
        char const* file;
        char const* expected;
    };
    Case const cases[] = {
        {"cpp_project/main.cc", "cpp_project/main.cc:5:20 [ERROR] undeclared_var_use Use of undeclared identifier "
                                "'missing_value' (clang)"},
        {"py_project/app.py", "py_project/app.py:7:7 [ERROR] undefined name 'undefined_name' (pyflakes)"},
    };
    for (Case const& c : cases) {
        std::string const args = std::string(R"({"file_path":")") + c.file + R"("})";
        auto call = manual.runtime.spawn(tool.execute(args, context_in(ws)));
        // The settle pause is on the manual clock: it ends once the server has spoken.
        ASSERT_TRUE(manual.clock->wait_for_timer_within(std::chrono::milliseconds(350), std::chrono::seconds(60)));
        // The manual clock is not advanced until the server has published, so the read after the
        // pause finds the diagnostics.
        ASSERT_TRUE(published(*manager, ws / c.file)) << c.file;
        manual.clock->advance(std::chrono::milliseconds(350));
        ToolResult const result = call.wait().value();
        // Only part is matched, since a server may report more than this one line.
        EXPECT_THAT(result.output, HasSubstr(c.expected)) << result.output;
    }
}

} // namespace
} // namespace nimbrell
