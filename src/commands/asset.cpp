#include "commands/asset.hpp"

#include "commands/args.hpp"
#include "store/asset.hpp"
#include "store/library_override.hpp"

namespace commands::asset {

namespace {

using lib::Arm;
using lib::Call;
using lib::Reply;
using store::asset::AssetKind;

lib::args::Decoded<AssetKind> asset_kind(const nlohmann::json& value) {
  auto text = args::one_of(value, {"image", "song", "footage", "sfx"});
  if (!text) return std::unexpected(text.error());
  return *store::asset::parse_kind(*text);
}

Reply update_asset(db::Db& db, const Call& call) {
  auto id = lib::required(call, "id", lib::args::text);
  if (!id) return id.error();
  auto name = lib::required(call, "name", lib::args::text_up_to(lib::args::kMaxNameBytes));
  if (!name) return name.error();
  auto description = lib::required(call, "description", lib::args::text_up_to(lib::args::kMaxLongTextBytes));
  if (!description) return description.error();
  auto tags = lib::required(call, "tags", lib::args::text_list_up_to(lib::args::kMaxNameBytes));
  if (!tags) return tags.error();
  return lib::reply_from(store::library_override::update_asset(db, *id, *name, *description, *tags), args::as_record);
}

// Removing a user asset's file needs the data directory it must lie in.
Reply delete_asset(lib::App& app, const Call& call) {
  return args::with_db_arg("id", lib::args::text, [&app](db::Db& db, const std::string& id) {
    return lib::reply_from(store::library_override::delete_asset(app.data_dir, db, id));
  })(app, call);
}

}  // namespace

void register_commands(lib::Registry& registry) {
  lib::register_command(registry, "list_assets", Arm::Sync, args::with_db_arg("kind", asset_kind, [](db::Db& db, AssetKind kind) {
    return lib::reply_from(store::asset::list_by_kind(db, kind), args::as_rows);
  }));
  lib::register_command(registry, "asset_tags", Arm::Sync, args::with_db_arg("kind", asset_kind, [](db::Db& db, AssetKind kind) {
    return lib::reply_from(store::asset::tags_for_kind(db, kind), args::as_value);
  }));
  lib::register_command(registry, "update_asset", Arm::Sync, args::with_db(update_asset));
  lib::register_command(registry, "delete_asset", Arm::Sync, delete_asset);
  register_download_commands(registry);
  register_import_commands(registry);
}

}  // namespace commands::asset
