/*
 * Builds the default choice from the member initialisers of ModelConfig.
 */
#include "domain/model_config.hpp"

namespace domain::model_config {

ModelConfig default_model() { return ModelConfig{}; }

}  // namespace domain::model_config
