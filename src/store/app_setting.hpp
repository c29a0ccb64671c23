#pragma once
// Application-wide settings by key (table app_setting): the installation id,
// the device calibration, the cloud API key (always sealed at rest), the
// default language-model choice and the interface language.
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "domain/model_config.hpp"
#include "error/error.hpp"
#include "domain/calibration.hpp"
#include "platform/secret.hpp"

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

// None when missing or unreadable (logged, the row left as it is).
Result<std::optional<domain::calibration::Calibration>> device_calibration(db::Db& db);
Result<void> set_device_calibration(db::Db& db, const domain::calibration::Calibration& record);

Result<std::optional<domain::model_config::ModelConfig>> default_llm_model(db::Db& db);
Result<void> set_default_llm_model(db::Db& db, const domain::model_config::ModelConfig& model);

// Where the key that seals the API key lives: the keyring when one answers,
// else a private file beside the database.
platform::secret::Options secret_options(db::Db& db);

// The stored key (trimmed, sealed or an earlier version's clear value),
// else BROLVEK_OPENAI_API_KEY, else none. A key sealed elsewhere counts as none.
Result<std::optional<std::string>> openai_api_key(db::Db& db, const platform::secret::Options& options);
Result<std::optional<std::string>> openai_api_key(db::Db& db);
// Seals the key (already trimmed and not empty) and stores only the sealed form.
Result<void> set_openai_api_key(db::Db& db, std::string_view key, const platform::secret::Options& options);
Result<void> set_openai_api_key(db::Db& db, std::string_view key);
// Removes the stored key.
//
// Every change of the stored key (set, clear, the sealing of an earlier
// version's clear value) leaves no copy of the old value in the database files:
// the replaced cell is zeroed (secure delete) and the write-ahead log is
// checkpointed and emptied; after a clear value the file is also rebuilt, as
// the version that wrote it left older copies in free space.
Result<void> clear_openai_api_key(db::Db& db);

}  // namespace store::app_setting
