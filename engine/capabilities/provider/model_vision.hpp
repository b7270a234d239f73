// Whether a model takes images, told from its name alone (the servers do not say): the clients
// send user images only to models that do.
#pragma once

#include <string_view>

namespace nimbrell::provider {

// Whether a model (by name) accepts images.
[[nodiscard]] bool model_supports_vision(std::string_view model);

} // namespace nimbrell::provider
