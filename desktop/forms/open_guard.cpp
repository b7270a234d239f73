/*
 * Decides whether one shell command segment opens a local page. The segment is split into words,
 * wrapper words are skipped, and the program's base name is taken. The segment counts only if that
 * program is a known opener and at least one of its arguments is a local page: an http(s) address
 * whose host is this machine, or text ending in ".html" or ".htm".
 */
#include "desktop/forms/open_guard.hpp"

#include "base/text/utf8.hpp"
#include "desktop/forms/command_words.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace korvane::open_guard {

namespace {

// Matched exactly and case-sensitively against the base name, so "Firefox" is not a browser here.
constexpr std::array<std::string_view, 14> browser_programs{
    "google-chrome", "google-chrome-stable", "chrome", "chromium", "chromium-browser",
    "firefox",       "firefox-bin",          "safari", "msedge",   "microsoft-edge",
    "brave",         "brave-browser",        "opera",  "vivaldi",
};

// The host is already lower case. "localhost.example.com" fails because it neither equals
// "localhost" nor ends with ".localhost".
bool is_local_host(std::string_view host) {
    return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "0.0.0.0" ||
           host == "::1";
}

// The host of an address without its scheme: up to the first "/", "?" or "#", after the last
// "@", inside "[" and "]" when bracketed, else before the first ":".
std::string_view host_of(std::string_view rest) {
    // Traced on "user@[::1]:5173/index": the cut at "/" leaves "user@[::1]:5173", the part after
    // "@" is "[::1]:5173", and the bracket gives "::1". For "example.com?next=localhost" the host
    // is "example.com".
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (std::size_t const at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.starts_with('[')) {
        std::size_t const close = rest.find(']');
        return close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1);
    }
    return rest.substr(0, rest.find(':'));
}

// For cmd, "start" may be any argument in any case. For python, "-m" must be directly followed by
// "webbrowser" anywhere among the arguments, so "python3 index.html -m webbrowser" counts.
bool opens_something(std::string_view program, std::span<std::string_view const> arguments) {
    if (std::ranges::find(browser_programs, program) != browser_programs.end()) return true;
    if (program == "open" || program == "start" || program == "wslview" || program == "xdg-open") return true;
    if (program == "cmd")
        return std::ranges::any_of(arguments, [](std::string_view w) { return text::ascii_lower(w) == "start"; });
    if (program == "py" || program == "python" || program == "python3") {
        if (arguments.size() < 2) return false;
        for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
            if (arguments[i] == "-m" && arguments[i + 1] == "webbrowser") return true;
    }
    return false;
}

} // namespace

// A word with an http or https scheme is judged on its host alone and never on a ".html" ending.
bool is_local_page_target(std::string_view word) {
    std::string const text = text::ascii_lower(command_words::strip_quotes(word));
    std::string_view const view = text;
    for (std::string_view const scheme : {std::string_view("http://"), std::string_view("https://")})
        if (view.starts_with(scheme)) return is_local_host(host_of(view.substr(scheme.size())));
    std::string_view tail = view;
    // Trimming blanks and removing slashes alternate until neither changes the text, so "a.html/
    // /" becomes "a.html/ ", then "a.html/", then "a.html".
    while (true) {
        std::string_view cut = text::trim_end(tail);
        while (cut.ends_with('/')) cut.remove_suffix(1);
        if (cut.size() == tail.size()) break;
        tail = cut;
    }
    return tail.ends_with(".html") || tail.ends_with(".htm");
}

// The program is the first word left after wrapper words; a segment with nothing left opens
// nothing.
bool opens_file_command(std::string_view segment) {
    std::vector<std::string_view> const words = command_words::split_words(segment);
    std::span<std::string_view const> const rest = command_words::skip_wrapper_words(words);
    if (rest.empty()) return false;
    std::string_view const program = command_words::program_basename(rest.front());
    std::span<std::string_view const> const arguments = rest.subspan(1);
    if (!opens_something(program, arguments)) return false;
    return std::ranges::any_of(arguments, is_local_page_target);
}

} // namespace korvane::open_guard
