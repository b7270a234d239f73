/*
 * Builds an Ollama configuration from a base URL and a model, and sets vision support from that
 * model through the shared vision check.
 */
#include "engine/capabilities/provider/ollama/ollama_config.hpp"

#include <utility>

#include "engine/capabilities/provider/model_vision.hpp"

namespace nimbrell::ollama {

// The vision check reads the member model, not the moved-from parameter. This works because model
// is declared before supports_vision, so it is already filled when supports_vision is initialized.
OllamaConfig::OllamaConfig(std::string base_url_, std::string model_)
    : base_url(std::move(base_url_)), model(std::move(model_)),
      supports_vision(provider::model_supports_vision(model)) {}

} // namespace nimbrell::ollama
