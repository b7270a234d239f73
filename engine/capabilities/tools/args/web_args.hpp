// Argument records of the network tools `web_search` and `web_fetch`. Read them with
// `tool_args::parse` (tool_args.hpp). Their counts are strict JSON integers (unlike grep's loose
// ones): the string "5" is refused.
#pragma once

#include "base/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace nimbrell {

namespace web_search {

// `web_search`: a query and how many results to return.
struct Args {
    std::string query;
    std::uint64_t max_results = 8;
    friend bool operator==(Args const&, Args const&) = default;
};
korvane::json::Record<Args> const& json_record(std::type_identity<Args>);

} // namespace web_search

namespace web_fetch {

// `web_fetch`: a URL, a cap on the characters returned and the form wanted.
struct Args {
    std::string url;
    std::optional<std::uint64_t> max_chars;
    std::optional<std::string> format;
    friend bool operator==(Args const&, Args const&) = default;
};
korvane::json::Record<Args> const& json_record(std::type_identity<Args>);

} // namespace web_fetch

} // namespace nimbrell
