/*
 * Binds command names to the stores that keep prompts, configurations, styles and censor words.
 * Each argument struct has a describe_json that maps its members to JSON keys, and typed
 * registration hands the handler a filled struct. Most handlers are a single store call wrapped by
 * on_db, which supplies the database. The two save commands put a name-length check in front of
 * that wrapped call, and the built-in prompt is answered without a database.
 */
#include "commands/preset.hpp"

#include "commands/args.hpp"
#include "domain/prompt.hpp"
#include "error/try.hpp"
#include "store/censor_word.hpp"
#include "store/config_preset.hpp"
#include "store/prompt.hpp"
#include "store/style_preset.hpp"

// A style may also come as the array of its name, kind and style.
template <>
inline constexpr bool app::kTakesArrayForm<store::style_preset::SaveStylePreset> = true;

namespace commands::preset {

namespace {

using app::Arm;
using app::Call;
using app::Reply;

using store::prompt::PromptKind;

// Shared by the listing of saved prompts and the lookup of the built-in one, which both choose by
// kind alone.
struct PromptKindArgs {
  PromptKind kind = PromptKind::Detect;
};
// The pointer only carries the type: it is unnamed and never read, and overload resolution uses it
// to pick the description of this struct. The other describe_json functions here work the same
// way.
constexpr auto describe_json(const PromptKindArgs*) {
  return json::record::record<PromptKindArgs>("PromptKindArgs", json::record::field("kind", &PromptKindArgs::kind));
}

// A prompt saved under a name made from its text.
struct NewPromptArgs {
  PromptKind kind = PromptKind::Detect;
  // A wrapper type, not a plain string; the handler reads the characters through its text member.
  app::LongText prompt_text;
};
constexpr auto describe_json(const NewPromptArgs*) {
  using namespace json::record;
  // The quoted keys are what callers send, so "promptText" must stay as it is even if the member
  // is renamed.
  return record<NewPromptArgs>("NewPromptArgs", field("kind", &NewPromptArgs::kind),
                               field("promptText", &NewPromptArgs::prompt_text));
}

// A Get Clips configuration saved under a name.
struct ConfigPresetArgs {
  // The preset sits one level down, under "input", so its name is not a direct argument of the
  // command. Its length is checked in the handler by input_names_within_limit.
  store::config_preset::SaveConfigPreset input;
};
constexpr auto describe_json(const ConfigPresetArgs*) {
  return json::record::record<ConfigPresetArgs>("ConfigPresetArgs", json::record::field("input", &ConfigPresetArgs::input));
}

// Names past the limit are refused as the "input" argument, before the database is asked.
std::expected<void, Reply> input_names_within_limit(const Call& call, std::initializer_list<const std::string*> names) {
  // Stops at the first name that is too long, so the order of the list decides which one is
  // reported. The pointers are dereferenced without a test and must not be null.
  for (const auto* name : names) {
    if (auto failure = app::args::too_long(*name, app::args::kMaxNameBytes)) {
      // The refusal names "input" because the offending text lies inside that argument; it must
      // match the key in the describe_json of the save arguments.
      return std::unexpected(app::reply_refused(app::args::invalid_args("input", call.command, *failure)));
    }
  }
  // Reached when no name was over the limit, and also for an empty list.
  return {};
}

// A style saved under a name, for its kind.
struct StylePresetArgs {
  // Both texts of this input that act as names, name and kind, are measured before the save.
  store::style_preset::SaveStylePreset input;
};
constexpr auto describe_json(const StylePresetArgs*) {
  return json::record::record<StylePresetArgs>("StylePresetArgs", json::record::field("input", &StylePresetArgs::input));
}

// The saved styles of one kind.
struct StyleKindArgs {
  // Plain text here, unlike the prompt commands' enum, and handed to the store as it came.
  std::string kind;
};
constexpr auto describe_json(const StyleKindArgs*) {
  return json::record::record<StyleKindArgs>("StyleKindArgs", json::record::field("kind", &StyleKindArgs::kind));
}

}  // namespace

// The words a clip censors, remembered as suggestions; one forgotten.
struct CensorWordsArgs {
  // Each entry is a wrapped name, unwrapped in the handler before the store sees it.
  std::vector<app::Name> words;
};
constexpr auto describe_json(const CensorWordsArgs*) {
  return json::record::record<CensorWordsArgs>("CensorWordsArgs", json::record::field("words", &CensorWordsArgs::words));
}
struct CensorWordArgs {
  std::string word;
};
constexpr auto describe_json(const CensorWordArgs*) {
  return json::record::record<CensorWordArgs>("CensorWordArgs", json::record::field("word", &CensorWordArgs::word));
}

// The command strings are the names callers use, so changing one breaks its callers. All of these
// commands run on the Sync arm.
void register_commands(app::Registry& registry) {
  using args::IdArgs;
  using args::on_db;

  // on_db turns a function of database and arguments into the handler shape that registration
  // expects.
  app::register_typed<PromptKindArgs>(registry, "list_prompt_presets", Arm::Sync, on_db([](db::Db& db, const PromptKindArgs& a) {
    return store::prompt::list(db, a.kind);
  }));
  app::register_typed<NewPromptArgs>(registry, "create_prompt_preset", Arm::Sync, on_db([](db::Db& db, const NewPromptArgs& a) {
    return store::prompt::create(db, a.kind, a.prompt_text.text);
  }));
  app::register_typed<IdArgs>(registry, "delete_prompt_preset", Arm::Sync, on_db([](db::Db& db, const IdArgs& a) {
    return store::prompt::remove(db, a.id);
  }));
  // Needs no database, so it skips on_db. The template is copied into a string that the reply
  // owns.
  app::register_typed<PromptKindArgs>(registry, "default_prompt", Arm::Sync, [](app::App&, const Call&, const PromptKindArgs& a) {
    return error::Result<std::string>(std::string(domain::prompt::builtin_template(a.kind)));
  });

  app::register_typed<app::NoArgs>(registry, "list_config_presets", Arm::Sync,
                                   on_db([](db::Db& db, const app::NoArgs&) { return store::config_preset::list(db); }));
  // The wrapped save is built once and captured by the outer handler, which can then refuse a long
  // name before calling it with the same app, call and arguments.
  app::register_typed<ConfigPresetArgs>(
      registry, "save_config_preset", Arm::Sync,
      [save = on_db([](db::Db& db, const ConfigPresetArgs& a) { return store::config_preset::save(db, a.input); })](
          app::App& app, const Call& call, const ConfigPresetArgs& a) -> std::expected<store::config_preset::ConfigPreset, Reply> {
        // On a refusal this returns the ready-made reply at once, which is why the handler's error
        // type is Reply and not a store error.
        BROLVEK_TRY_VOID(input_names_within_limit(call, {&a.input.name}));
        return save(app, call, a);
      });
  app::register_typed<IdArgs>(registry, "delete_config_preset", Arm::Sync, on_db([](db::Db& db, const IdArgs& a) {
    return store::config_preset::remove(db, a.id);
  }));

  app::register_typed<StyleKindArgs>(registry, "list_style_presets", Arm::Sync, on_db([](db::Db& db, const StyleKindArgs& a) {
    return store::style_preset::list(db, a.kind);
  }));
  app::register_typed<StylePresetArgs>(
      registry, "save_style_preset", Arm::Sync,
      [save = on_db([](db::Db& db, const StylePresetArgs& a) { return store::style_preset::save(db, a.input); })](
          app::App& app, const Call& call, const StylePresetArgs& a) -> std::expected<store::style_preset::StylePreset, Reply> {
        // The name is checked before the kind, so when both are too long the refusal is about the
        // name.
        BROLVEK_TRY_VOID(input_names_within_limit(call, {&a.input.name, &a.input.kind}));
        return save(app, call, a);
      });
  app::register_typed<IdArgs>(registry, "delete_style_preset", Arm::Sync, on_db([](db::Db& db, const IdArgs& a) {
    return store::style_preset::remove(db, a.id);
  }));

  app::register_typed<app::NoArgs>(registry, "list_censor_words", Arm::Sync, on_db([](db::Db& db, const app::NoArgs&) {
    return store::censor_word::list_most_used(db);
  }));
  app::register_typed<CensorWordsArgs>(registry, "remember_censor_words", Arm::Sync, on_db([](db::Db& db, const CensorWordsArgs& a) {
    std::vector<std::string> words;
    // Order and duplicates are kept as sent; an empty list reaches the store as an empty list.
    for (const auto& word : a.words) words.push_back(word.text);
    return store::censor_word::remember(db, words);
  }));
  app::register_typed<CensorWordArgs>(registry, "forget_censor_word", Arm::Sync, on_db([](db::Db& db, const CensorWordArgs& a) {
    return store::censor_word::forget(db, a.word);
  }));
}

}  // namespace commands::preset
