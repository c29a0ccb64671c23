/*
 * Tests the stored application settings against a temporary database: plain values, the install
 * id, the API key, the device calibration, the default model and the interface language. Most
 * tests write through the settings functions and then look at the raw row, so they pin the stored
 * text as well as the value read back. The API key tests go further and search the database's
 * files on disk for leftovers. Environment variable, cached keys and current language belong to
 * the process, not the database, so the fixture or the test itself resets them.
 */
#include "store/app_setting.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/ui_locale.hpp"
#include "support/temp_db.hpp"

namespace {

namespace settings = store::app_setting;
using domain::calibration::Calibration;

// Each test begins without the environment key and with the cached sealing keys dropped, so
// nothing from an earlier test can supply or open an API key.
class Settings : public test_support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ::unsetenv("BROLVEK_OPENAI_API_KEY");
    platform::secret::forget_cached_keys();
  }
  void TearDown() override { ::unsetenv("BROLVEK_OPENAI_API_KEY"); }
  // The key file beside the database, never the desktop keyring.
  platform::secret::Options file_keys() { return {dir.path(), false}; }
  std::string stored(const char* key) { return settings::get(db(), key).value().value_or("<none>"); }
};

TEST_F(Settings, SetReplacesTheValueAndTimeWithoutASecondRow) {
  EXPECT_FALSE(settings::get(db(), "k").value().has_value());
  ASSERT_TRUE(settings::set(db(), "k", "one").has_value());
  // Backdating the row makes the new time visible without waiting for the clock to move on.
  exec("UPDATE app_setting SET updated_at = '2020-01-01 00:00:00'");
  ASSERT_TRUE(settings::set(db(), "k", "two").has_value());
  EXPECT_EQ(stored("k"), "two");
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_setting"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_setting WHERE updated_at <> '2020-01-01 00:00:00'"), 1);
  EXPECT_TRUE(settings::remove(db(), "k").has_value());
  // Removing a key that is already gone also succeeds.
  EXPECT_TRUE(settings::remove(db(), "k").has_value());
  EXPECT_FALSE(settings::get(db(), "k").value().has_value());
}

// Only a blank value counts as missing. Three spaces are replaced by a new id, while " kept as is
// " comes back with its outer spaces, so the id is not trimmed.
TEST_F(Settings, InstallIdIsMadeOnceAndBlankValuesAreReplaced) {
  auto first = settings::install_id(db());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ(settings::install_id(db()).value(), *first);
  ASSERT_TRUE(settings::set(db(), settings::kInstallId, "   ").has_value());
  auto fresh = settings::install_id(db());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(*fresh, *first);
  EXPECT_EQ(fresh->size(), 36u);
  ASSERT_TRUE(settings::set(db(), settings::kInstallId, " kept as is ").has_value());
  EXPECT_EQ(settings::install_id(db()).value(), " kept as is ");
}

// Eight threads ask for the id while none is stored, and all must get the same one. Each writes
// only its own element, so the vector needs no lock. A failed call leaves an empty string, and the
// length check catches the case where all eight fail alike.
TEST_F(Settings, ConcurrentFirstCallersShareOneInstallId) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (auto& id : ids) threads.emplace_back([&] { id = settings::install_id(db()).value_or(""); });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  EXPECT_EQ(ids.front().size(), 36u);
}

TEST_F(Settings, TheApiKeyIsStoredSealedAndReadBackTrimmed) {
  ASSERT_TRUE(settings::set_openai_api_key(db(), "  sk-secret-1 ", file_keys()).has_value());
  // Read by its literal name instead of the constant, which also pins the name the row has in
  // existing databases.
  std::string at_rest = stored("openai_api_key");
  EXPECT_EQ(at_rest.find("sk-secret-1"), std::string::npos);
  EXPECT_TRUE(platform::secret::is_sealed(at_rest));
  EXPECT_EQ(settings::openai_api_key(db(), file_keys()).value(), "sk-secret-1");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / platform::secret::kKeyFileName));
  // Sealed under a key that is gone (another account): no key.
  std::filesystem::remove(dir.path() / platform::secret::kKeyFileName);
  // Without this, a key still cached in memory could open the value although its file is gone. The
  // read then succeeds with no key; it does not return an error.
  platform::secret::forget_cached_keys();
  EXPECT_FALSE(settings::openai_api_key(db(), file_keys()).value().has_value());
}

// Reading has a side effect here: the clear value is returned trimmed and its row is rewritten
// sealed. The second read therefore goes through the sealed form and must give the same key.
TEST_F(Settings, AClearKeyOfAnEarlierVersionIsReturnedAndSealedInPlace) {
  ASSERT_TRUE(settings::set(db(), settings::kOpenAiApiKey, " sk-legacy ").has_value());
  EXPECT_EQ(settings::openai_api_key(db(), file_keys()).value(), "sk-legacy");
  std::string at_rest = stored("openai_api_key");
  EXPECT_TRUE(platform::secret::is_sealed(at_rest));
  EXPECT_EQ(at_rest.find("sk-legacy"), std::string::npos);
  EXPECT_EQ(settings::openai_api_key(db(), file_keys()).value(), "sk-legacy");
}

// Whether any of the database's files (the database, its log and index) holds the text.
bool database_files_hold(const std::filesystem::path& dir, std::string_view text) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The prefix also matches the "-wal" and "-shm" files that SQLite keeps beside the database,
    // where an old page may linger.
    if (!entry.path().filename().string().starts_with("brolvek.db")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // Each file is read whole, so a match cannot be missed at the edge of a block.
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.find(text) != std::string::npos) return true;
  }
  return false;
}

// Looks at the bytes on disk, because a replaced row can vanish from every query and still remain
// in a free part of a page or in the log. It follows one key through sealing, replacement and
// clearing.
TEST_F(Settings, NoReplacedOrClearedKeyStaysReadableInTheDatabaseFiles) {
  // An earlier version wrote without secure delete, and its user changed the key once.
  exec("PRAGMA secure_delete = OFF");
  // This value has 316 characters and its replacement 27, so the new text is far too short to
  // cover the old.
  const std::string first = "sk-legacy-first-" + std::string(300, 'x');
  ASSERT_TRUE(settings::set(db(), settings::kOpenAiApiKey, first).has_value());
  ASSERT_TRUE(settings::set(db(), settings::kOpenAiApiKey, "sk-legacy-second-0123456789").has_value());
  // Moves the log's pages into the database and empties the log, so the old copy found below lies
  // in the database file itself.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  exec("PRAGMA secure_delete = ON");
  // Guards the test itself: if no old copy were left here, the checks for its absence below would
  // pass without proving anything.
  ASSERT_TRUE(database_files_hold(dir.path(), "sk-legacy-first")) << "the fixture leaves the old copy behind";

  // Reading it seals it in place.
  EXPECT_EQ(settings::openai_api_key(db(), file_keys()).value(), "sk-legacy-second-0123456789");
  // Sealing the current key must also clear out the copy that was replaced before secure delete
  // was on.
  EXPECT_FALSE(database_files_hold(dir.path(), "sk-legacy-first"));
  EXPECT_FALSE(database_files_hold(dir.path(), "sk-legacy-second"));

  // A new key replaces the sealed one; a clear removes the last one. The sealed
  // text beside its key file would open: none may stay.
  const std::string first_sealed = stored("openai_api_key");
  // The sealed text was read just before this call, since after it no query can return the old
  // value to search for.
  ASSERT_TRUE(settings::set_openai_api_key(db(), "sk-new-0123456789", file_keys()).has_value());
  EXPECT_FALSE(database_files_hold(dir.path(), first_sealed));
  const std::string second_sealed = stored("openai_api_key");
  ASSERT_TRUE(settings::clear_openai_api_key(db()).has_value());
  EXPECT_FALSE(database_files_hold(dir.path(), second_sealed));
  // Clearing removes the row itself and does not leave an empty value behind.
  EXPECT_FALSE(settings::get(db(), settings::kOpenAiApiKey).value().has_value());
}

// The order is a stored key, then the environment, then none. Blank text counts as absent in both
// places: a stored " \t " still lets "sk-env" through, and an environment value of three spaces
// gives no key once the row is removed.
TEST_F(Settings, TheEnvironmentKeyIsOnlyAFallback) {
  ::setenv("BROLVEK_OPENAI_API_KEY", "  sk-env  ", 1);
  EXPECT_EQ(settings::openai_api_key(db(), file_keys()).value(), "sk-env");
  ASSERT_TRUE(settings::set(db(), settings::kOpenAiApiKey, " \t ").has_value());
  EXPECT_EQ(settings::openai_api_key(db(), file_keys()).value(), "sk-env");
  ASSERT_TRUE(settings::set_openai_api_key(db(), "sk-stored", file_keys()).has_value());
  EXPECT_EQ(settings::openai_api_key(db(), file_keys()).value(), "sk-stored");
  ASSERT_TRUE(settings::remove(db(), settings::kOpenAiApiKey).has_value());
  ::setenv("BROLVEK_OPENAI_API_KEY", "   ", 1);
  EXPECT_FALSE(settings::openai_api_key(db(), file_keys()).value().has_value());
}

// The first half pins the exact JSON, including field order and the null written for every part
// that is not set. The second half feeds in records that must read as none without failing the
// call.
TEST_F(Settings, CalibrationRoundTripsAndUnreadableRecordsReadAsNone) {
  Calibration record;
  record.fingerprint = "v3|m1|release|linux|x86_64|8c|960px|kvq8|a|b|c";
  record.measured_at = "1700000000";
  record.faces = domain::calibration::InferenceCalibration{domain::calibration::InferenceProvider::Gpu, std::nullopt};
  record.render = domain::calibration::RenderCalibration{"libx264", 3, 4};
  record.samples.push_back({"render", "libx264", 3, 2.0});
  record.error = domain::calibration::Interrupted{};
  record.attempts = 2;
  ASSERT_TRUE(settings::set_device_calibration(db(), record).has_value());
  EXPECT_EQ(stored("device_calibration"),
            R"({"schema_version":3,"fingerprint":"v3|m1|release|linux|x86_64|8c|960px|kvq8|a|b|c",)"
            R"("measured_at":"1700000000","faces":{"provider":"gpu","workers":null},"asd":null,)"
            R"("render":{"encoder":"libx264","workers":3,"ceiling":4},"detect":null,"edit":null,)"
            R"("samples":[{"stage":"render","backend":"libx264","workers":3,"throughput":2.0}],)"
            R"("error":"interrupted","attempts":2})");
  EXPECT_EQ(settings::device_calibration(db()).value(), record);

  // In order: text that is not JSON, a missing schema version, an unknown provider, a repeated
  // field, and an error that is a number.
  const char* unreadable[] = {
      "not a record",
      R"({"fingerprint":"f","measured_at":"1"})",
      R"({"schema_version":3,"fingerprint":"f","measured_at":"1","faces":{"provider":"npu"}})",
      R"({"schema_version":3,"schema_version":3,"fingerprint":"f","measured_at":"1"})",
      R"({"schema_version":3,"fingerprint":"f","measured_at":"1","error":5})",
  };
  for (const char* text : unreadable) {
    ASSERT_TRUE(settings::set(db(), settings::kDeviceCalibration, text).has_value());
    testing::internal::CaptureStderr();
    auto read = settings::device_calibration(db());
    // The capture ends before the first assertion, because a failing ASSERT returns at once and
    // would leave stderr captured.
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->has_value()) << text;
    EXPECT_TRUE(log.starts_with("calibration: ignoring an unreadable stored record (")) << log;
    // An ignored record stays in the row unchanged; reading neither erases nor rewrites it.
    EXPECT_EQ(stored("device_calibration"), text);
  }
}

// An error can be stored in several forms. Only the exact lower-case word "interrupted" means an
// interruption, and "Interrupted" is kept as plain text. A structured error is recognised both as
// an object and as a string that contains that object's JSON.
TEST_F(Settings, MinimalCalibrationAndItsErrorForms) {
  struct Case {
    const char* error_json;
    bool interrupted;
    bool plain_text;
  } cases[] = {
      {R"("interrupted")", true, false},
      {R"("Interrupted")", false, true},
      {R"("{\"msg\":{\"key\":\"error.internal\"},\"support\":true}")", false, false},
      {R"({"msg":{"key":"error.internal"},"support":true})", false, false},
  };
  for (const auto& c : cases) {
    // The spaces and newline after the closing brace are part of the check: trailing white space
    // is accepted.
    std::string text = std::string(R"({"schema_version":3,"fingerprint":"f","measured_at":"1","error":)") +
                       c.error_json + "}  \n";
    auto read = domain::calibration::from_json(text);
    ASSERT_TRUE(read.has_value()) << text << " " << read.error();
    ASSERT_TRUE(read->error.has_value());
    EXPECT_EQ(std::holds_alternative<domain::calibration::Interrupted>(*read->error), c.interrupted) << text;
    if (!c.interrupted) {
      const auto& stored = std::get<error::StoredRepr>(*read->error);
      EXPECT_EQ(std::holds_alternative<std::string>(stored.value), c.plain_text) << text;
    }
  }
  // Only three known fields are given. An older schema version and an empty time are accepted, the
  // unknown "x" is ignored, and what is left out takes its default.
  auto bare = domain::calibration::from_json(R"({"schema_version":2,"fingerprint":"f","measured_at":"","x":1})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->schema_version, 2u);
  EXPECT_TRUE(bare->samples.empty());
  EXPECT_EQ(bare->attempts, 0u);
  EXPECT_FALSE(bare->faces.has_value());
}

// Other text after the JSON object makes the whole value unreadable, even though the object comes
// first. As with the calibration, the call succeeds with no model and logs the reason.
TEST_F(Settings, DefaultModelWithTrailingTextReadsAsNone) {
  domain::model_config::ModelConfig model{"openai", "gpt-x"};
  ASSERT_TRUE(settings::set_default_llm_model(db(), model).has_value());
  EXPECT_EQ(stored("default_llm_model"), R"({"provider":"openai","model":"gpt-x"})");
  EXPECT_EQ(settings::default_llm_model(db()).value(), model);
  ASSERT_TRUE(settings::set(db(), settings::kDefaultLlmModel, R"({"provider":"local"} extra)").has_value());
  testing::internal::CaptureStderr();
  auto read = settings::default_llm_model(db());
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  EXPECT_TRUE(log.starts_with("settings: ignoring an unreadable default model (")) << log;
}

TEST_F(Settings, UiLocaleIsStoredBeforeTheCurrentLanguageChanges) {
  i18n::set_current_locale(i18n::Locale::En);
  // This first write also creates the row, so the French one further down is an update and meets
  // the trigger, which fires only on updates.
  ASSERT_TRUE(app::set_ui_locale(db(), i18n::Locale::De).has_value());
  EXPECT_EQ(stored("ui_locale"), "de");
  EXPECT_EQ(i18n::current_locale(), i18n::Locale::De);
  // A database that refuses the write leaves the language alone.
  exec("CREATE TRIGGER no_writes BEFORE UPDATE ON app_setting BEGIN SELECT RAISE(ABORT, 'read only'); END;");
  // The write fails before the switch, so both the row and the language in use must still be
  // German.
  auto failed = app::set_ui_locale(db(), i18n::Locale::Fr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, error::ErrorKind::Db);
  EXPECT_EQ(i18n::current_locale(), i18n::Locale::De);
  EXPECT_EQ(stored("ui_locale"), "de");
  // The current language is shared by the whole process, so it is put back for the tests that
  // follow.
  i18n::set_current_locale(i18n::Locale::En);
}

}  // namespace
