// The page the window and serve mode show, by path, each answer with its content type (a module
// script is refused by the web view under any type but a JavaScript one). Until the front end is
// built into the executable this is a small built-in page that makes one bridge call; the front
// end replaces this module.
#pragma once

#include <optional>
#include <string_view>

namespace korvane::page_assets {

struct Asset {
    std::string_view content_type;
    std::string_view body;
};

// The asset at `path` ("index.html", "bridge.js"; "" means the index), or none.
[[nodiscard]] std::optional<Asset> find(std::string_view path);

} // namespace korvane::page_assets
