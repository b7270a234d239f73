// A byte-level BPE tokenizer loaded from the common tokenizer-definition JSON format ("version" 1.0:
// added tokens, normalizer, pre-tokenizer, model with vocabulary and merges). It encodes text the
// way the definition's reference encoders do: added tokens are cut out first (longest match wins),
// the rest goes through the normalizer, the pre-tokenizer sequence (regular-expression splits with
// Oniguruma patterns, then the byte-level mapping) and the BPE merges.
//
// Only what byte-level BPE definitions use is understood; a definition asking for anything else
// fails to load with a text that names it. A loaded tokenizer may be used by any number of threads
// at once: its only changing part, a cache of the merged words, has its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::tokenizer {

class Tokenizer {
public:
    // Parses and checks a definition; the error says what is wrong or unsupported.
    [[nodiscard]] static std::expected<std::unique_ptr<Tokenizer>, std::string> load(std::string_view definition);

    ~Tokenizer();
    Tokenizer(Tokenizer const&) = delete;
    Tokenizer& operator=(Tokenizer const&) = delete;

    // The token ids of `text`, without any special tokens added around it. Fails only on text that
    // is not valid UTF-8, or a byte the vocabulary cannot express.
    [[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string> encode(std::string_view text) const;
    // The number of tokens `encode` would give, without building the list.
    [[nodiscard]] std::expected<std::size_t, std::string> count(std::string_view text) const;

    struct Impl;

private:
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace korvane::tokenizer
