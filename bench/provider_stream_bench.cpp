// Reading and assembling an OpenAI-compatible stream, against the cost of only reading it.
//
// A loopback server answers every request with the same server-sent-event body (text deltas of a
// few words each). BM_RawRead opens the request with the HTTP client and discards the body chunks
// as they come: the floor set by the socket, curl and the runtime. BM_ProviderStream makes the
// same request through the provider (body building, open, framing, chunk parsing, think-tag
// splitting, yield rules, timing marks) and pulls the ProviderEvents in batches, as the turn loop
// does. Their byte rates give the ratio; "tokens" counts the text events, "chunk_bytes" the size of
// the pieces the client hands over. BM_Assembly runs the provider's framing and chunk reading
// alone, on the body held in memory: the part of the provider's cost that no I/O hides.
//
// BM_EventLatency paces the events (one every 2 ms, each in its own write, stamped with the time it
// was written) and reports the median time from the write to the arrival of the body chunk (raw)
// and of the ProviderEvent (provider), and, as the machine's own floor, to the return of a
// blocking recv() on a plain socket of a thread that does nothing else (socket).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "engine/capabilities/provider/openai/openai_compat.hpp"
#include "engine/capabilities/provider/openai/openai_stream.hpp"

namespace {

namespace async = korvane::async;
namespace http = korvane::http;
namespace oc = nimbrell::openai_compat;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string event(std::string_view content) {
    return "data: {\"id\":\"chatcmpl-bench\",\"model\":\"bench\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" +
           std::string(content) + "\"}}]}\n\n";
}

// The body of the throughput runs: `events` text events, then the finish, usage and end marker.
std::string bulk_body(std::size_t events) {
    std::string body;
    static char const* words[] = {"The ", "quick ", "brown ", "fox ", "jumps ", "over ", "the ", "lazy ", "dog. "};
    for (std::size_t i = 0; i < events; ++i) body += event(words[i % 9]);
    body += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
    body += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":100}}\n\n";
    body += "data: [DONE]\n\n";
    return body;
}

// A loopback HTTP/1.1 server: reads one request per connection turn and answers it with `body`
// (Content-Length framing), or, in paced mode, with `paced_events` chunked events stamped with
// their write time.
class LoopbackServer {
public:
    explicit LoopbackServer(std::string body, std::size_t paced_events = 0)
        : body_(std::move(body)), paced_events_(paced_events) {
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
    ~LoopbackServer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            int const connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            int one = 1;
            ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread([this, connection] { answer(connection); }).detach();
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
        char buffer[65536];
        for (;;) {
            // One request: its head and a Content-Length body.
            std::size_t head_end;
            while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
                ssize_t const n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ::close(fd);
                    return;
                }
                request.append(buffer, static_cast<std::size_t>(n));
            }
            std::size_t length = 0;
            if (auto at = request.find("Content-Length: "); at != std::string::npos && at < head_end)
                length = std::stoul(request.substr(at + 16));
            while (request.size() < head_end + 4 + length) {
                ssize_t const n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ::close(fd);
                    return;
                }
                request.append(buffer, static_cast<std::size_t>(n));
            }
            request.erase(0, head_end + 4 + length);
            bool ok = paced_events_ == 0 ? send_bulk(fd) : send_paced(fd);
            if (!ok) {
                ::close(fd);
                return;
            }
        }
    }

    bool send_bulk(int fd) {
        std::string const head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + std::to_string(body_.size()) +
            "\r\n\r\n";
        return write_all(fd, head) && write_all(fd, body_);
    }

    bool send_paced(int fd) {
        if (!write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"))
            return false;
        auto chunk = [](std::string const& data) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", data.size());
            return std::string(size) + data + "\r\n";
        };
        for (std::size_t i = 0; i < paced_events_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!write_all(fd, chunk(event(std::to_string(now_ns()))))) return false;
        }
        std::string const tail = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
        return write_all(fd, chunk(tail) + "0\r\n\r\n");
    }

    std::string body_;
    std::size_t paced_events_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

http::Request request_for(std::string const& url) {
    http::Request request;
    request.method = "POST";
    request.url = url + "/chat/completions";
    request.headers.push_back({"content-type", "application/json"});
    request.body = R"({"model":"bench","messages":[{"role":"user","content":"go"}],"stream":true})";
    return request;
}

struct RawRead {
    std::size_t bytes = 0;
    std::size_t chunks = 0;
};

async::Task<RawRead> read_raw(http::Client client, http::Request request) {
    RawRead out;
    auto stream = co_await client.open(std::move(request), {});
    if (!stream) co_return out;
    while (auto chunk = co_await stream->next_chunk()) {
        if (!*chunk) break;
        out.bytes += (*chunk)->size();
        ++out.chunks;
    }
    co_return out;
}

struct Pulled {
    std::size_t events = 0;
    std::size_t texts = 0;
};

async::Task<Pulled> read_provider(std::shared_ptr<oc::OpenAiCompatProvider> provider) {
    Pulled out;
    std::vector<nimbrell::Message> const messages{nimbrell::message::user_message("go")};
    // Named: g++ 12 destroys a temporary argument of a coroutine inside co_await twice.
    oc::ChatOptions const options;
    auto stream = co_await provider->chat_with(messages, {}, options);
    if (!stream) co_return out;
    std::vector<nimbrell::ProviderEvent> batch;
    while (co_await (*stream)->next_batch(batch)) {
        for (auto const& e : batch) {
            ++out.events;
            out.texts += e.is<nimbrell::ProviderEvent::TextDelta>() ? 1 : 0;
        }
        batch.clear();
    }
    co_return out;
}

std::shared_ptr<oc::OpenAiCompatProvider> make_provider(async::Runtime& runtime, std::string const& url) {
    return oc::new_provider(runtime, oc::OpenAiCompatConfig::make("sk-bench", url, "bench")).value();
}

constexpr std::size_t kBulkEvents = 50'000;

void BM_RawRead(benchmark::State& state) {
    std::string const body = bulk_body(kBulkEvents);
    LoopbackServer server(body);
    async::Runtime runtime;
    http::Client client = http::Client::create(runtime, {}).value();
    std::size_t chunks = 0;
    for (auto _ : state) {
        RawRead const read = runtime.block_on(read_raw(client, request_for(server.url()))).value();
        if (read.bytes != body.size()) state.SkipWithError("short body");
        chunks += read.chunks;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["chunk_bytes"] =
        static_cast<double>(state.iterations() * body.size()) / static_cast<double>(std::max<std::size_t>(chunks, 1));
}
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProviderStream(benchmark::State& state) {
    std::string const body = bulk_body(kBulkEvents);
    LoopbackServer server(body);
    async::Runtime runtime;
    auto provider = make_provider(runtime, server.url());
    std::size_t texts = 0;
    for (auto _ : state) {
        Pulled const pulled = runtime.block_on(read_provider(provider)).value();
        if (pulled.texts != kBulkEvents) state.SkipWithError("missing events");
        texts += pulled.texts;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["tokens"] = benchmark::Counter(static_cast<double>(texts), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProviderStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parsing and assembly alone, without any I/O: the body fed in pieces of the size curl hands
// over.
void BM_Assembly(benchmark::State& state) {
    std::string const body = bulk_body(kBulkEvents);
    std::size_t const piece = static_cast<std::size_t>(state.range(0));
    std::vector<nimbrell::ProviderEvent> out;
    std::size_t texts = 0;
    for (auto _ : state) {
        oc::OpenAiStreamState parser("http://127.0.0.1/v1/chat/completions", "text/event-stream", nullptr);
        for (std::size_t at = 0; at < body.size(); at += piece) {
            parser.feed(std::string_view(body).substr(at, piece), out);
            for (auto const& e : out) texts += e.is<nimbrell::ProviderEvent::TextDelta>() ? 1 : 0;
            out.clear();
        }
        parser.end_of_body(out);
        out.clear();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["tokens"] = benchmark::Counter(static_cast<double>(texts), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Assembly)->Arg(16384)->Unit(benchmark::kMillisecond);

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The write time stamped into a text event or chunk ("content":"<ns>").
std::int64_t stamp_of(std::string_view text) {
    auto const at = text.find("\"content\":\"");
    if (at == std::string_view::npos) return 0;
    return std::atoll(std::string(text.substr(at + 11, 20)).c_str());
}

async::Task<std::vector<double>> raw_latencies(http::Client client, http::Request request) {
    std::vector<double> out;
    auto stream = co_await client.open(std::move(request), {});
    if (!stream) co_return out;
    while (auto chunk = co_await stream->next_chunk()) {
        if (!*chunk) break;
        std::int64_t const arrived = now_ns();
        if (std::int64_t const sent = stamp_of(**chunk); sent != 0)
            out.push_back(static_cast<double>(arrived - sent) / 1000.0);
    }
    co_return out;
}

async::Task<std::vector<double>> provider_latencies(std::shared_ptr<oc::OpenAiCompatProvider> provider) {
    std::vector<double> out;
    std::vector<nimbrell::Message> const messages{nimbrell::message::user_message("go")};
    // Named: g++ 12 destroys a temporary argument of a coroutine inside co_await twice.
    oc::ChatOptions const options;
    auto stream = co_await provider->chat_with(messages, {}, options);
    if (!stream) co_return out;
    std::vector<nimbrell::ProviderEvent> batch;
    while (co_await (*stream)->next_batch(batch)) {
        std::int64_t const arrived = now_ns();
        for (auto const& e : batch) {
            if (auto const* text = e.get_if<nimbrell::ProviderEvent::TextDelta>())
                out.push_back(static_cast<double>(arrived - std::atoll(text->text.c_str())) / 1000.0);
        }
        batch.clear();
    }
    co_return out;
}

// The same request on a plain blocking socket, read by this thread alone; the latency of every
// read that brings a stamp.
std::vector<double> socket_latencies(std::uint16_t port, http::Request const& request) {
    std::vector<double> out;
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return out;
    }
    std::string const head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(request.body.size()) + "\r\n\r\n" + request.body;
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    char buffer[65536];
    for (;;) {
        ssize_t const n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        std::int64_t const arrived = now_ns();
        std::string_view const got(buffer, static_cast<std::size_t>(n));
        if (std::int64_t const sent = stamp_of(got); sent != 0)
            out.push_back(static_cast<double>(arrived - sent) / 1000.0);
        if (got.find("\r\n0\r\n\r\n") != std::string_view::npos) break;
    }
    ::close(fd);
    return out;
}

void BM_EventLatency(benchmark::State& state) {
    LoopbackServer server("", 500);
    async::Runtime runtime;
    http::Client client = http::Client::create(runtime, {}).value();
    auto provider = make_provider(runtime, server.url());
    std::vector<double> socket;
    std::vector<double> raw;
    std::vector<double> assembled;
    for (auto _ : state) {
        auto s = socket_latencies(server.port(), request_for(server.url()));
        socket.insert(socket.end(), s.begin(), s.end());
        auto r = runtime.block_on(raw_latencies(client, request_for(server.url()))).value();
        raw.insert(raw.end(), r.begin(), r.end());
        auto p = runtime.block_on(provider_latencies(provider)).value();
        assembled.insert(assembled.end(), p.begin(), p.end());
    }
    state.counters["socket_median_us"] = median(socket);
    state.counters["raw_median_us"] = median(raw);
    state.counters["event_median_us"] = median(assembled);
}
BENCHMARK(BM_EventLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

BENCHMARK_MAIN();
