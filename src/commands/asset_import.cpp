/*
 * Brings a local file or the download of a link into the media library. The import command decodes
 * its arguments, runs import_asset_worker on a blocking task, then inserts the database row,
 * sending events along the way. The worker makes a work folder, in which import_into fetches a
 * link and cuts a span before the result goes under the library folder. Files and rows share no
 * transaction, so the command deletes the stored file when the insert fails, and
 * remove_orphaned_copies clears files that no row names. Both clean-up functions must run while no
 * import does.
 */
#include "commands/asset_import.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_encoders.hpp"
#include "clients/ffmpeg_probe.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "commands/args.hpp"
#include "commands/asset.hpp"
#include "clients/ytdlp.hpp"
#include "clients/ffmpeg_run.hpp"
#include "commands/watermark.hpp"
#include "config/assets.hpp"
#include "db/db.hpp"
#include "error/try.hpp"
#include "i18n/i18n.hpp"
#include "pipeline/files.hpp"
#include "pipeline/link.hpp"

namespace commands::asset {

namespace {

struct KindRule {
  // The list does not own its elements; they stay valid because the table in rule_of is static.
  std::initializer_list<std::string_view> extensions;
  std::string_view folder;
  std::string_view unsupported_key;
};

// Images the renderer can overlay: no vector drawings, no animations.
const KindRule& rule_of(AssetKind kind) {
  static const KindRule kRules[] = {
      {{"png", "jpg", "jpeg", "webp"}, "images", "error.library.unsupportedImage"},
      {{"mp3", "wav", "m4a", "aac", "ogg", "flac"}, "songs", "error.library.unsupportedSong"},
      {{"mp4", "mov", "webm", "mkv"}, "footage", "error.library.unsupportedFootage"},
      {{"wav", "mp3", "m4a", "aac", "ogg", "flac"}, "sfx", "error.library.unsupportedSfx"},
  };
  // The row is picked by the kind's numeric value, so the rows must keep the order of the enum,
  // and a new kind needs a row or this reads past the table.
  return kRules[static_cast<int>(kind)];
}

bool is_audio_kind(AssetKind kind) { return kind == AssetKind::Song || kind == AssetKind::Sfx; }

std::string text_of(const fs::path& path) { return clients::ffmpeg::lossy_utf8(path.string()); }

// Changes only A to Z, independent of the locale, so the bytes of multi-byte UTF-8 letters pass
// through untouched.
std::string lowered_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The work folder of one import, removed with everything in it however the
// import ends, an exception included.
struct WorkFolder {
  fs::path path;
  // Not copyable, because the destructor of a copy would delete the folder while the first owner
  // still works in it.
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  explicit WorkFolder(fs::path p) : path(std::move(p)) {}
  ~WorkFolder() {
    // A destructor must not throw, so a failed removal is dropped here;
    // remove_stale_import_folders picks up what stays behind.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

bool lies_in(const fs::path& file, const fs::path& folder) {
  auto rel = file.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

// Folds a failed ffprobe run and an answer that cannot be parsed into one empty result, for
// callers that only ask whether the file is readable and how long it is.
std::optional<clients::ffmpeg::MediaProbe> probe_imported_media(const fs::path& path) {
  auto answer = clients::ffmpeg::ffprobe_json(text_of(path));
  if (!answer) return std::nullopt;
  auto probe = clients::ffmpeg::parse_media_probe(*answer, text_of(path));
  if (!probe) return std::nullopt;
  return *probe;
}

// Footage must hold a moving picture, with or without sound: a file ffprobe
// cannot read fails as unreadable, one without a picture (sound only, or
// sound with a cover image) as having no video track.
error::Result<clients::ffmpeg::ProbeInfo> probe_footage(const fs::path& path) {
  BROLVEK_TRY(answer, clients::ffmpeg::ffprobe_json(text_of(path)));
  return clients::ffmpeg::parse_footage_probe(*answer);
}

// What the file holds, whatever its name says: an image the renderer can
// overlay, or sound that ffprobe can read. A file that fails would be stored
// as a card that shows or plays nothing. Footage is probed for its picture on
// its own (`probe_footage`).
error::Result<void> check_content(AssetKind kind, const fs::path& path) {
  if (kind == AssetKind::Image && !watermark::is_image_file(path)) {
    return error::fail(error::invalid_input(i18n::msg("error.library.notImage")));
  }
  if (is_audio_kind(kind) && !probe_imported_media(path)) {
    return error::fail(error::invalid_input(i18n::msg("error.library.noSound")));
  }
  return {};
}

// The stored length: footage's from its picture, other kinds' from their sound.
std::optional<std::int64_t> stored_length_ms(AssetKind kind, const fs::path& stored) {
  if (kind == AssetKind::Footage) {
    auto footage = probe_footage(stored);
    if (!footage) return std::nullopt;
    // The picture's own length wins when it is above 0; otherwise the length of the whole file
    // stands in.
    return duration_ms_of(footage->video_duration_secs > 0 ? footage->video_duration_secs : footage->duration_secs);
  }
  if (auto probe = probe_imported_media(stored)) return duration_ms_of(probe->duration_secs);
  return std::nullopt;
}

// The current file after a link download into the work folder.
error::Result<fs::path> download_link(AssetKind kind, const AssetSourceInput& source, const std::optional<Trim>& trim,
                                      const fs::path& work, bool& section, const ImportProgressFn& progress) {
  namespace dl = clients::ytdlp;
  BROLVEK_TRY_VOID(dl::check_link(source.url));
  const std::string ffmpeg = text_of(config::assets::tool_path("ffmpeg"));
  // yt-dlp fills in the extension itself, so the final name is not known beforehand and is looked
  // up by its stem and expected extension after the run.
  const std::string output = text_of(work / "download.%(ext)s");
  auto args = is_audio_kind(kind) ? dl::ytdlp_audio_args(source.url, output, pipeline::link::kFragments, ffmpeg)
                                  : dl::ytdlp_video_args(source.url, output, 1080, std::nullopt,
                                                         pipeline::link::kFragments, ffmpeg);
  // Tells the caller that the download already holds just the span. Without it import_into would
  // cut a second time, at offsets that belong to the full recording.
  section = trim && downloads_section(*trim, source.duration_secs);
  if (section) dl::append_section(args, dl::ytdlp_section_args(trim->start, trim->end));
  // The byte bound follows the length of the whole link, even when only a section of it is
  // fetched.
  BROLVEK_TRY_VOID(dl::run_ytdlp(args, pipeline::link::kRetry, [&](double f) { progress("downloading", f); },
                                dl::download_bound(source.duration_secs)));
  return pipeline::link::find_downloaded_file(work, "download", is_audio_kind(kind) ? "m4a" : "mp4");
}

// Expects a span of positive, finite length, which the import command has checked. Sound keeps its
// extension in lower case, so a.MP3 becomes trimmed.mp3; footage becomes trimmed.mp4 whatever it
// was before.
error::Result<fs::path> cut(AssetKind kind, const fs::path& current, const Trim& trim, const fs::path& work,
                            const std::optional<clients::ffmpeg::ProbeInfo>& footage,
                            const ImportProgressFn& progress) {
  const double duration = trim.end - trim.start;
  fs::path output;
  clients::ffmpeg::Args args;
  if (is_audio_kind(kind)) {
    std::string ext = lowered_ascii(current.extension().string());
    if (!ext.empty()) ext.erase(0, 1);
    output = work / fmt::format("trimmed.{}", ext);
    args = clients::ffmpeg::audio_trim_copy_args(text_of(current), text_of(output), trim.start, duration);
  } else {
    output = work / "trimmed.mp4";
    auto kbps = footage ? cut_bitrate_kbps(footage->width, footage->height) : cut_bitrate_kbps(std::nullopt, std::nullopt);
    args = clients::ffmpeg::import_transcode_args(text_of(current), text_of(output), trim.start, duration,
                                                  clients::ffmpeg::encoder_choice().backend, kbps);
  }
  BROLVEK_TRY_VOID(clients::ffmpeg_run::run_ffmpeg(std::move(args), duration, [&](double f) { progress("trimming", f); }));
  return output;
}

// Names the stored file by a fresh id, so importing the same file twice gives two separate copies
// and user file names never clash.
error::Result<fs::path> store_copy(const fs::path& data_dir, AssetKind kind, const fs::path& current,
                                   const fs::path& work, std::string_view ext) {
  fs::path folder = data_dir / "library" / rule_of(kind).folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return error::fail(error::io_errno(ec.value()));
  fs::path destination = folder / fmt::format("{}.{}", db::new_id(), ext);
  if (lies_in(current, work)) {
    // What lies in the work folder belongs to the import and can simply be moved. If the rename
    // fails, for instance across file systems, the copy below does the job.
    fs::rename(current, destination, ec);
    if (!ec) return destination;
    ec.clear();
  }
  // The user's own file is copied, never moved or changed; through a part
  // file, so a copy cut short never passes for a stored one.
  const fs::path part = destination.string() + ".part";
  BROLVEK_TRY_VOID(pipeline::files::copy_into_part(current, part));
  if (auto moved = pipeline::files::rename_over(part, destination); !moved) {
    pipeline::files::remove_quietly(part);
    return error::fail(moved.error());
  }
  return destination;
}

// The checks run from cheap to costly: extension, then content, then the cut. A failure at one of
// these steps returns before anything reaches the library folder, and the work folder goes with
// its owner.
error::Result<ImportedFile> import_into(const fs::path& data_dir, const fs::path& work, AssetKind kind,
                                        const AssetSourceInput& source, const std::optional<Trim>& trim,
                                        const ImportProgressFn& progress) {
  ImportedFile out;
  fs::path current;
  bool section = false;
  if (source.type == AssetSourceInput::Type::File) {
    std::error_code ec;
    // The error code form does not throw; a path that cannot be examined is reported as not found,
    // just like a missing one.
    auto metadata = fs::status(source.path, ec);
    if (ec || !fs::exists(metadata)) return error::fail(error::not_found("File not found: " + source.path));
    BROLVEK_TRY_VOID(check_extension(kind, source.path));
    current = source.path;
    out.name = fs::path(source.path).stem().string();
  } else {
    // An image link would arrive as a video; nothing could show it.
    if (kind == AssetKind::Image) return error::fail(error::invalid_input(i18n::msg("error.library.imageLink")));
    BROLVEK_TRY(fetched, download_link(kind, source, trim, work, section, progress));
    BROLVEK_TRY_VOID(check_extension(kind, *fetched));
    current = *fetched;
    out.name = source.title;
    out.source_url = source.url;
  }
  BROLVEK_TRY_VOID(check_content(kind, current));
  std::optional<clients::ffmpeg::ProbeInfo> footage;
  if (kind == AssetKind::Footage) {
    // Probed before the cut, both to refuse a file without a picture and to give the cut the frame
    // size for its bit rate.
    BROLVEK_TRY(probed, probe_footage(current));
    footage = std::move(*probed);
  }
  // An image has no span to cut, so a trim sent with one is ignored.
  if (trim && !section && kind != AssetKind::Image) {
    BROLVEK_TRY(made, cut(kind, current, *trim, work, footage, progress));
    current = *made;
  }
  // Asked again because the cut can change the extension: a trimmed mov is now an mp4. The result
  // is lower case, so the stored name is too.
  BROLVEK_TRY(ext, check_extension(kind, current));
  BROLVEK_TRY(stored, store_copy(data_dir, kind, current, work, *ext));
  // Read from the stored file rather than from the source, so a trimmed item gets its trimmed
  // length. A length that cannot be read stays empty and does not fail the import.
  out.duration_ms = stored_length_ms(kind, *stored);
  out.path = text_of(*stored);
  return out;
}

}  // namespace

// Returns the extension in lower case without its dot: clip.old.MP4 gives mp4. A name without an
// extension leaves an empty text, which matches no rule and is refused.
error::Result<std::string> check_extension(AssetKind kind, const fs::path& path) {
  std::string ext = lowered_ascii(path.filename().extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  // An extension that is not valid UTF-8 is changed by the lossy conversion; it is emptied so that
  // it is refused and the message carries only valid text.
  if (clients::ffmpeg::lossy_utf8(ext) != ext) ext.clear();
  const auto& rule = rule_of(kind);
  for (auto accepted : rule.extensions)
    if (ext == accepted) return ext;
  return error::fail(error::invalid_input(i18n::with(i18n::msg(std::string(rule.unsupported_key)), "ext", ext)));
}

std::uint32_t cut_bitrate_kbps(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height) {
  // Wide enough that no frame size overflows.
  using Wide = unsigned __int128;
  // Scales 2500 kbit/s by the frame's area relative to 1920×1080. A 3840×2160 frame has four times
  // that area and gives 10000; an unknown size gives exactly 2500.
  Wide weighted = width && height ? Wide{*width} * *height * 2500 : Wide{5'184'000'000ULL};
  // Smaller frames do not go below the base rate: 1280×720 would come to 1111 and is raised to
  // 2500.
  Wide kbps = std::max<Wide>(weighted / 2'073'600, 2500);
  // Capped before the cast, which would otherwise drop the high bits of a huge value and give a
  // small rate.
  return static_cast<std::uint32_t>(std::min<Wide>(kbps, std::numeric_limits<std::uint32_t>::max()));
}

bool downloads_section(const Trim& trim, double duration_secs) {
  double length = trim.end - trim.start;
  // Only a link longer than ten minutes, with a span under half of it, is fetched in part. Of 1200
  // seconds, a span of 300 is fetched alone, while one of 700 means the full download and a cut
  // afterwards. An unknown length of 0 also takes the full download.
  return duration_secs > 600 && std::isfinite(length) && length > 0 && 0.5 * duration_secs > length;
}

std::optional<std::int64_t> duration_ms_of(double duration_secs) {
  double ms = duration_secs * 1000.0;
  if (std::isnan(ms) || !(ms > 0)) return std::nullopt;
  // The constant is 2 to the 63rd, the first value an int64 cannot hold. Infinity ends here too,
  // before llround, whose result would be unspecified.
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  auto rounded = std::llround(ms);
  // A positive length can still round to nothing: 0.0004 seconds is 0.4 ms and counts as no
  // length, while 0.0006 seconds gives 1.
  if (rounded <= 0) return std::nullopt;
  return rounded;
}

fs::path import_work_root(const fs::path& data_dir) { return data_dir / "cache" / "library-import"; }

// Removes the work folders of all imports at once, a running one's included, so call it before the
// first import starts.
void remove_stale_import_folders(const fs::path& data_dir) {
  std::error_code ignored;
  fs::remove_all(import_work_root(data_dir), ignored);
}

void remove_orphaned_copies(db::Db& db, const fs::path& data_dir) {
  auto kept = store::asset::stored_file_names(db);
  // Without the list of stored names each file would look orphaned, so a failed read deletes
  // nothing.
  if (!kept) return;
  for (auto kind : {AssetKind::Image, AssetKind::Song, AssetKind::Footage, AssetKind::Sfx}) {
    std::error_code ec;
    // A library folder that does not exist yet sets the error code, and the loop ends without a
    // pass.
    for (auto it = fs::directory_iterator(data_dir / "library" / rule_of(kind).folder, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // Matches by file name alone. A part file left by an interrupted copy is in no row and goes
      // too, but so would a file whose import has not inserted its row yet.
      if (kept->contains(it->path().filename().string())) continue;
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

error::Result<ImportedFile> import_asset_worker(const fs::path& data_dir, AssetKind kind,
                                                const AssetSourceInput& source, const std::optional<Trim>& trim,
                                                const ImportProgressFn& progress) {
  // A fresh id per import keeps parallel imports out of each other's files.
  fs::path work_path = import_work_root(data_dir) / db::new_id();
  std::error_code ec;
  fs::create_directories(work_path, ec);
  if (ec) return error::fail(error::io_errno(ec.value()));
  WorkFolder work(work_path);
  // An empty callback is replaced by one that does nothing, so the steps can call it without
  // asking.
  const ImportProgressFn report = progress ? progress : [](std::string_view, double) {};
  return import_into(data_dir, work.path, kind, source, trim, report);
}

nlohmann::ordered_json import_progress_json(std::string_view request_id, std::string_view stage, double fraction,
                                            std::string_view status, const std::optional<std::string>& error) {
  nlohmann::ordered_json out;
  out["request_id"] = request_id;
  out["stage"] = stage;
  // Clamping would let NaN through, and JSON has no number for it, so a fraction that is not
  // finite becomes 0; 1.2 becomes 1.
  out["fraction"] = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
  out["status"] = status;
  out["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace commands::asset

namespace commands::asset {

namespace {

constexpr std::string_view kImportEvent = "library://import";

std::expected<double, std::string> number_field(const nlohmann::json& object, std::string_view key,
                                                std::string_view variant) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  // Whole numbers pass as well, so 12 is read as 12.0; a number written as a string is refused.
  if (!it->is_number())
    return std::unexpected(app::args::invalid_type(*it, "f64") + fmt::format(" (in {})", variant));
  return it->get<double>();
}

std::expected<std::string, std::string> text_field(const nlohmann::json& object, std::string_view key,
                                                   std::string_view variant) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string())
    return std::unexpected(app::args::invalid_type(*it, "a string") + fmt::format(" (in {})", variant));
  return it->get<std::string>();
}

}  // namespace

std::expected<AssetSourceInput, std::string> decode_source(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(app::args::invalid_type(value, "internally tagged enum AssetSourceInput"));
  auto type = value.find("type");
  if (type == value.end()) return std::unexpected(std::string("missing field `type`"));
  if (!type->is_string() || (*type != "file" && *type != "url"))
    return std::unexpected(fmt::format("unknown variant `{}`, expected `file` or `url`",
                                       type->is_string() ? type->get<std::string>() : type->dump()));
  AssetSourceInput out;
  // This branch does not set the type, so it relies on File being the default, which import_into
  // goes by.
  if (*type == "file") {
    constexpr std::string_view variant = "struct variant AssetSourceInput::File";
    BROLVEK_TRY(path, text_field(value, "path", variant));
    out.path = std::move(*path);
    return out;
  }
  constexpr std::string_view variant = "struct variant AssetSourceInput::Url";
  out.type = AssetSourceInput::Type::Url;
  BROLVEK_TRY(url, text_field(value, "url", variant));
  BROLVEK_TRY(title, text_field(value, "title", variant));
  BROLVEK_TRY(duration, number_field(value, "duration_secs", variant));
  out.url = std::move(*url);
  out.title = std::move(*title);
  out.duration_secs = *duration;
  return out;
}

// Null means no trim, and [1.5, 4] gives the span from 1.5 to 4. The order of the two numbers is
// not checked here but by the import command.
std::expected<std::optional<Trim>, std::string> decode_trim(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) return std::unexpected(app::args::invalid_type(value, "a tuple of size 2"));
  if (value.size() != 2) return std::unexpected(fmt::format("invalid length {}, expected a tuple of size 2", value.size()));
  for (const auto& n : value)
    if (!n.is_number()) return std::unexpected(app::args::invalid_type(n, "f64"));
  return Trim{value[0].get<double>(), value[1].get<double>()};
}

namespace {

app::args::Decoded<AssetKind> kind_arg(const nlohmann::json& value) {
  BROLVEK_TRY(text, args::one_of(value, {"image", "song", "footage", "sfx"}));
  // Dereferenced without a check, so the words accepted above must all be known to parse_kind; add
  // a new kind in both places.
  return *store::asset::parse_kind(*text);
}

std::string translated(const error::AppError& failure) {
  return i18n::translate(error::user_message(failure).msg, i18n::current_locale());
}

app::Reply import_asset_from_source(app::App& app, const app::Call& call) {
  auto db = args::database(app, call);
  if (!db) return db.error();
  auto kind = app::required(call, "kind", kind_arg);
  if (!kind) return kind.error();
  auto source = app::required(call, "source", decode_source);
  if (!source) return source.error();
  auto trim = app::optional(call, "trim", decode_trim);
  if (!trim) return trim.error();
  auto muted = app::required(call, "muted", app::args::boolean);
  if (!muted) return muted.error();
  auto request_id = app::required(call, "requestId", app::args::text_up_to(app::args::kMaxNameBytes));
  if (!request_id) return request_id.error();
  // The outer optional is empty when the argument is absent, the inner one when it is null; both
  // come out as no span.
  std::optional<Trim> span = trim->value_or(std::nullopt);
  if (span) {
    double length = span->end - span->start;
    // Refuses spans such as [5, 5] and [8, 3] before any work starts, and without an event.
    if (!std::isfinite(length) || !(length > 0))
      return app::reply_error(error::invalid_input(i18n::msg("error.library.rangeEmpty")));
  }
  auto emit = [&app, id = *request_id](std::string_view stage, double fraction, std::string_view status,
                                       const std::optional<std::string>& text) {
    app::emit(app, kImportEvent, import_progress_json(id, stage, fraction, status, text));
  };
  using Outcome = error::Result<ImportedFile>;
  // Two results are nested: the outer one tells whether the task ran, the inner one how the import
  // went. The lambda borrows local variables, which works because the result is awaited here.
  auto task = app::runtime::blocking(app.runtime, "library import", [&]() -> error::Result<Outcome> {
    return import_asset_worker(app.data_dir, *kind, *source, span,
                               [&](std::string_view stage, double f) { emit(stage, f, "running", std::nullopt); });
  });
  // The task itself broke: no event, as the import never reported.
  if (!task) return app::reply_error(task.error());
  auto& imported = *task;
  if (!imported) {
    // The failed event names this stage whichever step failed, so a listener should go by the
    // status.
    emit("downloading", 0, "failed", translated(imported.error()));
    return app::reply_error(imported.error());
  }
  store::asset::NewAsset row{*kind, imported->name, imported->path, imported->source_url, imported->duration_ms,
                             *kind == AssetKind::Footage ? *muted : true};
  auto inserted = store::asset::insert(**db, row);
  if (!inserted) {
    std::error_code ignored;
    // Without a row nothing would refer to the stored file, so it is removed before the failure is
    // reported.
    fs::remove(imported->path, ignored);
    emit("trimming", 0, "failed", translated(inserted.error()));
    return app::reply_error(inserted.error());
  }
  // Sent only after the insert, so a listener that reloads the list on this event finds the new
  // item.
  emit("trimming", 1, "completed", std::nullopt);
  return app::reply_ok(store::asset::to_json(*inserted));
}

// One page of a kind's items that match the query and carry every tag.
struct AssetPageArgs {
  AssetKind kind = AssetKind::Image;
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;
  app::Name query;
  std::vector<app::Name> tags;
};
constexpr auto describe_json(const AssetPageArgs*) {
  using namespace json::record;
  using A = AssetPageArgs;
  return record<A>("AssetPageArgs", field("kind", &A::kind), field("offset", &A::offset), field("limit", &A::limit),
                   field("query", &A::query), field("tags", &A::tags));
}

error::Result<std::vector<store::asset::Asset>> list_assets_page(db::Db& db, const AssetPageArgs& a) {
  std::vector<std::string> tags;
  for (const auto& tag : a.tags) tags.push_back(tag.text);
  // The store takes the limit before the offset, the reverse of the record's order; both are plain
  // counts, so a swap would compile unnoticed.
  return store::asset::list_page(db, a.kind, a.query.text, tags, a.limit, a.offset);
}

}  // namespace

void register_import_commands(app::Registry& registry) {
  // Registered with the raw call, as the import decodes its own arguments, and as async, since a
  // download or a cut can take long.
  app::register_command(registry, "import_asset_from_source", app::Arm::Async, import_asset_from_source);
  app::register_typed<AssetPageArgs>(registry, "list_assets_page", app::Arm::Sync, args::on_db(list_assets_page));
}

}  // namespace commands::asset
