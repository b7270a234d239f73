/*
 * Runs a language server as a child process and exchanges JSON-RPC frames with it over its
 * standard input and output. `initialize_server` spawns the process on a strand, starts a
 * background reader on that strand and then sends `initialize` and `initialized`; the resulting
 * `LspClient` and the reader share one `LspClientShared`. `request` registers a reply slot under
 * its id before writing, and the reader fills that slot when the response arrives, answers the
 * server's own requests and stores published diagnostics per file. Writes go out one whole frame
 * at a time through a one-permit semaphore. When the output ends every waiting request fails, and
 * destroying the client kills the process and cancels the reader.
 */
#include "engine/capabilities/codeintel/lsp/client.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/oneshot.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/process/child_process.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/codeintel/lsp/jsonrpc.hpp"
#include "engine/capabilities/codeintel/lsp/uri.hpp"
#include "engine/capabilities/world/tool_paths.hpp"

namespace nimbrell {

namespace async = korvane::async;
namespace process = korvane::process;
using korvane::json::Value;

namespace {

// Upper bound on bytes per read of the server's output; a frame split over several reads is put
// back together by the frame reader.
constexpr std::size_t kReadChunk = 8192;

// A reply as the reader delivers it: the `result`, or the `error` value.
struct Reply {
    // With `is_error` set, `value` holds the response's `error` member; a response with neither
    // `result` nor `error` leaves `value` default-constructed.
    bool is_error = false;
    Value value;
};

// Keys the diagnostics and version maps by the lexically normal path, so "src/./a.rs" and
// "src/a.rs" share one entry; no file system lookup is made, so links are not resolved.
std::string document_key(std::filesystem::path const& path) {
    return path.lexically_normal().native();
}

} // namespace

// State reached both from the client and from the background reader; the reader holds its own
// reference, so this lives on after the client is destroyed until the reader ends.
struct LspClientShared {
    std::string root_uri;
    boost::asio::strand<async::Executor> strand;
    std::shared_ptr<process::Child> child;

    std::mutex replies_lock;
    // One reply slot per request awaiting its response, keyed by request id and guarded by
    // `replies_lock`; the reader fills and erases a slot on the response, and the requester erases
    // it when it gives up.
    std::unordered_map<std::uint64_t, async::OneshotSender<Reply>> pending_replies;
    // Set once by the reader when the output ends; `request` reads it under `replies_lock` before
    // adding a slot.
    std::atomic<bool> stream_closed{false};

    mutable std::mutex diagnostics_lock;
    // Latest diagnostics per document, written by publish notifications and read by the lookup
    // functions, always under `diagnostics_lock`.
    DiagnosticsMap published_diagnostics;

    // The server's standard input: one whole frame at a time, first come first served.
    async::Semaphore server_input{1};
    // Whether diagnostics are pulled: set from the `initialize` result or a dynamic registration
    // of textDocument/diagnostic, cleared when that registration is withdrawn.
    std::atomic<bool> pull_diagnostics{false};

    // All operations on the child's pipes run on this strand, so reads and writes never run at
    // once on two threads.
    explicit LspClientShared(async::Executor executor) : strand(boost::asio::make_strand(executor)) {}
};

// `fetch_add` hands back the value before the increment, so concurrent requests each get a
// distinct id.
std::uint64_t take_request_id(LspClient& client) {
    return client.next_id_.fetch_add(1);
}

namespace {

// Takes the shared state by value so it stays alive until the write on the strand completes.
async::Task<std::expected<void, std::string>> write_on_strand(std::shared_ptr<LspClientShared> shared,
                                                              std::string frame) {
    co_return co_await shared->child->write_stdin(std::move(frame));
}

// Serialises `message` compactly (keys in ascending order) and writes it as one frame.
async::Task<std::expected<void, std::string>> write_message(std::shared_ptr<LspClientShared> shared,
                                                            Value const& message) {
    // Serialisation can throw; the exception's text becomes the error instead of escaping the
    // coroutine.
    std::string body;
    try {
        body = message.dump();
    } catch (std::exception const& error) {
        co_return std::unexpected(std::string(error.what()));
    }
    std::string frame = lsp_jsonrpc::frame_message(body);
    // The permit is held until the write finishes, so a second message waits rather than
    // interleaving its bytes with this frame.
    async::SemaphorePermit permit = co_await shared->server_input.acquire();
    // The child's pipes are driven from its strand only.
    if (shared->strand.running_in_this_thread()) co_return co_await shared->child->write_stdin(std::move(frame));
    // Otherwise the write is started on the strand and awaited from here, with its result passed
    // back unchanged.
    auto strand = shared->strand;
    co_return co_await boost::asio::co_spawn(strand, write_on_strand(shared, std::move(frame)),
                                             boost::asio::use_awaitable);
}

// A message with no `id`, so the server sends no response to it.
Value notification(std::string const& method, Value params) {
    Value message = Value::object();
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    message["params"] = std::move(params);
    return message;
}

// True when any object in the array has a string `method` equal to `method`; a null or non-array
// list gives false.
bool has_method_entry(Value const* list, std::string_view method) {
    if (list == nullptr || !list->is_array()) return false;
    for (auto const& item : *list) {
        if (!item.is_object()) continue;
        auto const found = item.find("method");
        if (found != item.end() && found->is_string() && found->get_ref<std::string const&>() == method) return true;
    }
    return false;
}

// Follows a JSON pointer such as "/params/items", giving nullptr rather than throwing when a step
// is missing, the pointer is malformed or a step meets the wrong kind of value.
Value const* pointer(Value const& value, char const* path) {
    try {
        Value::json_pointer const at(path);
        if (!value.contains(at)) return nullptr;
        return &value.at(at);
    } catch (std::exception const&) {
        return nullptr;
    }
}

// The answer to one request of the server.
Value answer_server_request(LspClientShared& shared, Value const& request) {
    // Requires `request` to have an `id`, as `dispatch` checks, and echoes it so the server can
    // match the answer. A request without a string method is handled as the empty method and falls
    // to the error branch.
    Value answer = Value::object();
    answer["id"] = request["id"];
    answer["jsonrpc"] = "2.0";
    auto const method_it = request.find("method");
    std::string const method =
        method_it != request.end() && method_it->is_string() ? method_it->get<std::string>() : std::string();
    if (method == "workspace/applyEdit") {
        answer["result"] = Value{{"applied", false}, {"failureReason", "Nimbrell LSP integration is read-only"}};
    } else if (method == "window/showDocument") {
        answer["result"] = Value{{"success", false}};
    } else if (method == "workspace/configuration") {
        Value result = Value::array();
        // One null per requested item, leaving each setting at the server's default; three items
        // give [null, null, null].
        if (Value const* items = pointer(request, "/params/items"); items != nullptr && items->is_array())
            for (std::size_t i = 0; i < items->size(); ++i) result.push_back(nullptr);
        answer["result"] = std::move(result);
    } else if (method == "client/registerCapability") {
        // A registration list that includes textDocument/diagnostic switches to pulling
        // diagnostics; any registration is acknowledged with a null result.
        if (has_method_entry(pointer(request, "/params/registrations"), "textDocument/diagnostic"))
            shared.pull_diagnostics = true;
        answer["result"] = nullptr;
    } else if (method == "client/unregisterCapability") {
        // The protocol spells the key "unregisterations"; some servers write it correctly.
        Value const* list = pointer(request, "/params/unregisterations");
        if (list == nullptr) list = pointer(request, "/params/unregistrations");
        if (has_method_entry(list, "textDocument/diagnostic")) shared.pull_diagnostics = false;
        answer["result"] = nullptr;
    } else if (method == "window/showMessageRequest" || method == "window/workDoneProgress/create") {
        answer["result"] = nullptr;
    } else if (method == "workspace/workspaceFolders") {
        // Reports the project root as the only workspace folder.
        answer["result"] = Value::array({Value{{"name", "workspace"}, {"uri", shared.root_uri}}});
    } else {
        answer.erase("result");
        // -32601 is the JSON-RPC "method not found" code; the message carries the method name.
        answer["error"] = Value{{"code", -32601}, {"message", "unsupported server request: " + method}};
    }
    return answer;
}

// Handles one body from the server.
async::Task<void> dispatch(std::shared_ptr<LspClientShared> shared, std::string body) {
    // Parsing does not throw; unparsable text or a non-object body is dropped. A body with an `id`
    // and no `method` is a response, one with both is a request from the server, and one with only
    // `method` is a notification.
    Value message = Value::parse(body, nullptr, false);
    if (message.is_discarded() || !message.is_object()) co_return;
    auto const id = message.find("id");
    bool const has_method = message.contains("method");
    if (id != message.end() && !has_method) {
        // Only non-negative integer ids can be ours, since ids are unsigned; an id of -1 or "7" is
        // ignored.
        bool const usable = id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0);
        if (!usable) co_return;
        Reply reply;
        if (auto const error = message.find("error"); error != message.end()) {
            reply.is_error = true;
            reply.value = std::move(*error);
        } else if (auto const result = message.find("result"); result != message.end()) {
            reply.value = std::move(*result);
        }
        // Lookup and erase happen under the lock, so a requester that gave up and removed its slot
        // never gets this reply; a response to an unknown id is dropped.
        std::lock_guard lock(shared->replies_lock);
        auto const slot = shared->pending_replies.find(id->get<std::uint64_t>());
        if (slot != shared->pending_replies.end()) {
            (void)std::move(slot->second).send(std::move(reply));
            shared->pending_replies.erase(slot);
        }
        co_return;
    }
    if (id != message.end() && has_method) {
        // The reader runs on the strand, so `write_message` writes the answer directly; a failed
        // write is ignored.
        Value const answer = answer_server_request(*shared, message);
        (void)co_await write_message(shared, answer);
        co_return;
    }
    auto const method = message.find("method");
    // Every notification other than publishDiagnostics is ignored.
    if (method != message.end() && method->is_string() &&
        method->get_ref<std::string const&>() == "textDocument/publishDiagnostics") {
        auto const params = message.find("params");
        if (params == message.end()) co_return;
        std::lock_guard lock(shared->diagnostics_lock);
        lsp_client::on_publish_diagnostics(*params, shared->published_diagnostics);
    }
}

async::Task<void> read_output(std::shared_ptr<LspClientShared> shared) {
    // Complete bodies are dispatched and awaited one by one before more output is read, so
    // messages are handled in arrival order.
    lsp_jsonrpc::FrameReader frames;
    while (!frames.stopped()) {
        while (auto body = frames.next()) co_await dispatch(shared, std::move(*body));
        if (frames.stopped()) break;
        auto chunk = co_await shared->child->read_stdout(kReadChunk);
        // A failed read or an empty chunk counts as end of output; `finish` tells the frame reader
        // no more input follows.
        if (!chunk || chunk->empty()) {
            frames.finish();
            break;
        }
        frames.feed(*chunk);
    }
    // Closed: set before draining, so that a request either is drained or sees the flag.
    shared->stream_closed = true;
    // The slots are taken under the lock and answered outside it; each waiting request then fails
    // with "language server stream closed" in its error text.
    std::unordered_map<std::uint64_t, async::OneshotSender<Reply>> waiting;
    {
        std::lock_guard lock(shared->replies_lock);
        waiting.swap(shared->pending_replies);
    }
    for (auto& [id, slot] : waiting) {
        Reply closed;
        closed.is_error = true;
        closed.value = Value{{"message", "language server stream closed"}};
        (void)std::move(slot).send(std::move(closed));
    }
}

// The reader runs on the child's strand, as its pipes require.
async::Task<void> run_reader(std::shared_ptr<LspClientShared> shared) {
    auto strand = shared->strand;
    co_await boost::asio::co_spawn(strand, read_output(std::move(shared)), boost::asio::use_awaitable);
}

// Drops the slot so a late response for `id` is discarded.
void remove_pending(LspClientShared& shared, std::uint64_t id) {
    std::lock_guard lock(shared.replies_lock);
    shared.pending_replies.erase(id);
}

// Writes the cancellation notice and reports that it is done.
async::Task<void> send_cancel_notice(std::shared_ptr<LspClientShared> shared, std::uint64_t id,
                                     async::OneshotSender<bool> done) {
    // The notice names the abandoned request's id; `done` is sent even when the write failed, so
    // the waiting caller returns at once instead of at its limit.
    Value params = Value::object();
    params["id"] = id;
    (void)co_await write_message(shared, notification("$/cancelRequest", std::move(params)));
    (void)std::move(done).send(true);
}

} // namespace

LspClient::LspClient(async::Runtime& runtime, std::shared_ptr<LspClientShared> shared,
                     std::shared_ptr<async::TaskGroup> reader)
    : runtime_(runtime), shared_(std::move(shared)), reader_(std::move(reader)) {}

LspClient::~LspClient() {
    // The reader sees the end of the output and lets go of the process.
    if (shared_->child) shared_->child->kill();
    if (reader_) reader_->cancel();
}

std::string const& LspClient::root_uri() const {
    return shared_->root_uri;
}
bool LspClient::pull_diagnostics() const {
    return shared_->pull_diagnostics.load();
}
bool LspClient::stream_closed() const {
    return shared_->stream_closed.load();
}
// -1 when no child process is held.
int LspClient::pid() const {
    return shared_->child ? shared_->child->pid() : -1;
}

void LspClient::forget_diagnostics(std::filesystem::path const& path) {
    std::lock_guard lock(shared_->diagnostics_lock);
    shared_->published_diagnostics.erase(document_key(path));
}

void LspClient::record_diagnostics(Value const& params) {
    std::lock_guard lock(shared_->diagnostics_lock);
    lsp_client::on_publish_diagnostics(params, shared_->published_diagnostics);
}

// Versions are keyed like diagnostics, by the normalised path; a document never given a version
// has none.
std::optional<std::int64_t> LspClient::document_version(std::filesystem::path const& path) const {
    std::lock_guard lock(versions_lock_);
    auto const found = document_versions_.find(document_key(path));
    if (found == document_versions_.end()) return std::nullopt;
    return found->second;
}

void LspClient::set_document_version(std::filesystem::path const& path, std::int64_t version) {
    std::lock_guard lock(versions_lock_);
    document_versions_[document_key(path)] = version;
}

namespace lsp_client {

// Announces UTF-8, UTF-16 and UTF-32 positions so the server can pick one, which
// `position_encoding` reads from the result; workspace edits are declined here, as in the answer
// to workspace/applyEdit.
Value initialize_params(std::string const& root_uri) {
    Value capabilities = Value::object();
    capabilities["general"]["positionEncodings"] = Value::array({"utf-8", "utf-16", "utf-32"});
    Value& text = capabilities["textDocument"];
    text["definition"]["dynamicRegistration"] = true;
    text["diagnostic"]["dynamicRegistration"] = true;
    text["hover"]["dynamicRegistration"] = true;
    text["publishDiagnostics"]["relatedInformation"] = true;
    text["references"]["dynamicRegistration"] = true;
    text["synchronization"]["didChange"] = true;
    text["synchronization"]["didOpen"] = true;
    capabilities["workspace"]["applyEdit"] = false;
    capabilities["workspace"]["configuration"] = true;
    capabilities["workspace"]["workspaceFolders"] = true;
    Value params = Value::object();
    params["capabilities"] = std::move(capabilities);
    params["clientInfo"] = Value{{"name", "nimbrell-capabilities"}, {"version", "5.2.3"}};
    params["processId"] = nullptr;
    params["rootUri"] = root_uri;
    return params;
}

// Order: spawn, start the reader, send `initialize`, read the encoding and diagnostic mode, then
// send `initialized`; the reader must run before `initialize` goes out, since only it delivers the
// response.
async::Task<std::expected<std::shared_ptr<LspClient>, std::string>>
initialize_server(async::Runtime& runtime, std::filesystem::path root, LanguageServerSpec spec) {
    auto root_uri = file_path_to_uri(root);
    if (!root_uri) co_return std::unexpected("invalid project root for LSP: " + tool_paths::path_text_plain(root));
    auto shared = std::make_shared<LspClientShared>(runtime.executor());
    shared->root_uri = *root_uri;
    process::SpawnOptions options;
    options.argv.push_back(spec.command);
    for (auto const& arg : spec.args) options.argv.push_back(arg);
    options.cwd = root;
    options.stdin_mode = process::Stdio::Pipe;
    options.stdout_mode = process::Stdio::Pipe;
    // The server's error output is discarded rather than piped, so nothing has to drain it.
    options.stderr_mode = process::Stdio::Null;
    options.new_process_group = true;
    // Spawned with the strand as executor, which ties its pipes to that strand.
    auto child = process::Child::spawn(shared->strand, options);
    if (!child) co_return std::unexpected("failed to spawn " + spec.command + ": " + child.error());
    shared->child = std::shared_ptr<process::Child>(std::move(*child));
    auto reader = std::make_shared<async::TaskGroup>(runtime, async::CancellationToken{});
    reader->spawn(run_reader(shared));
    auto client = std::make_shared<LspClient>(runtime, shared, std::move(reader));
    // On any failure below the client is dropped, which kills the process.
    auto result = co_await request(client, "initialize", initialize_params(*root_uri), std::nullopt);
    if (!result) co_return std::unexpected(std::move(result.error()));
    client->set_negotiated_encoding(position_encoding(*result));
    // A provider that is present and neither null nor false, such as `true` or an options object,
    // means the server answers pulled diagnostics.
    if (Value const* provider = pointer(*result, "/capabilities/diagnosticProvider");
        provider != nullptr && !provider->is_null() && !(provider->is_boolean() && !provider->get<bool>()))
        shared->pull_diagnostics = true;
    // The `initialized` notice follows the `initialize` response, as the protocol requires before
    // other messages.
    auto notified = co_await send_notification(client, "initialized", Value::object());
    if (!notified) co_return std::unexpected(std::move(notified.error()));
    co_return client;
}

async::Task<std::expected<Value, std::string>> request(std::shared_ptr<LspClient> client, std::string method,
                                                       Value params, std::optional<async::CancellationToken> cancel) {
    auto shared = client->shared();
    // Id and slot are taken before writing, so a fast response already finds its slot.
    std::uint64_t const id = take_request_id(*client);
    auto [slot, reply] = async::oneshot<Reply>();
    {
        std::lock_guard lock(shared->replies_lock);
        // The reader sets `stream_closed` before taking the slots under this same lock, so a slot
        // added here is either answered by the reader or the request is refused now.
        if (shared->stream_closed) co_return std::unexpected("LSP " + method + ": language server stream closed");
        shared->pending_replies.insert_or_assign(id, std::move(slot));
    }
    Value message = Value::object();
    message["id"] = id;
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    message["params"] = std::move(params);
    auto written = co_await write_message(shared, message);
    if (!written) {
        remove_pending(*shared, id);
        co_return std::unexpected(std::move(written.error()));
    }
    async::Clock& clock = client->runtime().clock();
    std::expected<std::optional<Reply>, async::TimedOut> waited = std::unexpected(async::TimedOut{});
    if (cancel) {
        // Cancellation races the reply, and the reply is itself bounded by `kRequestLimit`.
        auto raced = co_await async::race(*cancel, async::with_timeout(clock, kRequestLimit, reply.recv()));
        // Cancelled: the slot goes first so a late response is dropped, then the server is told in
        // the background.
        if (!raced) {
            remove_pending(*shared, id);
            // Bounded: a server that stopped reading its input must not hold the caller.
            auto [done, finished] = async::oneshot<bool>();
            client->background().spawn(send_cancel_notice(shared, id, std::move(done)));
            auto const noticed = co_await async::with_timeout(clock, kCancelNoticeLimit, finished.recv());
            (void)noticed;
            co_return std::unexpected("LSP " + method + ": cancelled");
        }
        waited = std::move(*raced);
    } else {
        waited = co_await async::with_timeout(clock, kRequestLimit, reply.recv());
    }
    // Timed out: the slot is removed so a response arriving later is discarded.
    if (!waited) {
        remove_pending(*shared, id);
        co_return std::unexpected("LSP " + method + ": timed out");
    }
    // The sender was destroyed without a reply.
    if (!*waited) {
        remove_pending(*shared, id);
        co_return std::unexpected("LSP " + method + ": response channel closed");
    }
    Reply& got = **waited;
    // An error response, including the one the reader sends when the output ends, is returned as
    // text with the error value as JSON.
    if (got.is_error) {
        remove_pending(*shared, id);
        co_return std::unexpected("LSP " + method + " error: " + got.value.dump());
    }
    co_return std::move(got.value);
}

// `line` and `character` go out as given, so they must already be in the negotiated encoding, as
// `position_at` produces; `context`, when given, becomes `params.context`.
async::Task<std::expected<Value, std::string>> request_at_position(std::shared_ptr<LspClient> client,
                                                                   std::string method, std::filesystem::path path,
                                                                   std::uint32_t line, std::uint32_t character,
                                                                   std::optional<Value> context,
                                                                   std::optional<async::CancellationToken> cancel) {
    auto uri = file_path_to_uri(path);
    if (!uri) co_return std::unexpected(std::move(uri.error()));
    Value params = Value::object();
    params["textDocument"]["uri"] = *uri;
    params["position"]["line"] = line;
    params["position"]["character"] = character;
    if (context) params["context"] = std::move(*context);
    co_return co_await request(std::move(client), std::move(method), std::move(params), std::move(cancel));
}

async::Task<std::expected<void, std::string>> send_notification(std::shared_ptr<LspClient> client, std::string method,
                                                                Value params) {
    co_return co_await write_message(client->shared(), notification(method, std::move(params)));
}

// Ignored unless it is an object with a string `uri` that maps to a file path. Each publication
// replaces the file's whole list; items `diagnostic_from_json` rejects are dropped, and an empty
// result erases the entry, so a server that clears a file removes it here.
void on_publish_diagnostics(Value const& params, DiagnosticsMap& map) {
    if (!params.is_object()) return;
    auto const uri = params.find("uri");
    if (uri == params.end() || !uri->is_string()) return;
    auto const path = uri_to_file_path(uri->get_ref<std::string const&>());
    if (!path) return;
    std::string const shown = tool_paths::path_text_plain(*path);
    std::vector<LspDiagnostic> list;
    if (auto const items = params.find("diagnostics"); items != params.end() && items->is_array()) {
        for (auto const& item : *items)
            if (auto diagnostic = lsp_json::diagnostic_from_json(item, shown)) list.push_back(std::move(*diagnostic));
    }
    if (list.empty()) {
        map.erase(document_key(*path));
    } else {
        map.insert_or_assign(document_key(*path), std::move(list));
    }
}

// Converts a position in `text` to the server's units with the encoding chosen at initialisation.
std::expected<LspPosition, std::string> position_at(LspClient const& client, std::string_view text, std::uint32_t line,
                                                    std::uint32_t character) {
    return to_lsp_position(text, line, character, client.negotiated_encoding());
}

// Returns a copy made under the lock; a file with no entry gives an empty list.
std::vector<LspDiagnostic> diagnostics_for(LspClient const& client, std::filesystem::path const& path) {
    auto const& shared = client.shared();
    std::lock_guard lock(shared->diagnostics_lock);
    auto const found = shared->published_diagnostics.find(document_key(path));
    if (found == shared->published_diagnostics.end()) return {};
    return found->second;
}

// Concatenates every file's list in the map's iteration order, copied under the lock.
std::vector<LspDiagnostic> all_diagnostics(LspClient const& client) {
    auto const& shared = client.shared();
    std::lock_guard lock(shared->diagnostics_lock);
    std::vector<LspDiagnostic> out;
    for (auto const& [path, list] : shared->published_diagnostics) out.insert(out.end(), list.begin(), list.end());
    return out;
}

} // namespace lsp_client
} // namespace nimbrell
