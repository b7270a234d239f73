// SipHash-1-3 with both keys zero, fed as a byte stream: the stable 64-bit hash that path
// fingerprints and token-count cache keys are made of (stored keys must not change between runs).
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

namespace korvane::ids {

class SipHasher13 {
public:
    void write(std::string_view bytes) {
        for (char c : bytes) write_byte(static_cast<unsigned char>(c));
    }

    void write_u64(std::uint64_t value) {
        for (int i = 0; i < 8; ++i) write_byte(static_cast<unsigned char>(value >> (8 * i)));
    }

    void write_byte(unsigned char byte) {
        tail_ |= static_cast<std::uint64_t>(byte) << (8 * (length_ % 8));
        ++length_;
        if (length_ % 8 == 0) {
            compress(tail_);
            tail_ = 0;
        }
    }

    std::uint64_t finish() {
        std::uint64_t const last = tail_ | (static_cast<std::uint64_t>(length_ & 0xFF) << 56);
        compress(last);
        v2_ ^= 0xFF;
        round();
        round();
        round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    void compress(std::uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }

    void round() {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = std::rotl(v2_, 32);
    }

    std::uint64_t v0_ = 0x736f6d6570736575ULL;
    std::uint64_t v1_ = 0x646f72616e646f6dULL;
    std::uint64_t v2_ = 0x6c7967656e657261ULL;
    std::uint64_t v3_ = 0x7465646279746573ULL;
    std::uint64_t tail_ = 0;
    std::uint64_t length_ = 0;
};

} // namespace korvane::ids
