// Token counting throughput of our byte-level BPE encoder with the DeepSeek definition, on the
// tokenizer test corpus (code, prose, CJK). token_count_bench.js measures the reference encoder
// (the definition's own JS tokenizer under node) on the same texts; compare the MB/s figures.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/runtime/tokenizer.hpp"
#include "desktop/runtime/tokenizer_definitions.hpp"

namespace {

using korvane::tokenizer::Tokenizer;

std::string corpus_file(char const* name) {
    std::ifstream file(std::string(KORVANE_TOKEN_CORPUS) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The corpus as the context statistics see it: one text per paragraph.
std::vector<std::string> const& paragraphs() {
    static std::vector<std::string> const texts = [] {
        std::vector<std::string> out;
        for (char const* name : {"code.txt", "prose.txt", "cjk.txt"}) {
            std::string const text = corpus_file(name);
            std::size_t start = 0;
            while (start < text.size()) {
                std::size_t end = text.find("\n\n", start);
                if (end == std::string::npos) end = text.size();
                out.push_back(text.substr(start, end - start));
                start = end + 2;
            }
        }
        return out;
    }();
    return texts;
}

Tokenizer const& deepseek() {
    static auto const tokenizer = Tokenizer::load(korvane::tokenizer::deepseek_definition());
    return *tokenizer.value();
}

void BM_DeepSeekCount(benchmark::State& state) {
    auto const& texts = paragraphs();
    Tokenizer const& tokenizer = deepseek();
    std::size_t bytes = 0;
    for (auto const& text : texts) bytes += text.size();
    for (auto _ : state) {
        for (auto const& text : texts) benchmark::DoNotOptimize(tokenizer.count(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DeepSeekCount);

void BM_DeepSeekLoad(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Tokenizer::load(korvane::tokenizer::deepseek_definition()));
}
BENCHMARK(BM_DeepSeekLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
