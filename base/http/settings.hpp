// How an HTTP client is set up: proxies, trust roots, TLS limits, time-outs and the user agent.
// Fixed when the client is created; a change means building a new client (and so a new
// connection pool).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane::http {

// The User-Agent sent when the settings give none.
inline constexpr char const* kDefaultUserAgent = "nimbrell";

// Pooled connections idle for longer than this are closed rather than reused: a proxy or server
// has often dropped them by then, and a request on a dead connection waits for nothing.
inline constexpr std::chrono::seconds kPoolIdleTimeout{15};

// Settings of one client.
struct ClientSettings {
    // Proxy URL for http:// requests; none means a direct connection.
    std::optional<std::string> http_proxy;
    // Proxy URL for https:// requests (tunnelled with CONNECT); none means a direct connection.
    std::optional<std::string> https_proxy;
    // Hosts that bypass the proxy: comma-separated names (a name also covers its subdomains),
    // addresses, CIDR ranges, or "*" for all.
    std::string no_proxy;
    // PEM file of trust roots to use instead of the system's store.
    std::optional<std::filesystem::path> ca_bundle;
    // Accept server certificates that fail verification. Off unless a configuration turns it on.
    bool insecure = false;
    // Highest TLS version 1.2 (for servers and middleboxes that break TLS 1.3).
    bool tls_max_1_2 = false;
    // Longest wait for the TCP (and proxy and TLS) connection.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // Longest wait for the response headers of a request that does not set its own.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(90)};
    // User-Agent header; kDefaultUserAgent when none.
    std::optional<std::string> user_agent;
    // Names pinned to addresses, as "<host>:<port>:<address>" entries (IPv6 in brackets): the
    // client connects to these addresses without resolving the name. A proxy resolves names
    // itself, so a pin holds only for direct connections.
    std::vector<std::string> resolve;
};

} // namespace korvane::http
