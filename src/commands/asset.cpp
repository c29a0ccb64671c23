/*
 * Registers the commands that list, update and delete library items and list their tags, then
 * calls the two functions that add the download and import commands. Each command here pairs a
 * typed argument record with a body wrapped in on_db, which supplies the open database or refuses
 * the call. The bodies hold no logic of their own: they pass the decoded fields to the store, and
 * its result or error becomes the reply.
 */
#include "commands/asset.hpp"

#include "commands/args.hpp"
#include "store/asset.hpp"
#include "store/library_override.hpp"

namespace commands::asset {

namespace {

using app::Arm;
using app::Call;
using app::Reply;
using store::asset::AssetKind;

struct KindArgs {
  AssetKind kind = AssetKind::Image;
};
constexpr auto describe_json(const KindArgs*) {
  return json::record::record<KindArgs>("KindArgs", json::record::field("kind", &KindArgs::kind));
}

// A library item's own name, description and tags.
struct UpdateAssetArgs {
  std::string id;
  app::Name name;
  app::LongText description;
  std::vector<app::Name> tags;
};
constexpr auto describe_json(const UpdateAssetArgs*) {
  using namespace json::record;
  using A = UpdateAssetArgs;
  return record<A>("UpdateAssetArgs", field("id", &A::id), field("name", &A::name),
                   field("description", &A::description), field("tags", &A::tags));
}

// Takes the plain text out of each name for the store, keeping order and duplicates; no tags give
// an empty list.
std::vector<std::string> texts(const std::vector<app::Name>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(n.text);
  return out;
}

}  // namespace

void register_commands(app::Registry& registry) {
  app::register_typed<KindArgs>(registry, "list_assets", Arm::Sync, args::on_db([](db::Db& db, const KindArgs& a) {
    return store::asset::list_by_kind(db, a.kind);
  }));
  app::register_typed<KindArgs>(registry, "asset_tags", Arm::Sync, args::on_db([](db::Db& db, const KindArgs& a) {
    return store::asset::tags_for_kind(db, a.kind);
  }));
  app::register_typed<UpdateAssetArgs>(registry, "update_asset", Arm::Sync, args::on_db([](db::Db& db, const UpdateAssetArgs& a) {
    return store::library_override::update_asset(db, a.id, a.name.text, a.description.text, texts(a.tags));
  }));
  // Removing a user asset's file needs the data directory it must lie in.
  app::register_typed<args::IdArgs>(registry, "delete_asset", Arm::Sync, args::on_db([](app::App& app, db::Db& db, const args::IdArgs& a) {
    return store::library_override::delete_asset(app.data_dir, db, a.id);
  }));
  register_download_commands(registry);
  register_import_commands(registry);
}

}  // namespace commands::asset
