/*
 * Builds the JSON descriptions of the plugin, marketplace and capability records, and the
 * descriptor hash. Each description is a function-local static built on first call and returned by
 * reference, so every read and write of a type shares one object. Enums map to fixed name tables.
 * Variants are either tagged by a "source" key or untagged with their alternatives listed. Records
 * list their keys with default and omission rules. The descriptor hash writes a descriptor through
 * a generic value, hashes the compact text with SHA-256 and keeps 16 bytes as hex.
 */
#include "desktop/forms/plugin_records.hpp"

#include "base/json/record_write.hpp"
#include "base/json/tagged.hpp"
#include "base/json/unit_enum.hpp"
#include "base/json/write.hpp"

#include <openssl/sha.h>

#include <algorithm>

namespace korvane::forms {

using json::field;
using json::Record;

namespace {

// A set of texts: written in ascending byte order without duplicates, whatever the list holds.
json::KindOf<std::vector<std::string>> const& text_set_kind() {
    // written_by pairs the plain list kind with a custom writer, overriding how the list is
    // written.
    static json::KindOf<std::vector<std::string>> const k = json::written_by(
        json::kind<std::vector<std::string>>(), [](std::string& out, std::vector<std::string> const& texts) {
            // Works on a copy, so the member keeps its own order and duplicates. Sorting comes
            // first because std::unique drops only adjacent repeats: {"b","a","b"} sorts to
            // {"a","b","b"} and is written as ["a","b"].
            std::vector<std::string> set = texts;
            std::sort(set.begin(), set.end());
            set.erase(std::unique(set.begin(), set.end()), set.end());
            json::append_compact(out, set);
        });
    return k;
}

// Turns the descriptor into a generic value and writes it compactly. The hashed text therefore
// depends on the descriptor's keys and values, and renaming or adding a key in its record changes
// every hash.
template <class D>
std::string hash_of(D const& descriptor) {
    std::string const text = json::write_compact(json::to_value(descriptor));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(text.data()), text.size(), digest);
    // Only the first 16 of the 32 digest bytes are kept, each as two lower-case hex digits, high
    // nibble first. A byte 0xA7 becomes "a7", giving 32 characters in all.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

} // namespace

// Both overloads share hash_of; each descriptor type hashes the text produced by its own record.
std::string descriptor_hash(CapabilityDiscovery const& descriptor) {
    return hash_of(descriptor);
}
std::string descriptor_hash(CapabilityExecution const& descriptor) {
    return hash_of(descriptor);
}

json::KindOf<InstallScope> const& json_kind(std::type_identity<InstallScope>) {
    // unit_enum_kind pairs each enumerator with the name at its index, so the table must follow
    // the enum's order. Project is index 1 and writes as "project".
    static json::KindOf<InstallScope> const k = json::unit_enum_kind<InstallScope>(kInstallScopeNames);
    return k;
}
json::KindOf<DependencyKind> const& json_kind(std::type_identity<DependencyKind>) {
    static json::KindOf<DependencyKind> const k = json::unit_enum_kind<DependencyKind>(kDependencyKindNames);
    return k;
}
// Six names for six statuses; VerifyFailed, index 5, is "verify_failed".
json::KindOf<DependencyStatus> const& json_kind(std::type_identity<DependencyStatus>) {
    static json::KindOf<DependencyStatus> const k = json::unit_enum_kind<DependencyStatus>(kDependencyStatusNames);
    return k;
}
// A new phase needs its name at the same position in kCapabilityAddPhaseNames, and the array's
// size must be raised to match.
json::KindOf<CapabilityAddPhase> const& json_kind(std::type_identity<CapabilityAddPhase>) {
    static json::KindOf<CapabilityAddPhase> const k =
        json::unit_enum_kind<CapabilityAddPhase>(kCapabilityAddPhaseNames);
    return k;
}
json::KindOf<CapabilityReadiness> const& json_kind(std::type_identity<CapabilityReadiness>) {
    static json::KindOf<CapabilityReadiness> const k =
        json::unit_enum_kind<CapabilityReadiness>(kCapabilityReadinessNames);
    return k;
}

json::KindOf<ExternalSource> const& json_kind(std::type_identity<ExternalSource>) {
    // The object's "source" key names the alternative. The names follow the variant's order, so
    // "git-subdir" selects GitSubdirSource and "local" selects LocalSource.
    static json::KindOf<ExternalSource> const k =
        json::tagged_kind<UrlSource, GitSource, GithubSource, GitSubdirSource, LocalSource>(
            "ExternalSource", "source", {"url", "git", "github", "git-subdir", "local"});
    return k;
}

json::KindOf<PluginSource> const& json_kind(std::type_identity<PluginSource>) {
    // Untagged: a bare string, an external-source object or any other JSON value. json::Value
    // comes last, so a form matching neither of the first two is kept whole.
    static json::KindOf<PluginSource> const k = json::untagged_kind<std::string, ExternalSource, json::Value>(
        "PluginSource", json::kind<std::string>(), json::kind<ExternalSource>(), json::kind<json::Value>());
    return k;
}

// There is no json_kind overload because lookup would not find one for a variant of standard
// types. Fields of this type name this kind explicitly.
json::KindOf<PathOrList> const& path_or_list_kind() {
    static json::KindOf<PathOrList> const k = json::untagged_kind<std::string, std::vector<std::string>>(
        "PathOrList", json::kind<std::string>(), json::kind<std::vector<std::string>>());
    return k;
}

json::KindOf<HooksField> const& json_kind(std::type_identity<HooksField>) {
    // A string is the path of a hooks file; an object is read as a HookTable from event names to
    // hook groups.
    static json::KindOf<HooksField> const k =
        json::untagged_kind<std::string, HookTable>("HooksField", json::kind<std::string>(), json::kind<HookTable>());
    return k;
}

Record<MarketplaceEntry> const& json_record(std::type_identity<MarketplaceEntry>) {
    using R = MarketplaceEntry;
    // Only plugins falls back to its default when its key is missing; source, added_at and
    // git_commit carry no such rule.
    static Record<R> const record{"MarketplaceEntry",
                                  {
                                      field("source", &R::source),
                                      field("added_at", &R::added_at),
                                      field("git_commit", &R::git_commit),
                                      field("plugins", &R::plugins).or_default(),
                                  }};
    return record;
}

Record<MarketplacesFile> const& json_record(std::type_identity<MarketplacesFile>) {
    // std::map keeps its string keys in ascending byte order, and the marketplaces are iterated in
    // that order. Only marketplaces is marked or_default.
    static Record<MarketplacesFile> const record{
        "MarketplacesFile",
        {
            field("version", &MarketplacesFile::version),
            field("marketplaces", &MarketplacesFile::marketplaces).or_default(),
        }};
    return record;
}

Record<InstalledPluginEntry> const& json_record(std::type_identity<InstalledPluginEntry>) {
    using R = InstalledPluginEntry;
    // Only scope and enabled fall back to defaults when absent. marketplace, plugin, plugin_dir,
    // installed_at and version carry no such rule.
    static Record<R> const record{"InstalledPluginEntry",
                                  {
                                      field("marketplace", &R::marketplace),
                                      field("plugin", &R::plugin),
                                      field("plugin_dir", &R::plugin_dir),
                                      field("installed_at", &R::installed_at),
                                      field("scope", &R::scope).or_default(),
                                      field("enabled", &R::enabled).or_default(),
                                      field("version", &R::version),
                                  }};
    return record;
}

Record<InstalledPluginsFile> const& json_record(std::type_identity<InstalledPluginsFile>) {
    using R = InstalledPluginsFile;
    // user_removed takes the set writer, so its entries are written sorted and without duplicates.
    // or_default reads a missing key as an empty list, and omit_when_empty writes no key for an
    // empty list.
    static Record<R> const record{
        "InstalledPluginsFile",
        {
            field("version", &R::version),
            field("plugins", &R::plugins).or_default(),
            field("user_removed", &R::user_removed, text_set_kind()).or_default().omit_when_empty(),
        }};
    return record;
}

Record<InstalledCapabilityEntry> const& json_record(std::type_identity<InstalledCapabilityEntry>) {
    using R = InstalledCapabilityEntry;
    // No key here has a default or omission rule. added_at is a number of Unix seconds, whereas
    // the plugin and marketplace entries hold RFC 3339 text.
    static Record<R> const record{"InstalledCapabilityEntry",
                                  {
                                      field("capability_id", &R::capability_id),
                                      field("provider_marketplace", &R::provider_marketplace),
                                      field("provider_plugin", &R::provider_plugin),
                                      field("enabled", &R::enabled),
                                      field("resolved_plugin_version", &R::resolved_plugin_version),
                                      field("descriptor_hash", &R::descriptor_hash),
                                      field("added_at", &R::added_at),
                                  }};
    return record;
}

Record<InstalledCapabilitiesFile> const& json_record(std::type_identity<InstalledCapabilitiesFile>) {
    static Record<InstalledCapabilitiesFile> const record{
        "InstalledCapabilitiesFile",
        {
            field("version", &InstalledCapabilitiesFile::version),
            field("capabilities", &InstalledCapabilitiesFile::capabilities).or_default(),
        }};
    return record;
}

Record<GitPin> const& json_record(std::type_identity<GitPin>) {
    // Each pin key is left out when absent, so a source without a pin writes none of branch, tag,
    // commit or ref.
    static Record<GitPin> const record{"GitPin",
                                       {
                                           field("branch", &GitPin::branch).omit_when_absent(),
                                           field("tag", &GitPin::tag).omit_when_absent(),
                                           field("commit", &GitPin::commit).omit_when_absent(),
                                           field("ref", &GitPin::ref).omit_when_absent(),
                                       }};
    return record;
}

Record<UrlSource> const& json_record(std::type_identity<UrlSource>) {
    // flatten places the pin's keys beside "url" in the source's own object instead of under a
    // "pin" key.
    static Record<UrlSource> const record = Record<UrlSource>::variant(
        "ExternalSource::Url", {field("url", &UrlSource::url), field("pin", &UrlSource::pin).flatten()});
    return record;
}

Record<GitSource> const& json_record(std::type_identity<GitSource>) {
    static Record<GitSource> const record = Record<GitSource>::variant(
        "ExternalSource::Git", {field("url", &GitSource::url), field("pin", &GitSource::pin).flatten()});
    return record;
}

Record<GithubSource> const& json_record(std::type_identity<GithubSource>) {
    // GitHub sources name a "repo" rather than a url, and still carry a flattened pin.
    static Record<GithubSource> const record = Record<GithubSource>::variant(
        "ExternalSource::Github", {field("repo", &GithubSource::repo), field("pin", &GithubSource::pin).flatten()});
    return record;
}

Record<GitSubdirSource> const& json_record(std::type_identity<GitSubdirSource>) {
    // The only source with both a url and a path; the flattened pin keys sit beside them.
    static Record<GitSubdirSource> const record = Record<GitSubdirSource>::variant(
        "ExternalSource::GitSubdir", {field("url", &GitSubdirSource::url), field("path", &GitSubdirSource::path),
                                      field("pin", &GitSubdirSource::pin).flatten()});
    return record;
}

Record<LocalSource> const& json_record(std::type_identity<LocalSource>) {
    // A local source has only a path and no pin, so no git revision keys belong to its
    // description.
    static Record<LocalSource> const record =
        Record<LocalSource>::variant("ExternalSource::Local", {field("path", &LocalSource::path)});
    return record;
}

Record<CapabilityExecution> const& json_record(std::type_identity<CapabilityExecution>) {
    using R = CapabilityExecution;
    // descriptor_hash goes through json::to_value, so the keys listed here shape the hashed text.
    // Renaming, adding or dropping one changes the hash of every execution descriptor.
    static Record<R> const record{"CapabilityExecution",
                                  {
                                      field("id", &R::id),
                                      field("skill", &R::skill),
                                      field("persona_ref", &R::persona_ref),
                                      field("domain", &R::domain),
                                      field("display_zh", &R::display_zh).or_default(),
                                      field("summary_zh", &R::summary_zh).or_default(),
                                      field("example_prompt_zh", &R::example_prompt_zh).or_default(),
                                      field("dependencies", &R::dependencies).or_default(),
                                      field("version", &R::version),
                                      field("output_format", &R::output_format),
                                  }};
    return record;
}

Record<CapabilityDiscovery> const& json_record(std::type_identity<CapabilityDiscovery>) {
    using R = CapabilityDiscovery;
    // InstalledCapabilityEntry stores the hash of this descriptor, so changing these keys makes
    // stored hashes differ from freshly computed ones.
    static Record<R> const record{"CapabilityDiscovery",
                                  {
                                      field("id", &R::id),
                                      field("domain", &R::domain),
                                      field("display_zh", &R::display_zh).or_default(),
                                      field("summary_zh", &R::summary_zh).or_default(),
                                      field("example_prompt_zh", &R::example_prompt_zh).or_default(),
                                      field("version", &R::version),
                                      field("dependencies", &R::dependencies).or_default(),
                                  }};
    return record;
}

Record<PluginManifest> const& json_record(std::type_identity<PluginManifest>) {
    using R = PluginManifest;
    // Every key falls back to a default, so an empty object reads as a manifest with nothing set.
    // The three path fields name their kind explicitly, wrapped in json::optional to match their
    // optional members.
    static Record<R> const record{"PluginManifest",
                                  {
                                      field("name", &R::name).or_default(),
                                      field("version", &R::version).or_default(),
                                      field("description", &R::description).or_default(),
                                      field("skills", &R::skills, json::optional(path_or_list_kind())).or_default(),
                                      field("commands", &R::commands, json::optional(path_or_list_kind())).or_default(),
                                      field("agents", &R::agents, json::optional(path_or_list_kind())).or_default(),
                                      field("capabilities", &R::capabilities).or_default(),
                                      field("hooks", &R::hooks).or_default(),
                                  }};
    return record;
}

Record<DependencyState> const& json_record(std::type_identity<DependencyState>) {
    using R = DependencyState;
    // capability has no omission rule, so its key stays even when absent. version, optional and
    // failure_reason are left out when absent.
    static Record<R> const record{"DependencyState",
                                  {
                                      field("kind", &R::kind),
                                      field("marketplace", &R::marketplace),
                                      field("plugin", &R::plugin),
                                      field("capability", &R::capability),
                                      field("version", &R::version).omit_when_absent(),
                                      field("optional", &R::optional).omit_when_absent(),
                                      field("status", &R::status),
                                      field("failure_reason", &R::failure_reason).omit_when_absent(),
                                  }};
    return record;
}

Record<MarketplaceListing> const& json_record(std::type_identity<MarketplaceListing>) {
    using R = MarketplaceListing;
    // The reply records from here on list each member once, with no default or omission rule on
    // any key.
    static Record<R> const record{"MarketplaceListing",
                                  {
                                      field("name", &R::name),
                                      field("source", &R::source),
                                      field("plugin_count", &R::plugin_count),
                                  }};
    return record;
}

Record<PluginListing> const& json_record(std::type_identity<PluginListing>) {
    using R = PluginListing;
    // Each optional member, such as description_zh or homepage, is listed without
    // omit_when_absent, so its key stays in the reply even when empty.
    static Record<R> const record{"PluginListing",
                                  {
                                      field("name", &R::name),
                                      field("marketplace", &R::marketplace),
                                      field("description", &R::description),
                                      field("description_zh", &R::description_zh),
                                      field("category", &R::category),
                                      field("keywords", &R::keywords),
                                      field("version", &R::version),
                                      field("author", &R::author),
                                      field("tier", &R::tier),
                                      field("installed", &R::installed),
                                      field("enabled", &R::enabled),
                                      field("installed_version", &R::installed_version),
                                      field("update_available", &R::update_available),
                                      field("requires_system_git", &R::requires_system_git),
                                      field("homepage", &R::homepage),
                                  }};
    return record;
}

Record<PluginMarketList> const& json_record(std::type_identity<PluginMarketList>) {
    using R = PluginMarketList;
    // git_hint, like the other optional reply members, carries no omission rule.
    static Record<R> const record{"PluginMarketList",
                                  {
                                      field("marketplaces", &R::marketplaces),
                                      field("plugins", &R::plugins),
                                      field("git_hint", &R::git_hint),
                                  }};
    return record;
}

Record<InstalledPluginView> const& json_record(std::type_identity<InstalledPluginView>) {
    using R = InstalledPluginView;
    static Record<R> const record{"InstalledPluginView",
                                  {
                                      field("plugin", &R::plugin),
                                      field("marketplace", &R::marketplace),
                                      field("plugin_dir", &R::plugin_dir),
                                      field("enabled", &R::enabled),
                                      field("version", &R::version),
                                  }};
    return record;
}

Record<GitCheckResult> const& json_record(std::type_identity<GitCheckResult>) {
    using R = GitCheckResult;
    // version is optional; available, supports_subdir and download_url always hold a value.
    static Record<R> const record{"GitCheckResult",
                                  {
                                      field("available", &R::available),
                                      field("version", &R::version),
                                      field("supports_subdir", &R::supports_subdir),
                                      field("download_url", &R::download_url),
                                  }};
    return record;
}

Record<PluginsUpdateAllResult> const& json_record(std::type_identity<PluginsUpdateAllResult>) {
    using R = PluginsUpdateAllResult;
    static Record<R> const record{"PluginsUpdateAllResult",
                                  {
                                      field("updated", &R::updated),
                                      field("failed", &R::failed),
                                  }};
    return record;
}

Record<CapabilityListing> const& json_record(std::type_identity<CapabilityListing>) {
    using R = CapabilityListing;
    // readiness is written through the CapabilityReadiness name table, so DependencyUnready
    // becomes "dependency_unready".
    static Record<R> const record{"CapabilityListing",
                                  {
                                      field("id", &R::id),
                                      field("display_zh", &R::display_zh),
                                      field("summary_zh", &R::summary_zh),
                                      field("example_prompt_zh", &R::example_prompt_zh),
                                      field("domain", &R::domain),
                                      field("domain_display", &R::domain_display),
                                      field("domain_registered", &R::domain_registered),
                                      field("version", &R::version),
                                      field("added", &R::added),
                                      field("readiness", &R::readiness),
                                  }};
    return record;
}

Record<CapabilityMarketList> const& json_record(std::type_identity<CapabilityMarketList>) {
    using R = CapabilityMarketList;
    static Record<R> const record{"CapabilityMarketList",
                                  {
                                      field("capabilities", &R::capabilities),
                                  }};
    return record;
}

Record<CapabilityInstallFailure> const& json_record(std::type_identity<CapabilityInstallFailure>) {
    using R = CapabilityInstallFailure;
    // One entry per providing plugin that failed, identified by marketplace and plugin together.
    static Record<R> const record{"CapabilityInstallFailure",
                                  {
                                      field("marketplace", &R::marketplace),
                                      field("plugin", &R::plugin),
                                      field("reason_code", &R::reason_code),
                                      field("reason", &R::reason),
                                  }};
    return record;
}

Record<CapabilityAddResult> const& json_record(std::type_identity<CapabilityAddResult>) {
    using R = CapabilityAddResult;
    // phase uses the add-phase names, so PartialFailed writes as "partial_failed". failed holds
    // CapabilityInstallFailure records.
    static Record<R> const record{"CapabilityAddResult",
                                  {
                                      field("phase", &R::phase),
                                      field("succeeded", &R::succeeded),
                                      field("failed", &R::failed),
                                      field("added", &R::added),
                                      field("readiness", &R::readiness),
                                  }};
    return record;
}

Record<CapabilityResolveResult> const& json_record(std::type_identity<CapabilityResolveResult>) {
    using R = CapabilityResolveResult;
    // Each entry of dependencies follows the DependencyState record, including its omission rules.
    static Record<R> const record{"CapabilityResolveResult",
                                  {
                                      field("capability_id", &R::capability_id),
                                      field("provider_marketplace", &R::provider_marketplace),
                                      field("provider_plugin", &R::provider_plugin),
                                      field("dependencies", &R::dependencies),
                                      field("errors", &R::errors),
                                  }};
    return record;
}

Record<ExpertEntry> const& json_record(std::type_identity<ExpertEntry>) {
    using R = ExpertEntry;
    static Record<R> const record{"ExpertEntry",
                                  {
                                      field("id", &R::id),
                                      field("plugin_name", &R::plugin_name),
                                      field("name", &R::name),
                                      field("description", &R::description),
                                      field("body", &R::body),
                                  }};
    return record;
}

Record<CapabilityAnchorStatus> const& json_record(std::type_identity<CapabilityAnchorStatus>) {
    using R = CapabilityAnchorStatus;
    // kind is plain text here rather than one of the enum kinds above.
    static Record<R> const record{"CapabilityAnchorStatus",
                                  {
                                      field("kind", &R::kind),
                                      field("display_zh", &R::display_zh),
                                      field("current_version", &R::current_version),
                                  }};
    return record;
}

} // namespace korvane::forms
