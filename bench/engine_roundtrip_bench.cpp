// A whole engine turn against a loopback model server, beside the least a program could do for it.
//
// The server (a thread of its own, one request at a time per connection, Content-Length framing,
// TCP_NODELAY) answers every request at once from a script: a tool call each round (read_file,
// grep and glob in turn, on a small fixture tree), the final answer in the last, as the
// OpenAI-compatible or the Anthropic API streams it (the second argument: 0 or 1). BM_EngineTurn
// runs the turn through the real provider of that form (one for all its turns, as a session keeps
// one, so its connection stays open as the floor's does) and the real built-in tools, the host
// reading every event. BM_Floor is one thread with a blocking libcurl easy handle posting the very request
// bytes the engine sent (recorded by the server) and reading each reply whole, then doing the
// round's file work directly: what is left is the socket, curl, the server and the files.
//
// Both report the wall time per round and the process's CPU time per round; the server stamps each
// request's arrival, so the rounds of the first and the last tenth of a turn give its growth (the
// request body itself grows with the conversation, for the floor too). The engine's turn also
// reports where a round's time goes inside it (EnginePhases), from stamps taken by thin wrappers
// around the provider, its stream and the tools; the floor reports its own three parts beside them
// (f_send_us, f_reply_us, f_work_us).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "base/async/runtime.hpp"
#include "engine/capabilities/provider/anthropic/anthropic.hpp"
#include "engine/capabilities/provider/openai/openai_compat.hpp"
#include "engine/capabilities/tools/builtin_tools.hpp"
#include "engine/kernel/agent/engine.hpp"
#include "engine/kernel/agent/turn_task.hpp"
#include "engine/kernel/tool.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace async = korvane::async;
namespace fs = std::filesystem;
namespace oc = nimbrell::openai_compat;
using namespace nimbrell;
using SteadyClock = std::chrono::steady_clock;

// The fixture tree the tools work on: a few folders of small source files.
struct Fixture {
    korvane::testing::TempDir dir;
    fs::path root;
    Fixture() : root(fs::canonical(dir.path())) {
        for (int folder = 0; folder < 4; ++folder) {
            fs::create_directories(root / "src" / ("m" + std::to_string(folder)));
            for (int file = 0; file < 8; ++file) {
                std::ofstream out(root / "src" / ("m" + std::to_string(folder)) /
                                  ("f" + std::to_string(file) + ".cpp"));
                for (int line = 0; line < 40; ++line) {
                    out << "int value_" << folder << "_" << file << "_" << line << " = " << line << "; // needle "
                        << (line % 7) << "\n";
                }
            }
        }
    }
};

// What round k does, the same in both runs.
struct RoundWork {
    std::string tool;
    std::string arguments; // JSON
};

RoundWork work_of(std::size_t round, fs::path const& root) {
    std::string const file =
        (root / "src" / ("m" + std::to_string(round % 4)) / ("f" + std::to_string(round % 8) + ".cpp")).string();
    switch (round % 3) {
        case 0:
            return {"read_file", korvane::json::Value{{"file_path", file}}.dump()};
        case 1:
            return {"grep", korvane::json::Value{{"pattern", "needle " + std::to_string(round % 7)},
                                                 {"path", (root / "src" / ("m" + std::to_string(round % 4))).string()}}
                                .dump()};
        default:
            return {"glob", korvane::json::Value{{"pattern", "**/f" + std::to_string(round % 8) + ".cpp"},
                                                 {"path", root.string()}}
                                .dump()};
    }
}

std::string sse(korvane::json::Value const& chunk) {
    return "data: " + chunk.dump() + "\n\n";
}

// The API a turn speaks.
enum class Form { OpenAi, Anthropic };

std::string anthropic_event(korvane::json::Value const& event) {
    return "event: " + event["type"].get<std::string>() + "\ndata: " + event.dump() + "\n\n";
}

// The Anthropic reply to request k.
std::string anthropic_reply_body(std::size_t k, std::size_t rounds, fs::path const& root) {
    using korvane::json::Value;
    std::string body = anthropic_event(
        Value{{"type", "message_start"},
              {"message",
               Value{{"id", "msg_bench"}, {"model", "bench"}, {"usage", Value{{"input_tokens", 1000 + 50 * k}}}}}});
    if (k < rounds) {
        RoundWork const work = work_of(k, root);
        body += anthropic_event(Value{{"type", "content_block_start"},
                                      {"index", 0},
                                      {"content_block", Value{{"type", "tool_use"},
                                                              {"id", "toolu_" + std::to_string(k)},
                                                              {"name", work.tool},
                                                              {"input", Value::object()}}}});
        body +=
            anthropic_event(Value{{"type", "content_block_delta"},
                                  {"index", 0},
                                  {"delta", Value{{"type", "input_json_delta"}, {"partial_json", work.arguments}}}});
    } else {
        body += anthropic_event(Value{
            {"type", "content_block_start"}, {"index", 0}, {"content_block", Value{{"type", "text"}, {"text", ""}}}});
        body += anthropic_event(Value{{"type", "content_block_delta"},
                                      {"index", 0},
                                      {"delta", Value{{"type", "text_delta"}, {"text", "All done."}}}});
    }
    body += anthropic_event(Value{{"type", "content_block_stop"}, {"index", 0}});
    body += anthropic_event(Value{{"type", "message_delta"},
                                  {"delta", Value{{"stop_reason", k < rounds ? "tool_use" : "end_turn"}}},
                                  {"usage", Value{{"output_tokens", 20}}}});
    body += anthropic_event(Value{{"type", "message_stop"}});
    return body;
}

// The reply to request k of a turn of `rounds` tool rounds.
std::string reply_body(std::size_t k, std::size_t rounds, fs::path const& root, Form form) {
    using korvane::json::Value;
    if (form == Form::Anthropic) return anthropic_reply_body(k, rounds, root);
    std::string body;
    if (k < rounds) {
        RoundWork const work = work_of(k, root);
        Value call{{"index", 0},
                   {"id", "call_" + std::to_string(k)},
                   {"type", "function"},
                   {"function", Value{{"name", work.tool}, {"arguments", work.arguments}}}};
        body += sse(Value{
            {"id", "chatcmpl-bench"},
            {"model", "bench"},
            {"choices", Value::array({Value{{"index", 0}, {"delta", Value{{"tool_calls", Value::array({call})}}}}})}});
        body += sse(
            Value{{"choices",
                   Value::array({Value{{"index", 0}, {"delta", Value::object()}, {"finish_reason", "tool_calls"}}})}});
    } else {
        body +=
            sse(Value{{"id", "chatcmpl-bench"},
                      {"model", "bench"},
                      {"choices", Value::array({Value{{"index", 0}, {"delta", Value{{"content", "All done."}}}}})}});
        body += sse(Value{
            {"choices", Value::array({Value{{"index", 0}, {"delta", Value::object()}, {"finish_reason", "stop"}}})}});
    }
    body += sse(Value{{"choices", Value::array()},
                      {"usage", Value{{"prompt_tokens", 1000 + 50 * k}, {"completion_tokens", 20}}}});
    body += "data: [DONE]\n\n";
    return body;
}

// Answers the requests of one turn in order, again from the start after reset(). It keeps the
// request bodies only while asked to (the floor's recording turn): a copy of every body, which grows
// with the conversation, landed on fresh pages whenever the turn came on a new connection (a thread
// of its own here), and those page faults, some 170 µs a round, were the server's and not the
// engine's.
class ScriptServer {
public:
    ScriptServer(std::size_t rounds, fs::path const& root, Form form) {
        for (std::size_t k = 0; k <= rounds; ++k) replies_.push_back(reply_body(k, rounds, root, form));
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        std::lock_guard const held(lock_);
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        for (auto& worker : workers_) worker.join();
    }
    ScriptServer(ScriptServer const&) = delete;
    ScriptServer& operator=(ScriptServer const&) = delete;

    [[nodiscard]] std::string root_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] std::string url() const { return root_url() + "/v1"; }

    void reset() {
        std::lock_guard const held(lock_);
        next_ = 0;
        bodies_.clear();
        arrivals_.clear();
    }
    // Whether the bodies of later requests are kept for bodies().
    void record_bodies(bool on) {
        std::lock_guard const held(lock_);
        record_bodies_ = on;
    }
    [[nodiscard]] std::vector<std::string> bodies() const {
        std::lock_guard const held(lock_);
        return bodies_;
    }
    [[nodiscard]] std::vector<SteadyClock::time_point> arrivals() const {
        std::lock_guard const held(lock_);
        return arrivals_;
    }

private:
    void serve() {
        for (;;) {
            int const connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            int one = 1;
            ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard const held(lock_);
            connections_.push_back(connection);
            workers_.emplace_back([this, connection] { answer(connection); });
        }
    }

    static bool write_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t const n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void answer(int fd) {
        std::string request;
        std::vector<char> buffer(1 << 16);
        for (;;) {
            std::size_t head_end;
            while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
                ssize_t const n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) return;
                request.append(buffer.data(), static_cast<std::size_t>(n));
            }
            std::size_t length = 0;
            std::string head = request.substr(0, head_end);
            std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
            if (auto at = head.find("content-length: "); at != std::string::npos)
                length = std::stoul(head.substr(at + 16));
            while (request.size() < head_end + 4 + length) {
                ssize_t const n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) return;
                request.append(buffer.data(), static_cast<std::size_t>(n));
            }
            std::string reply;
            {
                std::lock_guard const held(lock_);
                arrivals_.push_back(SteadyClock::now());
                if (record_bodies_) bodies_.push_back(request.substr(head_end + 4, length));
                std::size_t const k = std::min(next_++, replies_.size() - 1);
                reply = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                        std::to_string(replies_[k].size()) + "\r\n\r\n" + replies_[k];
            }
            request.erase(0, head_end + 4 + length);
            if (!write_all(fd, reply)) return;
        }
    }

    std::vector<std::string> replies_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
    std::size_t next_ = 0;
    bool record_bodies_ = false;
    std::vector<std::string> bodies_;
    std::vector<SteadyClock::time_point> arrivals_;
};

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Mean gap between consecutive arrivals over the first and the last tenth of the turn, in µs.
std::pair<double, double> tenths(std::vector<SteadyClock::time_point> const& arrivals) {
    if (arrivals.size() < 3) return {0, 0};
    std::size_t const gaps = arrivals.size() - 1;
    std::size_t const tenth = std::max<std::size_t>(1, gaps / 10);
    auto mean = [&](std::size_t from) {
        return std::chrono::duration<double, std::micro>(arrivals[from + tenth] - arrivals[from]).count() /
               static_cast<double>(tenth);
    };
    return {mean(0), mean(gaps - tenth)};
}

struct Tenths {
    double first = 0;
    double last = 0;
    void add(std::pair<double, double> t) {
        first += t.first;
        last += t.second;
    }
};

void report(benchmark::State& state, std::size_t rounds, SteadyClock::duration elapsed, double cpu, Tenths tenths) {
    double const iterations = static_cast<double>(state.iterations());
    double const per_round = static_cast<double>(rounds + 1) * iterations;
    state.counters["us_per_round"] = std::chrono::duration<double, std::micro>(elapsed).count() / per_round;
    state.counters["cpu_us_per_round"] = cpu * 1e6 / per_round;
    state.counters["first_tenth_us"] = tenths.first / iterations;
    state.counters["last_tenth_us"] = tenths.last / iterations;
}

// When the engine itself reached the points that bound a round's phases, stamped by a thin wrapper
// around the provider, its stream and the tools (each a direct call through): the request handed
// to the provider, the stream returned (response head read), the finish event handed to the turn,
// a tool's start and its end.
struct EngineMarks {
    std::mutex lock;
    std::vector<SteadyClock::time_point> chat;     // the turn called the provider
    std::vector<SteadyClock::time_point> head;     // the provider returned the open stream
    std::vector<SteadyClock::time_point> finish;   // the stream handed over its finish event
    std::vector<SteadyClock::time_point> tool_in;  // a tool started
    std::vector<SteadyClock::time_point> tool_out; // a tool ended
    void stamp(std::vector<SteadyClock::time_point>& into) {
        auto const now = SteadyClock::now();
        std::lock_guard const held(lock);
        into.push_back(now);
    }
};

class TimedStream final : public ProviderStream {
public:
    TimedStream(std::unique_ptr<ProviderStream> inner, EngineMarks* marks) : inner_(std::move(inner)), marks_(marks) {}
    async::Task<std::optional<ProviderEvent>> next() override {
        std::optional<ProviderEvent> event = co_await inner_->next();
        if (event && event->is<ProviderEvent::Finish>()) marks_->stamp(marks_->finish);
        co_return event;
    }
    async::Task<bool> next_batch(std::vector<ProviderEvent>& out) override {
        std::size_t const before = out.size();
        bool const more = co_await inner_->next_batch(out);
        for (std::size_t i = before; i < out.size(); ++i) {
            if (out[i].is<ProviderEvent::Finish>()) marks_->stamp(marks_->finish);
        }
        co_return more;
    }

private:
    std::unique_ptr<ProviderStream> inner_;
    EngineMarks* marks_;
};

class TimedProvider final : public Provider {
public:
    TimedProvider(std::shared_ptr<Provider> inner, EngineMarks* marks) : inner_(std::move(inner)), marks_(marks) {}
    std::string_view name() const override { return inner_->name(); }
    std::uint32_t context_window() const override { return inner_->context_window(); }
    bool supports_images() const override { return inner_->supports_images(); }
    std::vector<std::string> models() const override { return inner_->models(); }
    void set_session_id(std::string id) override { inner_->set_session_id(std::move(id)); }
    async::Task<std::expected<std::unique_ptr<ProviderStream>, ProviderFailure>>
    chat(std::span<Message const> messages, std::span<ToolDefinition const> tools,
         RequestOptions const& options) override {
        marks_->stamp(marks_->chat);
        auto opened = co_await inner_->chat(messages, tools, options);
        marks_->stamp(marks_->head);
        if (!opened) co_return opened;
        co_return std::make_unique<TimedStream>(std::move(*opened), marks_);
    }

private:
    std::shared_ptr<Provider> inner_;
    EngineMarks* marks_;
};

class TimedTool final : public Tool {
public:
    TimedTool(std::shared_ptr<Tool> inner, EngineMarks* marks) : inner_(std::move(inner)), marks_(marks) {}
    std::string name() const override { return inner_->name(); }
    std::string description() const override { return inner_->description(); }
    korvane::json::Value parameters() const override { return inner_->parameters(); }
    bool requires_approval(std::string_view arguments) const override { return inner_->requires_approval(arguments); }
    bool is_read_only() const override { return inner_->is_read_only(); }
    bool is_file_reader() const override { return inner_->is_file_reader(); }
    bool parallel_safe(std::string_view arguments) const override { return inner_->parallel_safe(arguments); }
    std::string approval_text(std::string_view arguments) const override { return inner_->approval_text(arguments); }
    std::optional<std::string> approval_group(std::string_view arguments) const override {
        return inner_->approval_group(arguments);
    }
    std::optional<ToolPolicyStop> policy_stop(ToolResult const& result) const override {
        return inner_->policy_stop(result);
    }
    async::Task<ToolResult> execute(std::string arguments, ToolContext context) override {
        marks_->stamp(marks_->tool_in);
        ToolResult result = co_await inner_->execute(std::move(arguments), std::move(context));
        marks_->stamp(marks_->tool_out);
        co_return result;
    }

private:
    std::shared_ptr<Tool> inner_;
    EngineMarks* marks_;
};

// The round's split inside the engine, summed over tool rounds: the kernel from a tool's end to
// the next request (results, the next round's request build), the provider's request build and
// send (to the server's arrival stamp), the server and the response head back, the reply read to
// its finish, the kernel from the finish to the tool's start, and the tool (also by kind of tool).
struct EnginePhases {
    double after_tool = 0;
    double provider_send = 0;
    double first_byte = 0;
    double reply = 0;
    double before_tool = 0;
    double tool = 0;
    std::array<double, 3> tool_by_kind{}; // read_file, grep, glob (round k runs kind k % 3)
    std::array<std::size_t, 3> rounds_by_kind{};
    std::size_t rounds = 0;
    void add(EngineMarks const& marks, std::vector<SteadyClock::time_point> const& arrivals) {
        auto us = [](auto from, auto to) { return std::chrono::duration<double, std::micro>(to - from).count(); };
        std::size_t const tool_rounds = std::min({marks.chat.size(), marks.head.size(), marks.finish.size(),
                                                  marks.tool_in.size(), marks.tool_out.size(), arrivals.size()});
        for (std::size_t k = 0; k < tool_rounds; ++k) {
            if (k > 0) after_tool += us(marks.tool_out[k - 1], marks.chat[k]);
            provider_send += us(marks.chat[k], arrivals[k]);
            first_byte += us(arrivals[k], marks.head[k]);
            reply += us(marks.head[k], marks.finish[k]);
            before_tool += us(marks.finish[k], marks.tool_in[k]);
            tool += us(marks.tool_in[k], marks.tool_out[k]);
            tool_by_kind[k % 3] += us(marks.tool_in[k], marks.tool_out[k]);
            ++rounds_by_kind[k % 3];
            ++rounds;
        }
    }
    void report(benchmark::State& state) const {
        if (rounds < 2) return;
        double const n = static_cast<double>(rounds);
        state.counters["k_after_tool_us"] = after_tool / (n - 1);
        state.counters["p_build_send_us"] = provider_send / n;
        state.counters["p_first_byte_us"] = first_byte / n;
        state.counters["p_reply_us"] = reply / n;
        state.counters["k_before_tool_us"] = before_tool / n;
        state.counters["t_tool_us"] = tool / n;
        char const* const kinds[] = {"t_read_file_us", "t_grep_us", "t_glob_us"};
        for (std::size_t kind = 0; kind < 3; ++kind) {
            if (rounds_by_kind[kind] > 0)
                state.counters[kinds[kind]] = tool_by_kind[kind] / static_cast<double>(rounds_by_kind[kind]);
        }
    }
};

// When the host saw the events that bound a round's phases.
struct Marks {
    std::vector<SteadyClock::time_point> started; // TurnStarted
    std::vector<SteadyClock::time_point> opened;  // StreamOpened
    std::vector<SteadyClock::time_point> batch;   // ToolBatchStarted
    std::vector<SteadyClock::time_point> results; // ToolCallResult
};

async::Task<std::uint64_t> drive_one_turn(TurnHandle handle, Marks* marks) {
    (void)unbounded_send_turn_control(handle.control, TurnControl::UserInput{"work through the tree", {}});
    std::uint64_t events = 0;
    for (;;) {
        std::optional<EngineEvent> event = co_await handle.events.recv();
        if (!event) break;
        ++events;
        auto const now = SteadyClock::now();
        if (event->is<EngineEvent::TurnStarted>()) marks->started.push_back(now);
        if (event->is<EngineEvent::StreamOpened>()) marks->opened.push_back(now);
        if (event->is<EngineEvent::ToolCallStarted>()) marks->batch.push_back(now);
        if (event->is<EngineEvent::ToolCallResult>()) marks->results.push_back(now);
        if (event->is<EngineEvent::TurnComplete>())
            (void)unbounded_send_turn_control(handle.control, TurnControl::Stop{});
    }
    (void)co_await handle.task.join();
    co_return events;
}

// The round's phases, summed over rounds: from the last tool result (or the turn's start) to the
// request's arrival at the server (kernel, request build, send), from there to the stream's opening
// (the reply's head and first bytes), from there to the tool batch (reply to its end, kernel), and
// the tool itself.
struct Phases {
    double build_send = 0;
    double open = 0;
    double stream = 0;
    double tool = 0;
    std::size_t rounds = 0;
    void add(Marks const& marks, std::vector<SteadyClock::time_point> const& arrivals) {
        auto us = [](auto from, auto to) { return std::chrono::duration<double, std::micro>(to - from).count(); };
        std::size_t const tool_rounds =
            std::min({marks.batch.size(), marks.results.size(), marks.opened.size(), arrivals.size()});
        for (std::size_t k = 0; k < tool_rounds; ++k) {
            auto const before = k == 0 ? marks.started.front() : marks.results[k - 1];
            build_send += us(before, arrivals[k]);
            open += us(arrivals[k], marks.opened[k]);
            stream += us(marks.opened[k], marks.batch[k]);
            tool += us(marks.batch[k], marks.results[k]);
            ++rounds;
        }
    }
    void report(benchmark::State& state) const {
        if (rounds == 0) return;
        double const n = static_cast<double>(rounds);
        state.counters["build_send_us"] = build_send / n;
        state.counters["open_us"] = open / n;
        state.counters["stream_us"] = stream / n;
        state.counters["tool_us"] = tool / n;
    }
};

// The provider of the form, talking to the server; null with `error` set when it cannot be made.
std::shared_ptr<Provider> make_provider(async::Runtime& runtime, ScriptServer const& server, Form form,
                                        std::string* error) {
    if (form == Form::Anthropic) {
        auto provider = nimbrell::anthropic::new_provider(
            runtime, nimbrell::anthropic::AnthropicConfig("sk-bench", server.root_url(), "bench"));
        if (!provider) {
            *error = provider.error().message;
            return nullptr;
        }
        return *provider;
    }
    auto provider = oc::new_provider(runtime, oc::OpenAiCompatConfig::make("sk-bench", server.url(), "bench"));
    if (!provider) {
        *error = provider.error().message;
        return nullptr;
    }
    return *provider;
}

// One engine turn of `rounds` tool rounds through `provider`; the server records what it was sent.
bool engine_turn(async::Runtime& runtime, ToolMap const& map, std::shared_ptr<Provider> provider, fs::path const& root,
                 std::string* error, Marks* marks, EngineMarks* engine_marks = nullptr) {
    std::shared_ptr<Provider> model = std::move(provider);
    std::vector<std::string> const names{"read_file", "grep", "glob"};
    std::shared_ptr<ToolMap> timed_map;
    ToolMap const* tools = &map;
    if (engine_marks) {
        model = std::make_shared<TimedProvider>(model, engine_marks);
        timed_map = new_tool_map();
        for (std::string const& name : names) {
            if (auto tool = tool::registry_get(*tool::registry_subset(map, std::span(&name, 1)), name))
                tool::register_tool(*timed_map, std::make_shared<TimedTool>(tool, engine_marks));
        }
        tools = timed_map.get();
    }
    EngineBuilder builder = engine::builder_set_tools(engine::builder_set_provider(engine::engine_builder_new(), model),
                                                      tool::registry_subset(*tools, names));
    builder.working_dir = root;
    auto engine = engine::build_engine(std::move(builder));
    if (!engine) {
        *error = engine.error();
        return false;
    }
    auto read = runtime.block_on(drive_one_turn(engine::start_turn(runtime, std::move(*engine)), marks));
    if (!read) {
        *error = read.error().message;
        return false;
    }
    return true;
}

struct Tools {
    korvane::testing::TempDir engine_home;
    std::shared_ptr<ToolMap> map = new_tool_map();
    explicit Tools(async::Runtime& runtime) {
        EngineDirs dirs;
        dirs.home = fs::canonical(engine_home.path());
        tools::BuiltinToolOptions options;
        options.switches = {};
        tools::register_builtin_tools(*map, runtime, dirs, options);
    }
};

void BM_EngineTurn(benchmark::State& state) {
    std::size_t const rounds = static_cast<std::size_t>(state.range(0));
    Form const form = state.range(1) == 0 ? Form::OpenAi : Form::Anthropic;
    Fixture fixture;
    ScriptServer server(rounds, fixture.root, form);
    async::Runtime runtime;
    Tools tools(runtime);
    // One provider for every turn, as a session keeps its own: its set-up (trust roots, client,
    // the connection and the server's thread for it) is no part of a round, nor of the floor's.
    std::string error;
    std::shared_ptr<Provider> const provider = make_provider(runtime, server, form, &error);
    if (!provider) {
        state.SkipWithError(error.c_str());
        return;
    }
    SteadyClock::duration elapsed{};
    double cpu = 0;
    Tenths growth;
    Phases phases;
    EnginePhases split;
    for (auto _ : state) {
        server.reset();
        Marks marks;
        EngineMarks engine_marks;
        double const cpu_before = cpu_seconds();
        auto const started = SteadyClock::now();
        if (!engine_turn(runtime, *tools.map, provider, fixture.root, &error, &marks, &engine_marks)) {
            state.SkipWithError(error.c_str());
            return;
        }
        elapsed += SteadyClock::now() - started;
        cpu += cpu_seconds() - cpu_before;
        if (server.arrivals().size() != rounds + 1) {
            state.SkipWithError("the turn did not make one request a round");
            return;
        }
        growth.add(tenths(server.arrivals()));
        phases.add(marks, server.arrivals());
        split.add(engine_marks, server.arrivals());
    }
    report(state, rounds, elapsed, cpu, growth);
    phases.report(state);
    split.report(state);
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

// The round's file work done directly: read the file, scan the folder, walk the tree.
std::size_t direct_work(std::size_t round, fs::path const& root) {
    std::size_t seen = 0;
    fs::path const folder = root / "src" / ("m" + std::to_string(round % 4));
    switch (round % 3) {
        case 0: {
            std::ifstream in(folder / ("f" + std::to_string(round % 8) + ".cpp"));
            std::string line;
            while (std::getline(in, line)) seen += line.size();
            break;
        }
        case 1: {
            std::string const needle = "needle " + std::to_string(round % 7);
            for (auto const& entry : fs::recursive_directory_iterator(folder)) {
                if (!entry.is_regular_file()) continue;
                std::ifstream in(entry.path());
                std::string line;
                while (std::getline(in, line)) seen += line.find(needle) != std::string::npos ? 1 : 0;
            }
            break;
        }
        default: {
            std::string const name = "f" + std::to_string(round % 8) + ".cpp";
            for (auto const& entry : fs::recursive_directory_iterator(root))
                seen += entry.path().filename() == name ? 1 : 0;
            break;
        }
    }
    return seen;
}

void BM_Floor(benchmark::State& state) {
    std::size_t const rounds = static_cast<std::size_t>(state.range(0));
    Form const form = state.range(1) == 0 ? Form::OpenAi : Form::Anthropic;
    Fixture fixture;
    ScriptServer server(rounds, fixture.root, form);
    std::vector<std::string> bodies;
    {
        // The request bytes the engine sends, recorded from one turn of its own.
        async::Runtime runtime;
        Tools tools(runtime);
        std::string error;
        Marks marks;
        server.record_bodies(true);
        std::shared_ptr<Provider> provider = make_provider(runtime, server, form, &error);
        if (!provider || !engine_turn(runtime, *tools.map, std::move(provider), fixture.root, &error, &marks)) {
            state.SkipWithError(error.c_str());
            return;
        }
        server.record_bodies(false);
        bodies = server.bodies();
    }
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers =
        curl_slist_append(headers, form == Form::Anthropic ? "x-api-key: sk-bench" : "Authorization: Bearer sk-bench");
    headers = curl_slist_append(headers, "Expect:");
    std::string const url =
        form == Form::Anthropic ? server.root_url() + "/v1/messages" : server.url() + "/chat/completions";
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    SteadyClock::duration elapsed{};
    double cpu = 0;
    Tenths growth;
    std::size_t sink = 0;
    // The floor's own split, summed over tool rounds: the post to the server's arrival stamp, from
    // there to the reply read whole, and the file work.
    double send_us = 0;
    double reply_us = 0;
    double work_us = 0;
    std::size_t split_rounds = 0;
    auto us = [](auto from, auto to) { return std::chrono::duration<double, std::micro>(to - from).count(); };
    for (auto _ : state) {
        server.reset();
        std::vector<std::array<SteadyClock::time_point, 3>> stamps(bodies.size());
        double const cpu_before = cpu_seconds();
        auto const started = SteadyClock::now();
        for (std::size_t k = 0; k < bodies.size(); ++k) {
            reply.clear();
            stamps[k][0] = SteadyClock::now();
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bodies[k].data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodies[k].size()));
            if (curl_easy_perform(curl) != CURLE_OK) {
                state.SkipWithError("curl failed");
                break;
            }
            stamps[k][1] = SteadyClock::now();
            if (k < rounds) sink += direct_work(k, fixture.root);
            stamps[k][2] = SteadyClock::now();
        }
        elapsed += SteadyClock::now() - started;
        cpu += cpu_seconds() - cpu_before;
        std::vector<SteadyClock::time_point> const arrivals = server.arrivals();
        growth.add(tenths(arrivals));
        for (std::size_t k = 0; k < std::min<std::size_t>(rounds, arrivals.size()); ++k) {
            send_us += us(stamps[k][0], arrivals[k]);
            reply_us += us(arrivals[k], stamps[k][1]);
            work_us += us(stamps[k][1], stamps[k][2]);
            ++split_rounds;
        }
    }
    benchmark::DoNotOptimize(sink);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    report(state, rounds, elapsed, cpu, growth);
    if (split_rounds > 0) {
        double const n = static_cast<double>(split_rounds);
        state.counters["f_send_us"] = send_us / n;
        state.counters["f_reply_us"] = reply_us / n;
        state.counters["f_work_us"] = work_us / n;
    }
}

BENCHMARK(BM_Floor)->ArgsProduct({{20, 100}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_EngineTurn)->ArgsProduct({{20, 100}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
