// The address policy of the network tools: which IP addresses a fetch chosen by the model may
// reach. Loopback, private, link-local (cloud metadata), multicast, broadcast, shared (CGNAT) and
// reserved ranges are refused, also when an IPv6 address carries an IPv4 one (mapped or
// compatible). A fetch resolves a name once, checks every answer and pins its connection to them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrell::web_fetch {

// One IPv4 or IPv6 address.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{}; // IPv4 in the first four
    friend bool operator==(IpAddress const&, IpAddress const&) = default;
};

// The address written exactly as `text` (dotted quad, or IPv6 without brackets); none otherwise.
[[nodiscard]] std::optional<IpAddress> parse_ip(std::string_view text);

// The standard text form (IPv6 compressed, no brackets).
[[nodiscard]] std::string to_string(IpAddress const& address);

// What the policy lets through besides public addresses.
struct AddressPolicy {
    // Loopback addresses (127.0.0.0/8, ::1 and their IPv6 forms): only tests that fetch from a
    // server of their own turn this on.
    bool allow_loopback = false;
};

// Nothing when `address` may be contacted; otherwise "refusing to connect to <address> (<label>)
// — SSRF protection".
[[nodiscard]] std::optional<std::string> check_address(IpAddress const& address, AddressPolicy const& policy = {});

// curl's pin of `host`:`port` to `address`: "<host>:<port>:<address>", IPv6 in brackets.
[[nodiscard]] std::string curl_resolve_value(std::string_view host, std::uint16_t port, IpAddress const& address);

} // namespace nimbrell::web_fetch
