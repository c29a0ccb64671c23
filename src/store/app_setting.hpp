#pragma once
// Application-wide settings by key (table app_setting): the installation id,
// the device calibration, the cloud API key (always sealed at rest), the
// default language-model choice and the interface language.
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "error/error.hpp"

namespace store::app_setting {

using error::Result;

inline constexpr std::string_view kInstallId = "update_install_id";
inline constexpr std::string_view kDeviceCalibration = "device_calibration";
inline constexpr std::string_view kOpenAiApiKey = "openai_api_key";
inline constexpr std::string_view kDefaultLlmModel = "default_llm_model";
inline constexpr std::string_view kUiLocale = "ui_locale";

Result<std::optional<std::string>> get(db::Db& db, std::string_view key);
Result<void> set(db::Db& db, std::string_view key, std::string_view value);
// Removing a key without a row succeeds.
Result<void> remove(db::Db& db, std::string_view key);

// The installation id, created once; concurrent first callers get the same id.
Result<std::string> install_id(db::Db& db);

}  // namespace store::app_setting
