#pragma once
// The ErrorPayload {message, support} of a failed command, in the current
// interface language.
#include <nlohmann/json.hpp>

#include "error/error.hpp"

namespace lib::error_reply {

nlohmann::ordered_json payload(const error::AppError& e);

}  // namespace lib::error_reply
