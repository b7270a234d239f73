/*
 * Builds the settings panel's preset list from two compiled tables. kCatalogue gives each vendor's
 * id, endpoint, protocol, auth and model source, and kDisplay, matched by id, overrides the label
 * and adds a placeholder model and a hot flag. list_presets drops rows named in kExcluded or
 * marked Hidden, merges each remaining row with its display row, sorts by lower-cased label and
 * hands the rows to forms::preset_reply. The tables are constexpr, and nothing is kept between
 * calls.
 */
#include "desktop/accounts/provider_presets.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/unistr.h>

namespace korvane::provider_presets {
namespace {

// Hidden rows never reach the list; NoAuth shows as auth "none" and KeyRequired as "api_key".
enum class Auth : std::uint8_t { KeyRequired, NoAuth, Hidden };

// One row of the compiled catalogue.
struct CatalogueRow {
    std::string_view id;
    std::string_view default_label;
    std::optional<std::string_view> base_url;
    std::string_view protocol; // "openai", "claude", "ollama" or "responses"
    Auth auth;
    std::string_view model_source; // "embedded", "discovery_api" or "manual"
};

// What the preset list shows of a vendor.
struct DisplayRow {
    std::string_view id;
    std::string_view label;
    std::optional<std::string_view> placeholder_model;
    bool hot;
};

// Twenty rows with distinct ids; their order here does not reach the list, which is sorted by
// label and then id afterwards.
constexpr std::array<CatalogueRow, 20> kCatalogue{{
    {"anthropic", "Anthropic", "https://api.anthropic.com", "claude", Auth::KeyRequired, "manual"},
    {"anthropic-compatible", "Anthropic Compatible", std::nullopt, "claude", Auth::KeyRequired, "manual"},
    {"deepseek", "DeepSeek", "https://api.deepseek.com/v1", "openai", Auth::KeyRequired, "discovery_api"},
    {"zhipu", "GLM", "https://open.bigmodel.cn/api/paas/v4", "openai", Auth::KeyRequired, "manual"},
    {"zhipu-coding", "GLM Coding Plan", "https://open.bigmodel.cn/api/coding/paas/v4", "openai", Auth::KeyRequired,
     "manual"},
    {"moonshot", "Kimi", "https://api.moonshot.cn/v1", "openai", Auth::KeyRequired, "discovery_api"},
    {"longcat", "LongCat", "https://api.longcat.chat/openai/v1", "openai", Auth::KeyRequired, "discovery_api"},
    {"xiaomi-mimo", "MiMo", "https://api.xiaomimimo.com/v1", "openai", Auth::KeyRequired, "manual"},
    {"minimax", "MiniMax", "https://api.minimax.chat/v1", "openai", Auth::KeyRequired, "manual"},
    {"ollama", "Ollama", "http://127.0.0.1:11434", "ollama", Auth::NoAuth, "discovery_api"},
    {"openai", "OpenAI", "https://api.openai.com/v1", "openai", Auth::KeyRequired, "discovery_api"},
    {"openai-compatible", "OpenAI Compatible", std::nullopt, "openai", Auth::KeyRequired, "manual"},
    {"openai-responses", "OpenAI Responses", "https://api.openai.com/v1", "responses", Auth::KeyRequired, "manual"},
    {"opencode", "OpenCode Zen", "https://opencode.ai/zen/v1", "openai", Auth::KeyRequired, "manual"},
    {"openrouter", "OpenRouter", "https://openrouter.ai/api/v1", "openai", Auth::KeyRequired, "discovery_api"},
    {"aliyun", "Aliyun", "https://dashscope.aliyuncs.com/compatible-mode/v1", "openai", Auth::KeyRequired, "manual"},
    {"siliconflow", "SiliconFlow", "https://api.siliconflow.cn/v1", "openai", Auth::KeyRequired, "discovery_api"},
    {"volcengine", "Volcengine", "https://ark.cn-beijing.volces.com/api/v3", "openai", Auth::KeyRequired, "manual"},
    // The maker's own services are reached through their own panels, never as presets.
    {"brisgal", "Brisgal", std::nullopt, "openai", Auth::KeyRequired, "manual"},
    {"quillfen", "Quillfen", std::nullopt, "openai", Auth::KeyRequired, "embedded"},
}};

// Rows dropped from the list by id; with these three gone, 17 of the 20 catalogue rows remain, one
// for each display row.
constexpr std::array<std::string_view, 3> kExcluded{"brisgal", "quillfen", "openai-responses"};

// Matched to catalogue rows by id; a catalogue row without a match keeps its default label and
// takes no placeholder or hot flag from this table.
constexpr std::array<DisplayRow, 17> kDisplay{{
    {"anthropic", "Anthropic", "claude-sonnet-4-6", false},
    {"anthropic-compatible", "Anthropic 兼容端点", std::nullopt, false},
    {"deepseek", "DeepSeek 深度求索", std::nullopt, true},
    {"zhipu", "GLM 智谱", std::nullopt, true},
    {"zhipu-coding", "GLM Coding Plan 智谱编码套餐", std::nullopt, false},
    {"moonshot", "Kimi 月之暗面", std::nullopt, true},
    {"longcat", "LongCat 美团龙猫", std::nullopt, false},
    {"xiaomi-mimo", "MiMo 小米", std::nullopt, true},
    {"minimax", "MiniMax", "abab6.5s-chat", false},
    {"ollama", "Ollama 本地", std::nullopt, false},
    {"openai", "OpenAI", std::nullopt, false},
    {"openai-compatible", "OpenAI 兼容端点", std::nullopt, false},
    {"opencode", "OpenCode Zen", std::nullopt, false},
    {"openrouter", "OpenRouter", std::nullopt, false},
    {"aliyun", "Aliyun 阿里云百炼", "qwen-plus", false},
    {"siliconflow", "SiliconFlow 硅基流动", std::nullopt, false},
    {"volcengine", "Volcengine 火山引擎", "doubao-pro-32k", false},
}};

// Copies an optional view into an optional string, keeping absence as nullopt.
std::optional<std::string> provider_presets_text_of(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

// Full Unicode lower-casing; the sort then compares the UTF-8 bytes.
std::string lower(std::string const& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
    return out;
}

} // namespace

std::vector<forms::ProviderPreset> list_presets() {
    std::vector<forms::ProviderPreset> presets;
    for (CatalogueRow const& row : kCatalogue) {
        // No row in kCatalogue is Hidden, so only kExcluded removes rows here.
        if (std::ranges::find(kExcluded, row.id) != kExcluded.end() || row.auth == Auth::Hidden) continue;
        forms::ProviderPreset preset;
        preset.id = std::string(row.id);
        preset.label = std::string(row.default_label);
        // Linear lookup by id over the 17 display rows.
        auto const display = std::ranges::find(kDisplay, row.id, &DisplayRow::id);
        if (display != kDisplay.end()) {
            preset.label = std::string(display->label);
            preset.placeholder_model = provider_presets_text_of(display->placeholder_model);
            preset.hot = display->hot;
        }
        preset.protocol = std::string(row.protocol);
        preset.base_url = provider_presets_text_of(row.base_url);
        // Only NoAuth becomes "none"; KeyRequired becomes "api_key", and Hidden rows were already
        // skipped above.
        preset.auth = row.auth == Auth::NoAuth ? "none" : "api_key";
        preset.model_source = std::string(row.model_source);
        presets.push_back(std::move(preset));
    }
    // Sorts by lower-cased label, comparing UTF-8 bytes, and lets the id decide between equal
    // labels. For example, "Anthropic" lowers to "anthropic", which is a prefix of the lowered
    // "Anthropic 兼容端点" and so comes first; "MiMo" precedes "MiniMax" because 'm' < 'n' at the
    // third byte.
    std::ranges::stable_sort(presets, [](forms::ProviderPreset const& a, forms::ProviderPreset const& b) {
        std::string const la = lower(a.label);
        std::string const lb = lower(b.label);
        return la != lb ? la < lb : a.id < b.id;
    });
    // The reply is whatever forms::preset_reply makes of these rows; this function supplies them
    // already filtered and sorted.
    return forms::preset_reply(std::move(presets));
}

} // namespace korvane::provider_presets
