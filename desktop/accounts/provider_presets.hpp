// The presets the settings panel offers when the user adds a provider of their own: the known
// vendors with their wire protocol, usual endpoint, whether a key is needed, an example model and
// how the models are found, sorted by their label, with a free-form custom entry in front.
#pragma once

#include <vector>

#include "desktop/forms/provider_records.hpp"

namespace korvane::provider_presets {

// The reply of `provider_presets_list`: "custom" first, then the vendors by their label in lower
// case (then by id), each entry's `order` its position. Pure; never fails.
[[nodiscard]] std::vector<forms::ProviderPreset> list_presets();

} // namespace korvane::provider_presets
