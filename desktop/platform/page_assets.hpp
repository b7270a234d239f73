// The page the window and serve mode show: the files of the built front end, carried inside the
// program as Brotli streams, looked up by path and handed out decompressed with the content type
// their extension gives (a module script is refused by the web view under any type but a
// JavaScript one). Nothing is read from disk or fetched to draw the interface.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace korvane::page_assets {

struct Asset {
    std::string_view path; // the entry that answered ("/index.html" for the root)
    std::string_view content_type;
    std::string body; // the file's bytes
    // True when the path named no file and the entry document answered in its place.
    bool fallback = false;
};

// The content-security policy the entry document is served under.
[[nodiscard]] std::string_view content_security_policy();

// The file at `path` ("/index.html", "/assets/ChatView-<hash>.js"; "/" and "" are the entry
// document). A path that names no file is answered with the entry document, flagged as a
// fallback and logged: the page navigates inside its URL fragment and never asks for one. An error
// only when the stored stream does not decode to its recorded size (a damaged program file).
[[nodiscard]] std::expected<Asset, std::string> find(std::string_view path);

} // namespace korvane::page_assets
