/*
 * Pins the application's fixed tables: which commands exist, the arm and body limit of each, the
 * window and package identity, the update key and the data folder. The expected values are written
 * out here and compared with what register_all, routes, generate_context and resolve_data_dir
 * produce, so adding or moving a command means changing the lists here as well. These tests start
 * no runtime and run no command through the bridge; they read registry entries and call plain
 * functions.
 */
#include "main/commands.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sodium.h>

#include <map>

#include "main/bridge.hpp"
#include "app/context.hpp"
#include "platform/updater/minisign.hpp"
#include "main/setup.hpp"
#include "support/temp_dir.hpp"

namespace {

// Every command of the application with the arm it runs on.
const std::map<std::string, app::Arm>& expected_arms() {
  // Built on the first call and shared afterwards. Callers compare an iterator from one call with
  // end() from another, which is valid because both calls return the same map.
  static const std::map<std::string, app::Arm> kArms = [] {
    std::map<std::string, app::Arm> arms;
    for (const auto* name :
         {"about_info", "asset_tags", "clear_openai_api_key", "count_transcripts", "count_videos",
          "create_prompt_preset", "default_llm_model", "default_prompt", "delete_asset",
          "delete_config_preset", "delete_prompt_preset", "delete_style_preset", "discard_job", "forget_censor_word",
          "get_active_job", "get_clip", "get_clip_plan", "get_peaks", "get_stage_timings",
          "get_transcript", "get_ui_locale", "get_video", "hurry_preview", "list_assets", "list_censor_words", "list_config_presets",
          "list_llm_models", "local_model_status", "list_prompt_presets", "list_style_presets", "list_transcripts", "list_videos",
          "openai_key_status", "remember_censor_words", "save_config_preset",
          "save_style_preset", "set_default_llm_model", "set_openai_api_key", "set_ui_locale", "update_asset",
          "assets_status", "cancel_export", "cancel_pipeline", "create_job", "create_rerun_job",
          "create_transcription", "delete_font", "delete_job", "delete_transcription", "delete_video",
          "download_assets", "get_cut_snap_window_ms", "get_faces_range", "get_job",
          "get_pipeline_stages", "get_running_job", "get_speaker_timeline", "get_video_details", "get_waveform",
          "list_assets_page", "list_fonts", "run_editor_analysis",
          "start_pipeline", "update_transcript_edits", "calibration_status", "install_update", "note_update",
          "run_calibration", "support_diagnostics"}) {
      arms.emplace(name, app::Arm::Sync);
    }
    for (const auto* name :
         {"check_online", "clear_cache", "storage_usage", "test_openai_api_key", "delete_watermark", "download_clip",
          "get_clip_draft", "save_clip_draft", "delete_clip_draft", "download_clips", "export_clip", "get_filmstrip", "get_music_gain", "get_transcript_details",
          "import_asset_from_source", "plan_follow", "plan_preset_follows",
          "list_watermarks", "probe_media", "probe_url", "probe_video", "render_transcript", "save_font", "save_target",
          "save_transcript", "save_watermark", "check_for_update", "create_support_ticket", "list_support_tickets",
          "mark_support_read", "post_support_message", "support_thread", "support_unread_count"}) {
      // emplace keeps an entry that is already there, so a name put in both lists would stay Sync
      // without any notice.
      arms.emplace(name, app::Arm::Async);
    }
    return arms;
  }();
  return kArms;
}

}  // namespace

TEST(Commands, RegistryHoldsEveryBuiltCommandOnItsArmAndNothingElse) {
  app::Registry registry;
  start::commands::register_all(registry);
  // This loop catches a registered command that the lists lack or that sits on the wrong arm; the
  // loop after it catches a listed command that was never registered. Neither finds both kinds.
  for (const auto& [name, command] : registry.commands) {
    const auto expected = expected_arms().find(name);
    // Stops the test here because the next line reads through the iterator, which must not be
    // end().
    ASSERT_NE(expected, expected_arms().end()) << name << " is not a command of the application";
    EXPECT_EQ(command.arm, expected->second) << name;
    EXPECT_TRUE(command.body) << name;
  }
  for (const auto& [name, arm] : expected_arms()) EXPECT_TRUE(registry.commands.contains(name)) << name;
}

// The server's body limit for every command comes from its registry entry:
// documents and long lists get more room, every other call a few fields.
TEST(Commands, EachCommandsBodyLimitIsTheOneItsEntryCarries) {
  // Just the exceptions are listed. A command missing from this map is expected to carry
  // kFieldsBody, so a new command with a larger limit needs an entry here.
  const std::map<std::string, std::size_t> larger = {
      {"save_clip_draft", app::kDocumentBody}, {"export_clip", app::kDocumentBody},
      {"update_transcript_edits", app::kListBody}, {"plan_follow", app::kListBody},
      {"plan_preset_follows", app::kListBody}};
  test_support::TempDir dir{"brolvek-body-limits"};
  app::App app;
  app.data_dir = dir.path();
  app::Registry registry;
  start::commands::register_all(registry);
  const auto routes = start::bridge::routes(app, registry);
  for (const auto& [name, command] : registry.commands) {
    const auto it = larger.find(name);
    EXPECT_EQ(command.body_limit, it == larger.end() ? app::kFieldsBody : it->second) << name;
    EXPECT_EQ(routes.body_limit(name), command.body_limit) << name;
  }
  // A misspelt name in the map would never be looked up by the loop above, so its presence in the
  // registry is checked separately.
  for (const auto& [name, limit] : larger) EXPECT_TRUE(registry.commands.contains(name)) << name;
  // Names the registry does not hold still get a limit, the one for a few fields.
  EXPECT_EQ(routes.body_limit("plugin:shell|open"), app::kFieldsBody);
  EXPECT_EQ(routes.body_limit("no_such_command"), app::kFieldsBody);

  // A command registered under another name keeps its limit.
  registry.commands["export_clip_renamed"] = registry.commands.at("export_clip");
  registry.commands.erase("export_clip");
  // routes was made before the rename, so this passes only if the limit is looked up in the
  // registry when asked for, not copied when the routes were built.
  EXPECT_EQ(routes.body_limit("export_clip_renamed"), app::kDocumentBody);
}

TEST(Commands, AboutInfo) {
  // The whole text is compared, so the order of the fields counts as well as their values.
  EXPECT_EQ(json::record::write(start::commands::about_info()).value(),
            R"({"version":"0.2.6","platform":"linux-x86_64","debug_build":false})");
}

TEST(Context, IdentityWindowAndPackage) {
  const auto context = app::generate_context();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->product_name, "Brolvek");
  EXPECT_EQ(context->identifier, "com.dasko.brolvek");
  ASSERT_EQ(context->windows.size(), 1u);
  const auto& window = context->windows.front();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Brolvek");
  EXPECT_EQ(window.min_width, 800);
  EXPECT_EQ(window.min_height, 600);
  EXPECT_FALSE(window.developer_tools);  // release build
  EXPECT_EQ(context->package.version, (app::SemVer{0, 2, 6}));
  EXPECT_EQ(context->package.description, "Brolvek \u2014 turn long videos into ready-to-post short clips");
  EXPECT_EQ(context->updater.windows_install_mode, "passive");
  EXPECT_TRUE(context->updater.endpoints.empty());
  EXPECT_EQ(context->access_table.size(), 97u);
}

using platform::updater::minisign::base64_decode;

TEST(Context, UpdatePublicKeyIsAMinisignKeyOnTheCurve) {
  // sodium_init returns 0 the first time, 1 when the library is already set up and a negative
  // value on failure, so 1 is accepted too.
  ASSERT_GE(sodium_init(), 0);
  const auto context = app::generate_context();
  ASSERT_TRUE(context);
  // Base64 of the two-line key file: a comment naming the key id, then the key.
  const auto file = base64_decode(context->updater.pubkey);
  ASSERT_TRUE(file);
  const std::string comment_prefix = "untrusted comment: minisign public key ";
  ASSERT_TRUE(file->starts_with(comment_prefix)) << *file;
  const auto newline = file->find('\n');
  ASSERT_NE(newline, std::string::npos);
  // What stands between the prefix and the line break is the key id as text, kept to compare with
  // the id inside the key itself.
  const auto key_id_text = file->substr(comment_prefix.size(), newline - comment_prefix.size());
  auto key_line = file->substr(newline + 1);
  ASSERT_TRUE(key_line.ends_with('\n'));
  // The line break ends the file and is not part of the Base64 text, so it is removed before
  // decoding.
  key_line.pop_back();
  const auto key = base64_decode(key_line);
  ASSERT_TRUE(key);
  // "Ed", the key id (little-endian) and the Ed25519 public key.
  ASSERT_EQ(key->size(), 2u + 8u + crypto_sign_PUBLICKEYBYTES);
  EXPECT_EQ(key->substr(0, 2), "Ed");
  std::uint64_t key_id = 0;
  // Goes from the last id byte to the first, shifting each in from the right, so the first byte
  // ends up lowest: 01 02 followed by six zero bytes gives 0000000000000201. The cast keeps bytes
  // from 0x80 up from being sign-extended over the bits already collected.
  for (int i = 7; i >= 0; --i) key_id = (key_id << 8) | static_cast<unsigned char>((*key)[2 + i]);
  EXPECT_EQ(key_id_text, fmt::format("{:016X}", key_id));
  // The key starts at byte 10, after the two letters and the eight id bytes.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(reinterpret_cast<const unsigned char*>(key->data() + 10)), 1);
}

TEST(Context, SemanticVersionsTable) {
  EXPECT_EQ(app::parse_semver("10.20.30").value(), (app::SemVer{10, 20, 30}));
  // Exactly three numeric parts are accepted: a missing, empty or fourth part, a leading zero and
  // a v in front are each refused.
  for (const auto* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1..3", "v1.2.3"}) {
    EXPECT_FALSE(app::parse_semver(bad)) << bad;
  }
}

TEST(Setup, DataDirectoryFromTheEnvironment) {
  // The first argument wins when it is an absolute path. An empty or relative one counts as not
  // set, and the folder then comes from .local/share under the home directory; with no absolute
  // home either, there is no result.
  EXPECT_EQ(start::resolve_data_dir("/x/data", "/home/u"), std::filesystem::path("/x/data/com.dasko.brolvek"));
  EXPECT_EQ(start::resolve_data_dir("", "/home/u"), std::filesystem::path("/home/u/.local/share/com.dasko.brolvek"));
  EXPECT_EQ(start::resolve_data_dir("relative", "/home/u"), std::filesystem::path("/home/u/.local/share/com.dasko.brolvek"));
  EXPECT_FALSE(start::resolve_data_dir(nullptr, nullptr));
  EXPECT_FALSE(start::resolve_data_dir("", "relative"));
}
