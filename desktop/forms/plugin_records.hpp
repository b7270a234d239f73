// The plugin, marketplace and capability records: the three files of the engine home's plugins
// folder ("marketplaces.json", "installed_plugins.json", "installed_capabilities.json", pretty,
// their maps in ascending byte order of the keys), the source and path forms that manifests use, a
// plugin's own manifest, the two capability descriptors and their descriptor hash, and the replies
// of the plugin, capability and expert commands (compact).
#pragma once

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "desktop/forms/mcp_hook_skill_records.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace korvane::forms {

// Which folder an installed plugin belongs to.
enum class InstallScope : std::uint8_t { User, Project, Local };
inline constexpr std::array<std::string_view, 3> kInstallScopeNames = {"user", "project", "local"};

enum class DependencyKind : std::uint8_t { Capability, Plugin, Provider };
inline constexpr std::array<std::string_view, 3> kDependencyKindNames = {"capability", "plugin", "provider"};

enum class DependencyStatus : std::uint8_t {
    Satisfied,
    PendingInstall,
    PendingEnable,
    InstallFailed,
    EnableFailed,
    VerifyFailed
};
inline constexpr std::array<std::string_view, 6> kDependencyStatusNames = {
    "satisfied", "pending_install", "pending_enable", "install_failed", "enable_failed", "verify_failed"};

enum class CapabilityAddPhase : std::uint8_t {
    Resolve,
    AwaitingConfirm,
    Install,
    Verify,
    Ready,
    PartialFailed,
    ResolveFailed
};
inline constexpr std::array<std::string_view, 7> kCapabilityAddPhaseNames = {
    "resolve", "awaiting_confirm", "install", "verify", "ready", "partial_failed", "resolve_failed"};

enum class CapabilityReadiness : std::uint8_t {
    Ready,
    ProviderMissing,
    ProviderDisabled,
    DependencyUnready,
    SelfDisabled
};
inline constexpr std::array<std::string_view, 5> kCapabilityReadinessNames = {
    "ready", "provider_missing", "provider_disabled", "dependency_unready", "self_disabled"};

// One registered marketplace.
struct MarketplaceEntry {
    std::string source;   // git URL, "owner/name" or a local folder, as the user gave it
    std::string added_at; // RFC 3339, UTC
    std::string git_commit;
    std::vector<std::string> plugins; // as its manifest listed them when last read
    friend bool operator==(MarketplaceEntry const&, MarketplaceEntry const&) = default;
};

// "marketplaces.json".
struct MarketplacesFile {
    std::uint32_t version = 1;
    std::map<std::string, MarketplaceEntry> marketplaces; // by name
    friend bool operator==(MarketplacesFile const&, MarketplacesFile const&) = default;
};

// One installed plugin.
struct InstalledPluginEntry {
    std::string marketplace;
    std::string plugin;
    std::string plugin_dir;
    std::string installed_at; // RFC 3339, UTC
    InstallScope scope = InstallScope::User;
    bool enabled = true;
    std::optional<std::string> version;
    friend bool operator==(InstalledPluginEntry const&, InstalledPluginEntry const&) = default;
};

// "installed_plugins.json" of one scope.
struct InstalledPluginsFile {
    std::uint32_t version = 1;
    std::map<std::string, InstalledPluginEntry> plugins; // by "<plugin>@<marketplace>"
    // Plugins the user uninstalled, which automatic installation must not bring back; written as a
    // set (ascending byte order, no duplicates), left out when empty.
    std::vector<std::string> user_removed;
    friend bool operator==(InstalledPluginsFile const&, InstalledPluginsFile const&) = default;
};

// A capability the user added.
struct InstalledCapabilityEntry {
    std::string capability_id;
    std::string provider_marketplace;
    std::string provider_plugin;
    bool enabled = false;
    std::string resolved_plugin_version;
    std::string descriptor_hash; // of the capability's discovery descriptor when added
    std::uint64_t added_at = 0;  // Unix seconds
    friend bool operator==(InstalledCapabilityEntry const&, InstalledCapabilityEntry const&) = default;
};

// "installed_capabilities.json".
struct InstalledCapabilitiesFile {
    std::uint32_t version = 1;
    std::map<std::string, InstalledCapabilityEntry> capabilities; // by capability id
    friend bool operator==(InstalledCapabilitiesFile const&, InstalledCapabilitiesFile const&) = default;
};

// The optional revision of a git source.
struct GitPin {
    std::optional<std::string> branch;
    std::optional<std::string> tag;
    std::optional<std::string> commit;
    std::optional<std::string> ref;
    friend bool operator==(GitPin const&, GitPin const&) = default;
};

struct UrlSource {
    std::string url;
    GitPin pin;
    friend bool operator==(UrlSource const&, UrlSource const&) = default;
};
struct GitSource {
    std::string url;
    GitPin pin;
    friend bool operator==(GitSource const&, GitSource const&) = default;
};
struct GithubSource {
    std::string repo; // "owner/name"
    GitPin pin;
    friend bool operator==(GithubSource const&, GithubSource const&) = default;
};
struct GitSubdirSource {
    std::string url;
    std::string path; // checked out sparsely
    GitPin pin;
    friend bool operator==(GitSubdirSource const&, GitSubdirSource const&) = default;
};
struct LocalSource {
    std::string path;
    friend bool operator==(LocalSource const&, LocalSource const&) = default;
};

// A plugin source held outside the marketplace checkout, tagged by "source".
using ExternalSource = std::variant<UrlSource, GitSource, GithubSource, GitSubdirSource, LocalSource>;

// The "source" of a marketplace's plugin: a path inside the checkout, an external source, or any
// other value kept whole (a form that cannot be installed).
using PluginSource = std::variant<std::string, ExternalSource, json::Value>;

// One path or several ("skills", "commands", "agents" of a manifest).
using PathOrList = std::variant<std::string, std::vector<std::string>>;

// The "hooks" of a manifest: the path of a hooks file, or an inline table from event name to
// hook groups.
using HookTable = std::map<std::string, std::vector<CCHookGroup>>;
using HooksField = std::variant<std::string, HookTable>;

// A capability as a plugin's own manifest describes it.
struct CapabilityExecution {
    std::string id;
    std::optional<std::string> skill;
    std::optional<std::string> persona_ref; // a file inside the providing plugin
    std::optional<std::string> domain;
    std::string display_zh;
    std::string summary_zh;
    std::string example_prompt_zh;
    std::vector<json::Value> dependencies; // kept as they are
    std::optional<std::string> version;
    std::optional<std::string> output_format;
    friend bool operator==(CapabilityExecution const&, CapabilityExecution const&) = default;
};

// A capability as a marketplace's listing describes it.
struct CapabilityDiscovery {
    std::string id;
    std::optional<std::string> domain;
    std::string display_zh;
    std::string summary_zh;
    std::string example_prompt_zh;
    std::optional<std::string> version;
    std::vector<std::string> dependencies;
    friend bool operator==(CapabilityDiscovery const&, CapabilityDiscovery const&) = default;
};

// A plugin's own manifest; never written.
struct PluginManifest {
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> description;
    std::optional<PathOrList> skills;
    std::optional<PathOrList> commands;
    std::optional<PathOrList> agents;
    std::vector<CapabilityExecution> capabilities;
    std::optional<HooksField> hooks;
    friend bool operator==(PluginManifest const&, PluginManifest const&) = default;
};

// The descriptor hash: the first 32 lower-case hex digits of the SHA-256 of the descriptor's
// compact text written through a value (every key, absent texts as null, keys in byte order).
[[nodiscard]] std::string descriptor_hash(CapabilityDiscovery const& descriptor);
[[nodiscard]] std::string descriptor_hash(CapabilityExecution const& descriptor);

// One dependency of a capability.
struct DependencyState {
    DependencyKind kind = DependencyKind::Capability;
    std::string marketplace;
    std::string plugin;
    std::optional<std::string> capability; // null when none
    std::optional<std::string> version;    // left out when none
    std::optional<bool> optional;          // left out when none
    DependencyStatus status = DependencyStatus::Satisfied;
    std::optional<std::string> failure_reason; // left out when none
    friend bool operator==(DependencyState const&, DependencyState const&) = default;
};

// One registered marketplace in the market list.
struct MarketplaceListing {
    std::string name;
    std::string source;
    std::uint64_t plugin_count = 0;
    friend bool operator==(MarketplaceListing const&, MarketplaceListing const&) = default;
};

// One plugin a registered marketplace offers.
struct PluginListing {
    std::string name;
    std::string marketplace;
    std::string description;
    std::optional<std::string> description_zh;
    std::optional<std::string> category;
    std::vector<std::string> keywords;
    std::optional<std::string> version;
    std::optional<std::string> author;
    std::optional<std::string> tier;
    bool installed = false;
    bool enabled = false;
    std::optional<std::string> installed_version;
    bool update_available = false;
    bool requires_system_git = false;
    std::optional<std::string> homepage;
    friend bool operator==(PluginListing const&, PluginListing const&) = default;
};

// The reply of `plugins_market_list`.
struct PluginMarketList {
    std::vector<MarketplaceListing> marketplaces;
    std::vector<PluginListing> plugins;
    std::optional<std::string> git_hint;
    friend bool operator==(PluginMarketList const&, PluginMarketList const&) = default;
};

// An installed plugin (`plugins_installed`, `plugins_install`, `plugins_update`).
struct InstalledPluginView {
    std::string plugin;
    std::string marketplace;
    std::string plugin_dir;
    bool enabled = false;
    std::optional<std::string> version;
    friend bool operator==(InstalledPluginView const&, InstalledPluginView const&) = default;
};

// The reply of `plugins_git_check`.
struct GitCheckResult {
    bool available = false;
    std::optional<std::string> version;
    bool supports_subdir = false;
    std::string download_url;
    friend bool operator==(GitCheckResult const&, GitCheckResult const&) = default;
};

// The reply of `plugins_update_all`.
struct PluginsUpdateAllResult {
    std::vector<std::string> updated;
    std::vector<std::string> failed;
    friend bool operator==(PluginsUpdateAllResult const&, PluginsUpdateAllResult const&) = default;
};

// One capability of the market.
struct CapabilityListing {
    std::string id;
    std::string display_zh;
    std::string summary_zh;
    std::string example_prompt_zh;
    std::string domain;
    std::string domain_display;
    bool domain_registered = false;
    std::optional<std::string> version;
    bool added = false;
    CapabilityReadiness readiness = CapabilityReadiness::Ready;
    friend bool operator==(CapabilityListing const&, CapabilityListing const&) = default;
};

// The reply of `capabilities_market_list`.
struct CapabilityMarketList {
    std::vector<CapabilityListing> capabilities;
    friend bool operator==(CapabilityMarketList const&, CapabilityMarketList const&) = default;
};

// A providing plugin that could not be installed.
struct CapabilityInstallFailure {
    std::string marketplace;
    std::string plugin;
    std::string reason_code;
    std::string reason;
    friend bool operator==(CapabilityInstallFailure const&, CapabilityInstallFailure const&) = default;
};

// The reply of `capability_add`.
struct CapabilityAddResult {
    CapabilityAddPhase phase = CapabilityAddPhase::Resolve;
    std::vector<std::string> succeeded;
    std::vector<CapabilityInstallFailure> failed;
    bool added = false;
    CapabilityReadiness readiness = CapabilityReadiness::Ready;
    friend bool operator==(CapabilityAddResult const&, CapabilityAddResult const&) = default;
};

// The reply of `capability_resolve`.
struct CapabilityResolveResult {
    std::string capability_id;
    std::string provider_marketplace;
    std::string provider_plugin;
    std::vector<DependencyState> dependencies;
    std::vector<std::string> errors;
    friend bool operator==(CapabilityResolveResult const&, CapabilityResolveResult const&) = default;
};

// One persona of an installed plugin (`experts_list`).
struct ExpertEntry {
    std::string id;
    std::string plugin_name;
    std::string name;
    std::string description;
    std::string body;
    friend bool operator==(ExpertEntry const&, ExpertEntry const&) = default;
};

// The reply of `capability_anchor_status`.
struct CapabilityAnchorStatus {
    std::string kind;
    std::optional<std::string> display_zh;
    std::optional<std::string> current_version;
    friend bool operator==(CapabilityAnchorStatus const&, CapabilityAnchorStatus const&) = default;
};

// Descriptions (base/json/record.hpp).
[[nodiscard]] json::KindOf<InstallScope> const& json_kind(std::type_identity<InstallScope>);
[[nodiscard]] json::KindOf<DependencyKind> const& json_kind(std::type_identity<DependencyKind>);
[[nodiscard]] json::KindOf<DependencyStatus> const& json_kind(std::type_identity<DependencyStatus>);
[[nodiscard]] json::KindOf<CapabilityAddPhase> const& json_kind(std::type_identity<CapabilityAddPhase>);
[[nodiscard]] json::KindOf<CapabilityReadiness> const& json_kind(std::type_identity<CapabilityReadiness>);
[[nodiscard]] json::KindOf<ExternalSource> const& json_kind(std::type_identity<ExternalSource>);
[[nodiscard]] json::KindOf<PluginSource> const& json_kind(std::type_identity<PluginSource>);
// A variant of standard types only, so not found by argument-dependent lookup: named by hand.
[[nodiscard]] json::KindOf<PathOrList> const& path_or_list_kind();
[[nodiscard]] json::KindOf<HooksField> const& json_kind(std::type_identity<HooksField>);
[[nodiscard]] json::Record<MarketplaceEntry> const& json_record(std::type_identity<MarketplaceEntry>);
[[nodiscard]] json::Record<MarketplacesFile> const& json_record(std::type_identity<MarketplacesFile>);
[[nodiscard]] json::Record<InstalledPluginEntry> const& json_record(std::type_identity<InstalledPluginEntry>);
[[nodiscard]] json::Record<InstalledPluginsFile> const& json_record(std::type_identity<InstalledPluginsFile>);
[[nodiscard]] json::Record<InstalledCapabilityEntry> const& json_record(std::type_identity<InstalledCapabilityEntry>);
[[nodiscard]] json::Record<InstalledCapabilitiesFile> const& json_record(std::type_identity<InstalledCapabilitiesFile>);
[[nodiscard]] json::Record<GitPin> const& json_record(std::type_identity<GitPin>);
[[nodiscard]] json::Record<UrlSource> const& json_record(std::type_identity<UrlSource>);
[[nodiscard]] json::Record<GitSource> const& json_record(std::type_identity<GitSource>);
[[nodiscard]] json::Record<GithubSource> const& json_record(std::type_identity<GithubSource>);
[[nodiscard]] json::Record<GitSubdirSource> const& json_record(std::type_identity<GitSubdirSource>);
[[nodiscard]] json::Record<LocalSource> const& json_record(std::type_identity<LocalSource>);
[[nodiscard]] json::Record<CapabilityExecution> const& json_record(std::type_identity<CapabilityExecution>);
[[nodiscard]] json::Record<CapabilityDiscovery> const& json_record(std::type_identity<CapabilityDiscovery>);
[[nodiscard]] json::Record<PluginManifest> const& json_record(std::type_identity<PluginManifest>);
[[nodiscard]] json::Record<DependencyState> const& json_record(std::type_identity<DependencyState>);
[[nodiscard]] json::Record<MarketplaceListing> const& json_record(std::type_identity<MarketplaceListing>);
[[nodiscard]] json::Record<PluginListing> const& json_record(std::type_identity<PluginListing>);
[[nodiscard]] json::Record<PluginMarketList> const& json_record(std::type_identity<PluginMarketList>);
[[nodiscard]] json::Record<InstalledPluginView> const& json_record(std::type_identity<InstalledPluginView>);
[[nodiscard]] json::Record<GitCheckResult> const& json_record(std::type_identity<GitCheckResult>);
[[nodiscard]] json::Record<PluginsUpdateAllResult> const& json_record(std::type_identity<PluginsUpdateAllResult>);
[[nodiscard]] json::Record<CapabilityListing> const& json_record(std::type_identity<CapabilityListing>);
[[nodiscard]] json::Record<CapabilityMarketList> const& json_record(std::type_identity<CapabilityMarketList>);
[[nodiscard]] json::Record<CapabilityInstallFailure> const& json_record(std::type_identity<CapabilityInstallFailure>);
[[nodiscard]] json::Record<CapabilityAddResult> const& json_record(std::type_identity<CapabilityAddResult>);
[[nodiscard]] json::Record<CapabilityResolveResult> const& json_record(std::type_identity<CapabilityResolveResult>);
[[nodiscard]] json::Record<ExpertEntry> const& json_record(std::type_identity<ExpertEntry>);
[[nodiscard]] json::Record<CapabilityAnchorStatus> const& json_record(std::type_identity<CapabilityAnchorStatus>);

} // namespace korvane::forms
