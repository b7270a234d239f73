/*
 * Decides which tool calls touch secrets. Read-side checks scan a call's argument text for ".env"
 * mentions and for built-in or engine-specific path fragments. Write-side checks compare a
 * lexically folded path, component by component, with system folders, the engine's credential
 * files and the user's key folders, then test its file name and extension. A CredentialGuard built
 * from the engine home and project folder name carries the extra fragments. SensitiveReadGate
 * turns a matching call into a scope, asks the host when no remembered grant covers it and keeps
 * remembered answers in its own set.
 */
#include "engine/capabilities/tools/approval/sensitive_path.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/approval/write_approval.hpp"

namespace nimbrell::sensitive_path {

namespace {

namespace fs = std::filesystem;
using korvane::json::Value;

// Matched as plain substrings of lowered text, so "/.ssh" catches "/home/me/.ssh/config", and
// ".pem" also catches "server.pem.bak".
constexpr std::array<std::string_view, 20> builtin_fragments = {
    "/.ssh",
    "id_rsa",
    "id_ed25519",
    "id_ecdsa",
    "id_dsa",
    "/.aws",
    "/.gnupg",
    "/.kube",
    "/.config/gcloud",
    ".netrc",
    ".git-credentials",
    "/.docker/config",
    ".npmrc",
    ".pypirc",
    ".pem",
    ".p12",
    ".pfx",
    ".keystore",
    "/secrets/",
    "/.terraform.d",
};

// The words after ".env." that name a template rather than real settings.
constexpr std::array<std::string_view, 5> env_template_words = {"example", "sample", "template", "dist", "defaults"};

// The system folders of this platform that no tool writes without asking.
constexpr std::array<std::string_view, 11> protected_system_dirs = {
    "/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/proc", "/sbin", "/sys", "/usr",
};

constexpr std::array<std::string_view, 3> protected_home_dirs = {".ssh", ".aws", ".gnupg"};

constexpr std::array<std::string_view, 14> protected_file_names = {
    ".bashrc", ".bash_profile", ".zshrc",      ".zprofile", ".zshenv", ".npmrc",   ".pypirc",
    ".env",    ".env.local",    "credentials", "id_rsa",    "id_dsa",  "id_ecdsa", "id_ed25519",
};

constexpr std::array<std::string_view, 7> protected_extensions = {"pem", "key", "p12", "pfx", "der", "crt", "cer"};

// Joined to the engine home and the project folder by credential_fragments_for; "auth/" matches
// anything inside an "auth" folder.
constexpr std::array<std::string_view, 4> guarded_home_files = {"auth.toml", "auth/", "config.toml", "mcp_auth.toml"};

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The components of `path` without the empty name a trailing separator leaves.
std::vector<fs::path> components(fs::path const& path) {
    std::vector<fs::path> parts;
    for (fs::path const& part : path)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

// The components of `path` after those of `base`, when `base` is a leading part of it.
std::optional<std::vector<fs::path>> rest_under(fs::path const& path, fs::path const& base) {
    std::vector<fs::path> const whole = components(path);
    std::vector<fs::path> const head = components(base);
    // An empty base is never a leading part, so an empty home protects nothing, and a base with
    // more components than the path cannot be one either.
    if (head.empty() || head.size() > whole.size()) return std::nullopt;
    // Comparing whole components keeps "/etcetera" from counting as under "/etc".
    if (!std::equal(head.begin(), head.end(), whole.begin())) return std::nullopt;
    return std::vector<fs::path>(whole.begin() + static_cast<std::ptrdiff_t>(head.size()), whole.end());
}

bool is_under(fs::path const& path, fs::path const& base) {
    return rest_under(path, base).has_value();
}

// ".env" followed by a quote, or by anything that cannot continue a file name ("cat .env | head",
// ".env" at the end of a command): a bare mention in a command line names the file as surely as a
// quoted one does. ".env.<word>" is judged by the template rule, ".envrc" and ".env_x" are other names.
bool mentions_bare_env(std::string_view lowered) {
    for (std::size_t at = lowered.find(".env"); at != std::string_view::npos; at = lowered.find(".env", at + 1)) {
        std::size_t const after = at + 4;
        // Worked cases: "cat .env | head" is followed by a space and matches, and ".envrc" goes on
        // with "r" and does not. ".env.local" goes on with "." and is left to
        // mentions_env_variant.
        if (after == lowered.size()) return true;
        char const next = lowered[after];
        if (next == '"' || next == '\'') return true;
        if (!is_ascii_alnum(next) && next != '_' && next != '-' && next != '.') return true;
    }
    return false;
}

// ".env." followed by anything but one of the template words.
bool mentions_env_variant(std::string_view lowered) {
    for (std::size_t at = lowered.find(".env."); at != std::string_view::npos; at = lowered.find(".env.", at + 1)) {
        std::size_t end = at + 5;
        while (end < lowered.size() && is_ascii_alnum(lowered[end])) ++end;
        std::string_view const word = lowered.substr(at + 5, end - at - 5);
        if (std::find(env_template_words.begin(), env_template_words.end(), word) == env_template_words.end())
            return true;
    }
    return false;
}

// Whether a string value of the JSON arguments names a sensitive fragment, "\" read as "/".
bool json_mentions_sensitive(CredentialGuard const& guard, Value const& root) {
    // An explicit stack: argument texts come from the model and may nest deeply.
    std::vector<Value const*> pending{&root};
    while (!pending.empty()) {
        Value const* value = pending.back();
        pending.pop_back();
        if (value->is_string()) {
            // The decoded value C:\Users\me\.aws\config becomes "c:/users/me/.aws/config" and
            // matches "/.aws". The raw JSON text, with its doubled backslashes, does not.
            std::string text = korvane::text::ascii_lower(value->get_ref<std::string const&>());
            std::replace(text.begin(), text.end(), '\\', '/');
            if (matches_sensitive_fragment(guard, text)) return true;
        } else if (value->is_object() || value->is_array()) {
            // Depth first in order: push in reverse so the first element is looked at first.
            std::vector<Value const*> children;
            for (auto const& child : *value) children.push_back(&child);
            for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
        }
    }
    return false;
}

std::string lowered_slash_text(fs::path const& path) {
    std::string text = korvane::text::ascii_lower(path.string());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

} // namespace

std::vector<std::string> credential_fragments_for(fs::path const& home) {
    std::string text = lowered_slash_text(home);
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (text.empty()) return {};
    std::vector<std::string> fragments;
    for (std::string_view file : guarded_home_files) fragments.push_back(text + "/" + std::string(file));
    return fragments;
}

CredentialGuard build_credential_guard(fs::path const& home, std::string_view project_dir_name) {
    std::vector<std::string> fragments = credential_fragments_for(home);
    if (!project_dir_name.empty()) {
        // The project fragments start at "/<name>", for example "/.nimbrell/config.toml", so they
        // match that folder inside any project path.
        std::vector<std::string> project = credential_fragments_for(fs::path("/") / fs::path(project_dir_name));
        fragments.insert(fragments.end(), project.begin(), project.end());
    }
    return CredentialGuard{home, std::make_shared<std::vector<std::string> const>(std::move(fragments))};
}

bool is_credential_file(fs::path const& path, fs::path const& home) {
    std::optional<std::vector<fs::path>> const rest = rest_under(path, home);
    // A path outside the home, or equal to the home itself, is not a credential file.
    if (!rest || rest->empty()) return false;
    std::string text;
    for (fs::path const& part : *rest) {
        if (!text.empty()) text += '/';
        text += part.string();
    }
    std::replace(text.begin(), text.end(), '\\', '/');
    // The rest is compared as written, not lowered. "auth/token" and "auth.toml.bak" match by
    // prefix, and a bare "auth" matches exactly.
    if (text == "auth") return true;
    for (std::string_view prefix : {"auth.toml", "auth/", "config.toml", "mcp_auth.toml"})
        if (text.starts_with(prefix)) return true;
    return false;
}

bool matches_sensitive_fragment(CredentialGuard const& guard, std::string_view lowered) {
    for (std::string_view fragment : builtin_fragments)
        if (lowered.find(fragment) != std::string_view::npos) return true;
    if (guard.credential_fragments)
        for (std::string const& fragment : *guard.credential_fragments)
            if (lowered.find(fragment) != std::string_view::npos) return true;
    return false;
}

bool mentions_sensitive_path(CredentialGuard const& guard, std::string_view text) {
    std::string const lowered = korvane::text::ascii_lower(text);
    // The ".env" rules and the fragment scan run on the whole lowered text first. Only when none
    // matches is the text parsed as JSON without exceptions, and text that is not JSON ends the
    // check as not sensitive.
    if (mentions_bare_env(lowered)) return true;
    if (mentions_env_variant(lowered)) return true;
    if (matches_sensitive_fragment(guard, lowered)) return true;
    Value const parsed = Value::parse(text, nullptr, false);
    if (parsed.is_discarded()) return false;
    return json_mentions_sensitive(guard, parsed);
}

bool is_protected_write_path(CredentialGuard const& guard, fs::path const& path,
                             std::optional<fs::path> const& user_home) {
    // Folded first: "/work/../etc/passwd" is the file in /etc.
    fs::path const folded = write_approval::lexically_folded(path);
    for (std::string_view dir : protected_system_dirs)
        if (is_under(folded, fs::path(dir))) return true;
    if (is_credential_file(folded, guard.home)) return true;
    if (user_home && !user_home->empty())
        for (std::string_view dir : protected_home_dirs)
            if (is_under(folded, *user_home / dir)) return true;
    std::string const name = folded.filename().string();
    // The file name must be valid UTF-8 and match exactly, so ".bashrc" matches but ".BASHRC" does
    // not. The extension is lowered after its dot is dropped, so "key.PEM" matches "pem".
    if (korvane::text::is_valid_utf8(name) &&
        std::find(protected_file_names.begin(), protected_file_names.end(), name) != protected_file_names.end())
        return true;
    std::string extension = folded.extension().string();
    if (!extension.empty()) {
        extension = korvane::text::ascii_lower(std::string_view(extension).substr(1));
        if (std::find(protected_extensions.begin(), protected_extensions.end(), extension) !=
            protected_extensions.end())
            return true;
    }
    return false;
}

std::vector<std::string> call_path_values(std::string_view arguments) {
    Value const parsed = Value::parse(arguments, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return {};
    std::vector<std::string> values;
    // Keys are read in this fixed order, and only string values count, so a number under "path" is
    // skipped.
    for (char const* key : {"file_path", "path", "pattern", "url", "query"}) {
        auto const found = parsed.find(key);
        if (found != parsed.end() && found->is_string()) values.push_back(found->get<std::string>());
    }
    return values;
}

SensitiveReadGate::SensitiveReadGate(CredentialGuard guard)
    : guard_(std::move(guard)), grants_(std::make_shared<ApprovalGrants>()) {}

korvane::async::Task<MiddlewareDecision> SensitiveReadGate::before_tool(ToolCall& call,
                                                                        std::shared_ptr<Tool> const& tool,
                                                                        std::shared_ptr<PendingRequests> const& host) {
    // A call whose tool already requires approval for these arguments passes this gate untouched;
    // only calls that would otherwise run unasked are checked.
    if (!tool || tool->requires_approval(call.arguments)) co_return MiddlewareDecision::Continue{};
    if (!mentions_sensitive_path(guard_, call.arguments)) co_return MiddlewareDecision::Continue{};

    std::vector<std::string> const values = call_path_values(call.arguments);
    std::string scope = "sensitive::" + call.name + "::";
    // Without recognised path values the whole argument text forms the scope, so a remembered
    // answer then covers only byte-identical arguments.
    if (values.empty()) {
        scope += call.arguments;
    } else {
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Values are joined with the 0x1F control character, so ["a", "bc"] and ["ab", "c"]
            // give different scopes.
            if (i > 0) scope += '\x1f';
            scope += values[i];
        }
    }
    if (grants_->is_granted(scope)) co_return MiddlewareDecision::Continue{};

    std::string const tool_name = tool->name();
    korvane::json::Value const reply = co_await approval::ask_host(host, call, tool_name);
    // A null or malformed reply parses as Deny, so a missing answer blocks here with the denial
    // text. AllowAll remembers only this scope, never a shell-wide one.
    switch (approval::parse_decision(reply)) {
        case approval::ApprovalDecision::AllowOnce:
            co_return MiddlewareDecision::Continue{};
        case approval::ApprovalDecision::AllowRemember:
        case approval::ApprovalDecision::AllowAll:
            grants_->grant(scope);
            co_return MiddlewareDecision::Continue{};
        case approval::ApprovalDecision::Deny:
            break;
    }
    co_return MiddlewareDecision::Block{"reading a sensitive path needs approval and was denied: " + tool_name};
}

std::shared_ptr<SensitiveReadGate> build_read_gate(CredentialGuard guard) {
    return std::make_shared<SensitiveReadGate>(std::move(guard));
}

} // namespace nimbrell::sensitive_path
