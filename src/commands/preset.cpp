#include "commands/preset.hpp"

#include "commands/args.hpp"
#include "pipeline/prompt.hpp"
#include "store/censor_word.hpp"
#include "store/config_preset.hpp"
#include "store/prompt.hpp"
#include "store/style_preset.hpp"

namespace commands::preset {

namespace {

using lib::Arm;
using lib::Call;
using lib::Reply;
using Text = const std::string&;

lib::args::Decoded<store::prompt::PromptKind> prompt_kind(const nlohmann::json& value) {
  auto text = args::one_of(value, {"detect", "edit"});
  if (!text) return std::unexpected(text.error());
  return *store::prompt::parse_kind(*text);
}

Reply create_prompt_preset(db::Db& db, const Call& call) {
  auto kind = lib::required(call, "kind", prompt_kind);
  if (!kind) return kind.error();
  auto text = lib::required(call, "promptText", lib::args::text_up_to(lib::args::kMaxLongTextBytes));
  if (!text) return text.error();
  return lib::reply_from(store::prompt::create(db, *kind, *text), args::as_record);
}

lib::args::Decoded<store::config_preset::SaveConfigPreset> save_config_input(const nlohmann::json& value) {
  auto input = args::record<store::config_preset::SaveConfigPreset>(value);
  if (!input) return input;
  if (auto failure = lib::args::too_long(input->name, lib::args::kMaxNameBytes)) return std::unexpected(*failure);
  return input;
}

lib::args::Decoded<store::style_preset::SaveStylePreset> save_style_input(const nlohmann::json& value) {
  auto input = store::style_preset::read_save_input(value);
  if (!input) return input;
  for (const auto* text : {&input->name, &input->kind}) {
    if (auto failure = lib::args::too_long(*text, lib::args::kMaxNameBytes)) return std::unexpected(*failure);
  }
  return input;
}

Reply default_prompt(lib::App&, const Call& call) {
  auto kind = lib::required(call, "kind", prompt_kind);
  if (!kind) return kind.error();
  return lib::reply_ok(nlohmann::json(std::string(pipeline::prompt::builtin_template(*kind))));
}

// A configuration preset's JSON form writes its configuration, which can fail.
Reply config_rows(const error::Result<std::vector<store::config_preset::ConfigPreset>>& presets) {
  if (!presets) return lib::reply_error(presets.error());
  auto out = nlohmann::ordered_json::array();
  for (const auto& preset : *presets) {
    auto row = store::config_preset::to_json(preset);
    if (!row) return lib::reply_error(row.error());
    out.push_back(std::move(*row));
  }
  return lib::reply_ok(out);
}

Reply config_row(const error::Result<store::config_preset::ConfigPreset>& preset) {
  if (!preset) return lib::reply_error(preset.error());
  return lib::reply_from(store::config_preset::to_json(*preset), [](const nlohmann::ordered_json& row) { return row; });
}

}  // namespace

// The words a clip censors, remembered as suggestions; one forgotten.
struct CensorWordsArgs {
  std::vector<lib::Name> words;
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

void register_commands(lib::Registry& registry) {
  using args::IdArgs;
  using args::on_db;
  using args::with_db;
  using args::with_db_arg;
  const auto text = lib::args::text;

  lib::register_command(registry, "list_prompt_presets", Arm::Sync,
                        with_db_arg("kind", prompt_kind, [](db::Db& db, store::prompt::PromptKind kind) {
                          return lib::reply_from(store::prompt::list(db, kind), args::as_rows);
                        }));
  lib::register_command(registry, "create_prompt_preset", Arm::Sync, with_db(create_prompt_preset));
  lib::register_typed<IdArgs>(registry, "delete_prompt_preset", Arm::Sync, on_db([](db::Db& db, const IdArgs& a) {
    return store::prompt::remove(db, a.id);
  }));
  lib::register_command(registry, "default_prompt", Arm::Sync, default_prompt);

  lib::register_command(registry, "list_config_presets", Arm::Sync, with_db([](db::Db& db, const Call&) {
    return config_rows(store::config_preset::list(db));
  }));
  lib::register_command(registry, "save_config_preset", Arm::Sync,
                        with_db_arg("input", save_config_input,
                                    [](db::Db& db, const store::config_preset::SaveConfigPreset& input) {
                                      return config_row(store::config_preset::save(db, input));
                                    }));
  lib::register_typed<IdArgs>(registry, "delete_config_preset", Arm::Sync, on_db([](db::Db& db, const IdArgs& a) {
    return store::config_preset::remove(db, a.id);
  }));

  lib::register_command(registry, "list_style_presets", Arm::Sync, with_db_arg("kind", text, [](db::Db& db, Text kind) {
    return lib::reply_from(store::style_preset::list(db, kind), args::as_rows);
  }));
  lib::register_command(registry, "save_style_preset", Arm::Sync,
                        with_db_arg("input", save_style_input,
                                    [](db::Db& db, const store::style_preset::SaveStylePreset& input) {
                                      return lib::reply_from(store::style_preset::save(db, input), args::as_record);
                                    }));
  lib::register_typed<IdArgs>(registry, "delete_style_preset", Arm::Sync, on_db([](db::Db& db, const IdArgs& a) {
    return store::style_preset::remove(db, a.id);
  }));

  lib::register_typed<lib::NoArgs>(registry, "list_censor_words", Arm::Sync, on_db([](db::Db& db, const lib::NoArgs&) {
    return store::censor_word::list_most_used(db);
  }));
  lib::register_typed<CensorWordsArgs>(registry, "remember_censor_words", Arm::Sync, on_db([](db::Db& db, const CensorWordsArgs& a) {
    std::vector<std::string> words;
    for (const auto& word : a.words) words.push_back(word.text);
    return store::censor_word::remember(db, words);
  }));
  lib::register_typed<CensorWordArgs>(registry, "forget_censor_word", Arm::Sync, on_db([](db::Db& db, const CensorWordArgs& a) {
    return store::censor_word::forget(db, a.word);
  }));
}

}  // namespace commands::preset
