/*
 * Decides whether an IP address may be contacted. parse_ip turns a literal into IpAddress bytes in
 * network order. check_address matches those bytes against fixed IPv4 and IPv6 ranges and returns
 * a refusal text on any hit. curl_resolve_value formats the pin for one address. An IPv6 address
 * that carries an IPv4 one is judged by its IPv4 part, and the policy can let only loopback
 * through.
 */
#include "engine/capabilities/tools/web_fetch/address_check.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace nimbrell::web_fetch {

namespace {

std::optional<std::string_view> ipv4_label(std::array<std::uint8_t, 4> const& a) {
    std::uint32_t const v =
        (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
    auto in = [&](std::uint32_t base, int bits) {
        std::uint32_t const mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return (v & mask) == base;
    };
    if (in(0x7F000000, 8)) return "loopback 127.0.0.0/8";
    if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16)) return "private network";
    if (in(0xA9FE0000, 16)) return "link-local / cloud metadata";
    if (v == 0xFFFFFFFF) return "broadcast";
    if (in(0xE0000000, 4)) return "multicast";
    if (v == 0) return "unspecified 0.0.0.0";
    if (in(0x00000000, 8)) return "reserved 0.0.0.0/8";
    if (in(0x64400000, 10)) return "CGNAT 100.64/10";
    if (in(0xF0000000, 4)) return "reserved 240.0.0.0/4";
    return std::nullopt;
}

std::string refusal(std::string const& shown, std::string_view label) {
    return "refusing to connect to " + shown + " (" + std::string(label) + ") \u2014 SSRF protection";
}

} // namespace

// A colon alone picks the family. inet_pton then accepts only a complete literal, so brackets, a
// port or a zone suffix give none.
std::optional<IpAddress> parse_ip(std::string_view text) {
    std::string const copy(text);
    IpAddress address;
    if (copy.find(':') == std::string::npos) {
        // inet_pton takes only the dotted quad of four decimal parts: "0177.0.0.1" and
        // "2130706433" are host names here, and the resolver's answer for them is checked.
        in_addr v4{};
        if (inet_pton(AF_INET, copy.c_str(), &v4) != 1) return std::nullopt;
        std::memcpy(address.bytes.data(), &v4, 4);
        return address;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
    address.v6 = true;
    std::memcpy(address.bytes.data(), &v6, 16);
    return address;
}

std::string to_string(IpAddress const& address) {
    // INET6_ADDRSTRLEN is large enough for either family.
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buffer, sizeof buffer);
    return buffer;
}

std::optional<std::string> check_address(IpAddress const& address, AddressPolicy const& policy) {
    auto const& b = address.bytes;
    if (!address.v6) {
        std::array<std::uint8_t, 4> const v4 = {b[0], b[1], b[2], b[3]};
        std::optional<std::string_view> const label = ipv4_label(v4);
        // With allow_loopback only 127/8 passes; every other labelled range is still refused.
        if (!label || (policy.allow_loopback && v4[0] == 127)) return std::nullopt;
        return refusal(to_string(address), *label);
    }
    // zero_80 means the first ten bytes are zero, which :: and ::1 share with the mapped and
    // compatible forms; those two are tested first.
    bool const zero_80 = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
    bool const all_zero = zero_80 && std::all_of(b.begin() + 10, b.end(), [](std::uint8_t x) { return x == 0; });
    bool const loopback = zero_80 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
    std::optional<std::string_view> label;
    if (all_zero) {
        label = "unspecified ::";
    } else if (loopback) {
        if (policy.allow_loopback) return std::nullopt;
        label = "loopback ::1";
    } else if (b[0] == 0xFF) {
        label = "multicast";
    } else if ((b[0] & 0xFE) == 0xFC) {
        label = "unique-local fc00::/7";
    } else if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) {
        label = "link-local fe80::/10";
    } else if (zero_80 && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xFF && b[11] == 0xFF))) {
        // An IPv4 address inside IPv6 (mapped ::ffff:a.b.c.d or compatible ::a.b.c.d) reaches the
        // IPv4 host: judge that one.
        IpAddress v4;
        std::copy(b.begin() + 12, b.end(), v4.bytes.begin());
        return check_address(v4, policy);
    }
    if (!label) return std::nullopt;
    return refusal(to_string(address), *label);
}

// E.g. host h, port 443 and ::1 give "h:443:[::1]". The brackets keep the IPv6 colons apart from
// the field separators.
std::string curl_resolve_value(std::string_view host, std::uint16_t port, IpAddress const& address) {
    std::string const shown = address.v6 ? "[" + to_string(address) + "]" : to_string(address);
    return std::string(host) + ":" + std::to_string(port) + ":" + shown;
}

} // namespace nimbrell::web_fetch
