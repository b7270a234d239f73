// The read-only recognition of `destructive.hpp`: a parse with the tree-sitter bash grammar and a
// walk that accepts only listed node kinds, programs and redirections.
#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/bash/destructive.hpp"

// Declared here, not in a header; it comes from the linked tree-sitter bash grammar and gives the
// language the per-thread parser is set to.
extern "C" TSLanguage const* tree_sitter_bash();

namespace nimbrell::bash {

namespace {

// Deleters that let `std::unique_ptr` free tree-sitter objects with the library's own calls.
struct ReadOnlyParserDeleter {
    void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
struct ReadOnlyTreeDeleter {
    void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};

// One parser per thread: a parser must not serve two parses at once, and making one per call
// would cost more than the parse of a short command.
TSParser* thread_parser() {
    // Made once per thread on first use. If `ts_parser_new` or setting the language fails, the
    // stored pointer is null for the rest of that thread, and `is_read_only_command` then answers
    // false for every command there.
    thread_local std::unique_ptr<TSParser, ReadOnlyParserDeleter> const parser = [] {
        std::unique_ptr<TSParser, ReadOnlyParserDeleter> made(ts_parser_new());
        if (made && !ts_parser_set_language(made.get(), tree_sitter_bash())) made.reset();
        return made;
    }();
    return parser.get();
}

// Any named node whose kind is not listed makes the whole command not read-only. Anonymous nodes
// are not looked up here.
constexpr std::array<std::string_view, 14> allowed_kinds = {
    "program",       "list",           "pipeline",       "command",       "command_name", "word",
    "raw_string",    "string",         "string_content", "concatenation", "number",       "redirected_statement",
    "file_redirect", "file_descriptor"};

// Matched against the exact source text of the command name, so a path such as "/bin/cat" or a
// quoted name is not in the list.
constexpr std::array<std::string_view, 25> read_only_programs = {
    "grep", "rg", "cat", "head",     "tail",    "ls",   "find",   "wc",   "echo",  "pwd", "which",  "stat", "cut",
    "tr",   "nl", "rev", "basename", "dirname", "file", "printf", "true", "false", "seq", "column", "cd"};

template <std::size_t N>
bool read_only_in(std::array<std::string_view, N> const& list, std::string_view word) {
    return std::ranges::find(list, word) != list.end();
}

// Gives an empty view when the node's byte range does not fit `text`. An empty name then fails the
// program list, so such a command is rejected.
std::string_view source_of(TSNode node, std::string_view text) {
    std::uint32_t const start = ts_node_start_byte(node);
    std::uint32_t const end = ts_node_end_byte(node);
    if (start > end || end > text.size()) return {};
    return text.substr(start, end - start);
}

// Only the first `command_name` child decides. A command without one is rejected. For find, the
// check is a plain substring search over the whole command text, so "-execdir" is caught by
// "-exec", and so is any argument that merely contains one of the listed words.
bool command_allowed(TSNode node, std::string_view text) {
    std::uint32_t const count = ts_node_child_count(node);
    for (std::uint32_t i = 0; i < count; ++i) {
        TSNode const child = ts_node_child(node, i);
        if (std::string_view(ts_node_type(child)) != "command_name") continue;
        std::string_view const name = source_of(child, text);
        if (!read_only_in(read_only_programs, name)) return false;
        if (name == "find") {
            std::string_view const whole = source_of(node, text);
            for (std::string_view bad : {"-delete", "-exec", "-ok", "-fprint", "-fls"}) {
                if (whole.find(bad) != std::string_view::npos) return false;
            }
        }
        return true;
    }
    return false;
}

// Input-only redirects pass at once: the text holds '<' but neither '>' nor '&'. Otherwise every
// word-like child must be exactly "/dev/null", so "> out.txt" fails. A number child passes only
// when the text holds ">&" or "<&", so "2>&1" can pass while "2>5" fails.
bool redirect_allowed(TSNode node, std::string_view text) {
    std::string_view const whole = source_of(node, text);
    bool const input_only = whole.find('<') != std::string_view::npos && whole.find('>') == std::string_view::npos &&
                            whole.find('&') == std::string_view::npos;
    if (input_only) return true;
    bool const duplication = whole.find(">&") != std::string_view::npos || whole.find("<&") != std::string_view::npos;
    std::uint32_t const count = ts_node_child_count(node);
    for (std::uint32_t i = 0; i < count; ++i) {
        TSNode const child = ts_node_child(node, i);
        std::string_view const kind = ts_node_type(child);
        if (kind == "word" || kind == "string" || kind == "raw_string" || kind == "concatenation") {
            if (source_of(child, text) != "/dev/null") return false;
        } else if (kind == "number" && !duplication) {
            return false;
        }
    }
    return true;
}

} // namespace

// Trims the command and requires valid UTF-8 before parsing. Any error node in the tree rejects
// the command.
bool is_read_only_command(std::string_view command) {
    std::string_view const text = korvane::text::trim(command);
    if (text.empty() || !korvane::text::is_valid_utf8(text)) return false;
    TSParser* parser = thread_parser();
    if (parser == nullptr) return false;
    std::unique_ptr<TSTree, ReadOnlyTreeDeleter> const tree(
        ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size())));
    if (!tree) return false;
    TSNode const root = ts_tree_root_node(tree.get());
    if (ts_node_has_error(root)) return false;

    // Depth-first walk with an explicit stack. The order of visits does not matter because the
    // first failed check returns false.
    std::vector<TSNode> stack{root};
    while (!stack.empty()) {
        TSNode const node = stack.back();
        stack.pop_back();
        // Anonymous nodes, such as operators and punctuation, skip the kind check, but their
        // children are still pushed and checked.
        if (ts_node_is_named(node)) {
            std::string_view const kind = ts_node_type(node);
            if (!read_only_in(allowed_kinds, kind)) return false;
            if (kind == "command" && !command_allowed(node, text)) return false;
            if (kind == "file_redirect" && !redirect_allowed(node, text)) return false;
        }
        std::uint32_t const count = ts_node_child_count(node);
        for (std::uint32_t i = 0; i < count; ++i) stack.push_back(ts_node_child(node, i));
    }
    return true;
}

} // namespace nimbrell::bash
