// Throughput of the stored-conversation form: reading and writing a 10,000-message conversation
// (user prompts, assistant rounds with reasoning, reasoning blocks, tool calls and usage, tool
// results with code and Chinese text) through engine/kernel/message_json.hpp, against the floor of
// a bare simdjson parse of the same bytes. A host loads and saves whole conversations on every
// session switch and turn end, so these two figures bound how long that takes. Reported in MB/s
// per benchmark, and at the end as ratios to the simdjson floor. By default each benchmark runs
// fifteen short times, the runs of all three shuffled together, so that a load that comes and goes
// on the machine weighs on the floor and on ours alike; the ratios take the median of each.
#include "base/json/reader.hpp"
#include "engine/kernel/message_json.hpp"

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace nimbrell;

constexpr std::size_t kMessages = 10'000;

// A deterministic text of about `bytes` bytes in the mix a conversation holds: code with quotes,
// backslashes and line breaks, prose, and some Chinese.
std::string filler(std::size_t bytes, std::size_t seed) {
    static constexpr std::string_view pieces[] = {
        "fn main() {\n    println!(\"hello, {}\", name);\n}\n",
        "The function reads the file and returns its lines. ",
        "路径 \"C:\\\\Users\\\\dev\\\\src\" 不存在，请检查后重试。",
        "\tif (x < 0) { return -1; } // negative input\n",
        "Reasoning: the test fails because the fixture is missing. ",
        "{\"key\": [1, 2, 3], \"nested\": {\"a\": null}}\n",
    };
    std::string out;
    for (std::size_t i = seed; out.size() < bytes; ++i) out += pieces[i % std::size(pieces)];
    return out;
}

MessageMeta meta_for(std::size_t i) {
    MessageMeta m;
    m.tokens = TokenUsage{static_cast<std::uint32_t>(12'000 + i), static_cast<std::uint32_t>(300 + i % 700),
                          static_cast<std::uint32_t>(8'000 + i)};
    m.elapsed_ms = 1'500 + i % 4'000;
    m.reasoning_elapsed_ms = 400 + i % 900;
    m.ctx_window = 128'000;
    m.used_tokens = static_cast<std::uint32_t>(12'000 + i);
    m.utilization = static_cast<float>(12'000 + i) / 128'000.0f;
    m.round = static_cast<std::uint32_t>(i % 40);
    m.turn_id = i / 40;
    m.request_id = i;
    m.provider_response_id = "chatcmpl-" + std::to_string(9'000'000 + i);
    m.provider_model = "deepseek-reasoner";
    m.session_id = "3f2b8c1e-0d7a-4b55-9e61-7c2f1a9d4e08";
    m.finish_reason = i % 2 == 0 ? "tool_calls" : "stop";
    m.first_token_ms = static_cast<std::uint32_t>(350 + i % 200);
    m.generation_ms = static_cast<std::uint32_t>(1'100 + i % 3'000);
    return m;
}

// Rounds of: a user prompt, an assistant message with reasoning and two tool calls, their two
// results, and an assistant answer; cut at exactly kMessages.
std::vector<Message> make_conversation() {
    std::vector<Message> out;
    out.reserve(kMessages);
    out.push_back(message::system_message(filler(2'000, 0)));
    for (std::size_t i = 0; out.size() < kMessages; ++i) {
        out.push_back(message::user_message(filler(200, i)));

        std::vector<ToolCall> calls{
            {"call_" + std::to_string(i) + "_0", "read_file",
             R"({"file_path":"src/module_)" + std::to_string(i) + R"(.rs","offset":1,"limit":200})"},
            {"call_" + std::to_string(i) + "_1", "grep", R"({"pattern":"fn \\w+\\(","path":"src","glob":"*.rs"})"},
        };
        Message assistant = message::assistant_with_tool_calls(filler(300, i + 1), std::move(calls));
        assistant.reasoning = filler(600, i + 2);
        assistant.reasoning_blocks.push_back(
            ReasoningBlock{filler(600, i + 2), "sig-" + std::to_string(i), "anthropic"});
        assistant.meta = meta_for(out.size());
        out.push_back(std::move(assistant));

        out.push_back(message::tool_result_message("call_" + std::to_string(i) + "_0", filler(1'500, i + 3), false));
        out.push_back(message::tool_result_message("call_" + std::to_string(i) + "_1", filler(400, i + 4), i % 7 == 0));

        Message answer = message::assistant_with_tool_calls(filler(500, i + 5), {});
        answer.meta = meta_for(out.size());
        out.push_back(std::move(answer));
    }
    out.resize(kMessages);
    return out;
}

struct Fixture {
    std::vector<Message> messages;
    std::string text;
    simdjson::padded_string padded;

    Fixture() : messages(make_conversation()), text(to_json_text(messages)), padded(text) {
        // The benchmark is meaningless unless the form round-trips.
        auto const back = korvane::json::read_text<std::vector<Message>>(text);
        if (!back || *back != messages || to_json_text(*back) != text) {
            std::fprintf(stderr, "conversation does not round-trip: %s\n",
                         back ? "values differ" : back.error().text().c_str());
            std::abort();
        }
    }
};

Fixture const& fixture() {
    static Fixture const f;
    return f;
}

void BM_SimdjsonParse(benchmark::State& state) {
    auto const& f = fixture();
    simdjson::dom::parser parser;
    for (auto _ : state) {
        auto doc = parser.parse(f.padded);
        if (doc.error() != simdjson::SUCCESS) state.SkipWithError("simdjson failed");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_SimdjsonParse)->Unit(benchmark::kMillisecond);

void BM_ReadConversation(benchmark::State& state) {
    auto const& f = fixture();
    for (auto _ : state) {
        auto messages = korvane::json::read_text<std::vector<Message>>(f.text);
        if (!messages) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(messages);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_ReadConversation)->Unit(benchmark::kMillisecond);

void BM_WriteConversation(benchmark::State& state) {
    auto const& f = fixture();
    for (auto _ : state) {
        std::string text = to_json_text(f.messages);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_WriteConversation)->Unit(benchmark::kMillisecond);

// Prints the usual table, then each throughput (the median over repetitions) as a ratio to the
// simdjson floor.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (Run const& run : runs) {
            auto const it = run.counters.find("bytes_per_second");
            if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
                rates_[run.run_name.function_name].push_back(it->second.value);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        auto const floor = median("BM_SimdjsonParse");
        if (floor <= 0) return;
        std::printf("\nconversation: %zu messages, %.1f MB\n", kMessages,
                    static_cast<double>(fixture().text.size()) / 1e6);
        for (auto const& [name, rates] : rates_)
            std::printf("%-24s %9.1f MB/s  %.3f x simdjson\n", name.c_str(), median(name) / 1e6, median(name) / floor);
    }

private:
    double median(std::string const& name) {
        auto rates = rates_[name];
        if (rates.empty()) return 0;
        std::sort(rates.begin(), rates.end());
        return rates[rates.size() / 2];
    }

    std::map<std::string, std::vector<double>> rates_;
};

} // namespace

int main(int argc, char** argv) {
    // The defaults come first, so that flags given on the command line override them.
    std::vector<char*> args{argv[0]};
    std::string repetitions = "--benchmark_repetitions=15";
    std::string min_time = "--benchmark_min_time=0.2";
    std::string interleaving = "--benchmark_enable_random_interleaving=true";
    for (std::string* flag : {&repetitions, &min_time, &interleaving}) args.push_back(flag->data());
    args.insert(args.end(), argv + 1, argv + argc);
    argc = static_cast<int>(args.size());
    argv = args.data();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    (void)fixture(); // built and checked before any timing
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
