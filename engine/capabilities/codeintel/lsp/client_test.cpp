/*
 * Exercises the language server client end to end against a scripted fake server: the handshake
 * and request numbering, start failures, answers to requests the server sends, the reader's
 * framing rules, failure of every request once the stream closes, the timeout and cancellation
 * notice, and diagnostics bookkeeping. Most tests start a real child process through start and
 * drive each request to completion with run. Methods named test/… are answered by the fake server,
 * which behaves according to the words passed to fake_server.
 */
#include "engine/capabilities/codeintel/lsp/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/async/runtime.hpp"
#include "engine/capabilities/codeintel/lsp/jsonrpc.hpp"
#include "engine/capabilities/codeintel/lsp/lsp_test_support.hpp"
#include "engine/capabilities/codeintel/lsp/uri.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell {
namespace {

namespace async = korvane::async;
using korvane::json::Value;
using lsp_test::fake_server;
using lsp_test::run;
using Reply = std::expected<Value, std::string>;

// Turns a failed handshake into an exception, so a test stops at once instead of using an empty
// client.
std::shared_ptr<LspClient> start(async::Runtime& runtime, std::filesystem::path const& root,
                                 LanguageServerSpec const& spec) {
    auto client = run(runtime, lsp_client::initialize_server(runtime, root, spec));
    if (!client) throw std::runtime_error(client.error());
    return *client;
}

// Sends one request with no cancellation token and blocks until it is answered, so requests issued
// in sequence reach the server in that order.
Reply ask(async::Runtime& runtime, std::shared_ptr<LspClient> const& client, std::string method,
          Value params = Value::object()) {
    return run(runtime, lsp_client::request(client, std::move(method), std::move(params), std::nullopt));
}

// What the server has received so far (this request included).
Value received(async::Runtime& runtime, std::shared_ptr<LspClient> const& client) {
    // A failed query falls back to a default Value instead of an error, so callers such as the
    // polling loop below keep going.
    auto list = ask(runtime, client, "test/received");
    return list ? *list : Value();
}

TEST(LspClient, HandshakeThenRequestsNumberedFromTwo) {
    async::Runtime runtime;
    korvane::testing::TempDir root;
    // The fake server is asked to choose utf-32, so the client must adopt the server's choice
    // instead of its UTF-16 default.
    auto client = start(runtime, root.path(), fake_server({"normal", "0", "utf-32"}));
    EXPECT_EQ(client->negotiated_encoding(), PositionEncoding::Utf32);
    EXPECT_FALSE(client->pull_diagnostics());
    EXPECT_EQ(ask(runtime, client, "test/echo", Value{{"a", 1}}), Value({{"a", 1}}));
    Value const seen = received(runtime, client);
    // Four messages: initialize (id 1), the initialized notification, the echo (id 2) and this
    // query (id 3); the notification carries no id, so ids count requests only.
    ASSERT_EQ(seen.size(), 4u) << seen.dump();
    std::string const root_uri = *lsp_client::file_path_to_uri(root.path());
    EXPECT_EQ(seen[0], Value({{"id", 1},
                              {"jsonrpc", "2.0"},
                              {"method", "initialize"},
                              {"params", lsp_client::initialize_params(root_uri)}}));
    // The handshake sends the root URI and no workspace folders.
    EXPECT_FALSE(seen[0]["params"].contains("workspaceFolders"));
    // All three position units are offered, so the server may pick any of them.
    EXPECT_EQ(seen[0]["params"]["capabilities"]["general"]["positionEncodings"], Value({"utf-8", "utf-16", "utf-32"}));
    EXPECT_EQ(seen[1], Value({{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", Value::object()}}));
    EXPECT_EQ(seen[2]["id"], 2);
    EXPECT_EQ(seen[3]["id"], 3);

    auto failed = ask(runtime, client, "test/error");
    // An error reply becomes the method name followed by the server's error object dumped as
    // compact JSON.
    EXPECT_EQ(failed.error(), R"(LSP test/error error: {"code":-32000,"message":"nope"})");
}

TEST(LspClient, StartFailures) {
    async::Runtime runtime;
    korvane::testing::TempDir root;
    auto missing = run(runtime, lsp_client::initialize_server(runtime, root.path(),
                                                              LanguageServerSpec{"korvane-no-such-server", {}, {}}));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("failed to spawn korvane-no-such-server: ")) << missing.error();
    // A relative root is refused before any process is started.
    auto relative = run(runtime, lsp_client::initialize_server(runtime, "rel/root", fake_server({"normal"})));
    EXPECT_EQ(relative.error(), "invalid project root for LSP: rel/root");
    // A server that exits before answering fails the handshake with the closed stream.
    LanguageServerSpec const exits_early{"/usr/bin/python3", {"-c", "import sys; sys.stdin.readline()"}, {}};
    // The child reads one line and exits without replying, so the initialize request fails with
    // the stream-closed error object.
    auto exits = run(runtime, lsp_client::initialize_server(runtime, root.path(), exits_early));
    EXPECT_EQ(exits.error(), R"(LSP initialize error: {"message":"language server stream closed"})");
}

TEST(LspClient, AnswersTheServersRequestsFromItsTable) {
    async::Runtime runtime;
    korvane::testing::TempDir root;
    auto client = start(runtime, root.path(), fake_server({"asks"}));
    // The fake server sends its own requests to the client and returns the client's answers to
    // them as a list.
    auto answers = ask(runtime, client, "test/asks");
    ASSERT_TRUE(answers) << answers.error();
    std::string const root_uri = *lsp_client::file_path_to_uri(root.path());
    // Configuration items get one null each, an edit is declined as read-only, workspace folders
    // list the root as one folder named workspace, and an unknown method gets -32601; ids of any
    // JSON type, including text and null, are echoed back.
    Value const expected = Value::parse(R"json([
      {"id":"cfg","jsonrpc":"2.0","result":[null,null,null]},
      {"id":null,"jsonrpc":"2.0","result":[]},
      {"id":7,"jsonrpc":"2.0","result":{"applied":false,"failureReason":"Nimbrell LSP integration is read-only"}},
      {"id":8,"jsonrpc":"2.0","result":{"success":false}},
      {"id":9,"jsonrpc":"2.0","result":null},
      {"id":10,"jsonrpc":"2.0","result":[{"name":"workspace","uri":")json" +
                                        root_uri + R"json("}]},
      {"id":11,"jsonrpc":"2.0","result":null},
      {"id":12,"jsonrpc":"2.0","result":null},
      {"error":{"code":-32601,"message":"unsupported server request: custom/unknown"},"id":13,"jsonrpc":"2.0"},
      {"id":14,"jsonrpc":"2.0","result":null}])json");
    EXPECT_EQ(*answers, expected);
    // Registered and then unregistered again.
    EXPECT_FALSE(client->pull_diagnostics());

    auto pulling = start(runtime, root.path(), fake_server({"pull"}));
    // A server started in pull mode leaves the client believing it offers textDocument/diagnostic.
    EXPECT_TRUE(pulling->pull_diagnostics());
}

// The raw bytes the server writes in answer to request 2 (its own reply must be among them).
Reply raw_answer(std::string const& frame) {
    async::Runtime runtime;
    korvane::testing::TempDir root;
    // Each case gets its own runtime and server, because several cases close the stream for good.
    auto client = start(runtime, root.path(), fake_server({"raw"}));
    return ask(runtime, client, "test/raw", Value{{"frame", frame}});
}

// Keeps the header text exactly as given, so malformed headers can be tested.
std::string frame(std::string const& header, std::string const& body) {
    return header + "\r\n\r\n" + body;
}

// A body with its header.
std::string framed(std::string const& body, std::string const& header_lines = "") {
    // Each of header_lines must already end in CRLF, since the Content-Length line is appended
    // directly after them.
    return header_lines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(LspClient, ReadsTheServersFramesAndClosesOnFramingFaults) {
    std::string const reply = R"({"id":2,"jsonrpc":"2.0","result":"ok"})";
    std::string const length = std::to_string(reply.size());
    std::string const closed = R"(LSP test/raw error: {"message":"language server stream closed"})";
    std::string padded = reply;
    // Trailing spaces keep the JSON valid, so a body exactly kMaxBody bytes long must still be
    // read.
    padded.resize(lsp_jsonrpc::kMaxBody, ' ');
    struct Case {
        std::string bytes;
        Reply expected;
    };
    // In order: spaces and a plus sign around the length are accepted; a non-JSON body and a
    // non-object are skipped; a lowercase header name closes the stream; a repeated header keeps
    // its last value, and a bad last value closes; a whitespace-only line ends the header; an
    // oversized length closes; an error member wins over result; a reply with neither yields null.
    Case const cases[] = {
        {frame("Content-Length:  +" + length + "  ", reply), Value("ok")},
        {framed("not json") + framed("[2]") + framed(reply), Value("ok")},
        {frame("content-length: " + length, reply), std::unexpected(closed)},
        {frame("Content-Length: 1\r\nContent-Length: " + length, reply), Value("ok")},
        {frame("Content-Length: " + length + "\r\nContent-Length: x", reply), std::unexpected(closed)},
        {"Content-Length: " + length + "\r\n    \r\n" + reply, Value("ok")},
        {frame("Content-Length: 16777217", ""), std::unexpected(closed)},
        {framed(padded), Value("ok")},
        {framed(R"({"id":2,"jsonrpc":"2.0","result":1,"error":{"c":1}})"),
         std::unexpected(std::string(R"(LSP test/raw error: {"c":1})"))},
        {framed(R"({"id":2,"jsonrpc":"2.0"})"), Value()},
    };
    for (Case const& c : cases) EXPECT_EQ(raw_answer(c.bytes), c.expected) << c.bytes.substr(0, 80);
}

TEST(LspClient, AServerThatCrashesFailsEveryWaitingAndLaterRequest) {
    async::Runtime runtime;
    korvane::testing::TempDir root;
    auto client = start(runtime, root.path(), fake_server({"crash"}));
    // Spawned rather than awaited, so both stay pending while the test keeps talking to the
    // server.
    auto first = runtime.spawn(lsp_client::request(client, "test/hang", Value::object(), std::nullopt));
    auto second = runtime.spawn(lsp_client::request(client, "test/hang", Value::object(), std::nullopt));
    // Both are on the wire once the server lists them.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        Value const seen = received(runtime, client);
        std::size_t hangs = 0;
        for (auto const& m : seen) hangs += m["method"] == "test/hang" ? 1 : 0;
        if (hangs == 2) break;
    }
    std::string const closed = R"({"message":"language server stream closed"})";
    // test/crash ends the server's output, so the request in flight and both hanging ones fail
    // with the closed-stream error object.
    EXPECT_EQ(ask(runtime, client, "test/crash").error(), "LSP test/crash error: " + closed);
    EXPECT_EQ(first.wait()->error(), "LSP test/hang error: " + closed);
    EXPECT_EQ(second.wait()->error(), "LSP test/hang error: " + closed);
    EXPECT_TRUE(client->stream_closed());
    // Once closed, a new request fails at once with a different text: no error object, only the
    // reason after a colon.
    EXPECT_EQ(ask(runtime, client, "test/late").error(), "LSP test/late: language server stream closed");
}

TEST(LspClient, TimeOutAfterThirtySecondsAndCancellationNotice) {
    // A manual clock lets the test step past the 30 second limit without really waiting.
    lsp_test::ManualRuntime manual;
    auto& runtime = manual.runtime;
    korvane::testing::TempDir root;
    auto client = start(runtime, root.path(), fake_server({"raw"}));
    // A reply whose id is text does not answer request 2.
    auto waiting = runtime.spawn(lsp_client::request(
        client, "test/raw", Value{{"frame", framed(R"({"id":"2","jsonrpc":"2.0","result":"ok"})")}}, std::nullopt));
    // Waits until the request has armed its reply timer; advancing earlier could pass before the
    // timer exists.
    ASSERT_TRUE(manual.clock->wait_for_timers(1, std::chrono::seconds(30)));
    manual.clock->advance(std::chrono::seconds(29));
    // At 29 s the timer is still pending; the final second fires it.
    EXPECT_EQ(manual.clock->pending_timers(), 1u);
    manual.clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(waiting.wait()->error(), "LSP test/raw: timed out");

    async::CancellationToken cancel;
    auto cancelled = runtime.spawn(lsp_client::request(client, "test/hang", Value::object(), cancel));
    // Waiting for the timer ensures request 3 is on the wire before it is cancelled, so a notice
    // for it can be sent.
    ASSERT_TRUE(manual.clock->wait_for_timers(1, std::chrono::seconds(30)));
    cancel.cancel();
    EXPECT_EQ(cancelled.wait()->error(), "LSP test/hang: cancelled");
    auto answered = runtime.spawn(lsp_client::request(client, "test/received", Value::object(), std::nullopt));
    Value const seen = *answered.wait().value();
    std::vector<Value> notices;
    for (auto const& m : seen)
        if (m["method"] == "$/cancelRequest") notices.push_back(m["params"]);
    // Only the cancelled request (id 3) was called off; the one that timed out was not.
    EXPECT_EQ(notices, std::vector<Value>{Value({{"id", 3}})});
}

TEST(LspClient, AFloodOfNotificationsLeavesTheLatestDiagnostics) {
    async::Runtime runtime;
    korvane::testing::TempDir root;
    auto client = start(runtime, root.path(), fake_server({"flood", "3000"}));
    std::string const uri = *lsp_client::file_path_to_uri(root / "flood.py");
    // The single reader handles the server's output in order, so the notifications sent before
    // each echo reply are recorded by the time it arrives.
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(ask(runtime, client, "test/echo", Value{{"uri", uri}}), Value({{"uri", uri}}));
    // The last publish before each reply carries 1 + 2999 % 3 = 3 diagnostics.
    auto const held = lsp_client::diagnostics_for(*client, root / "flood.py");
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[2].line, 3u);
    EXPECT_EQ(held[2].severity, DiagnosticSeverity::Information);
    // Paths are kept in normal form, so root/./flood.py finds the same entry.
    EXPECT_EQ(lsp_client::diagnostics_for(*client, root.path() / "." / "flood.py").size(), 3u);
}

TEST(LspClient, PublishedDiagnosticsReplaceOrRemoveADocumentsList) {
    DiagnosticsMap map;
    auto publish = [&](char const* json) { lsp_client::on_publish_diagnostics(Value::parse(json), map); };
    // The entry without a range is dropped, and the file URI becomes the plain path /w/a.py.
    publish(R"({"uri":"file:///w/a.py","diagnostics":[{"range":{"start":{"line":0,"character":0}},"message":"x"},
                {"message":"no range"}]})");
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->second.size(), 1u);
    EXPECT_EQ(map.begin()->second[0].path, "/w/a.py");
    // A non-file URI and a non-text uri leave the one existing entry untouched.
    publish(R"({"uri":"untitled:Untitled-1","diagnostics":[]})");
    publish(R"({"uri":7})");
    EXPECT_EQ(map.size(), 1u);
    // An empty list for the same document, spelt with a double slash, removes its entry because
    // paths are compared in normal form.
    publish(R"({"uri":"file:///w//a.py","diagnostics":[]})");
    EXPECT_TRUE(map.empty());
}

} // namespace
} // namespace nimbrell
