// The classification of failures into the messages a user reads: word rules
// over the technical texts of the tools, the servers and the system, the
// key of each case and whether it asks the user to contact support.
#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>

#include <sqlite3.h>

#include "error/error.hpp"
#include "error/text.hpp"

namespace error {

namespace {

// Compares bytes exactly. The needles of most rules are lower case, so their callers lower the
// text first; a needle with a capital would not match there.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (contains(haystack, needle)) return true;
  }
  return false;
}

// substr shortens to the text's length, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// True when the text names one of the codes as "os error N", N read whole: the
// code 2 must not match "os error 22" or "os error 24".
bool mentions_os_error(std::string_view lower, std::initializer_list<int> codes) {
  constexpr std::string_view kMarker = "os error ";
  // The search goes on one byte after each hit, so a second "os error" in the same text is tested
  // when the first has another code.
  for (auto at = lower.find(kMarker); at != std::string_view::npos; at = lower.find(kMarker, at + 1)) {
    const char* first = lower.data() + at + kMarker.size();
    int code = 0;
    const auto [end, failed] = std::from_chars(first, lower.data() + lower.size(), code);
    // A marker without a number after it, or with one too large for int, is passed over and the
    // search continues.
    if (failed == std::errc() && end != first && std::ranges::find(codes, code) != codes.end()) return true;
  }
  return false;
}

// For messages without parameters; those that carry a file, folder or status build the UserMessage
// themselves. The flag says whether the user is asked to contact support.
UserMessage message(std::string key, bool support) { return UserMessage{i18n::msg(std::move(key)), support}; }

}  // namespace

// Recognises the causes that can hit any stage, and returns nullopt when the text names none so
// that the caller goes on with its own rules. Stopping is tested first: a text that says both
// "cancelled" and "disk full" counts as stopped.
std::optional<UserMessage> classify_io_failure(std::string_view text, Platform platform) {
  const std::string lower = text::lower(text);
  if (contains_any(lower, {"interrupted", "cancelled", "canceled", "shutting down"})) {
    return message("error.common.stopped", false);
  }
  // The "(os error N)" tests follow the display of an Io error on each platform.
  const bool windows = platform == Platform::Windows;
  // The code lists differ because the same number means different things per platform: "(os error
  // 112)" is a full disk under Windows and matches nothing elsewhere, while 122 counts only
  // outside Windows.
  if (contains_any(lower, {"no space left", "not enough space", "disk full", "disk quota exceeded"}) ||
      (windows ? mentions_os_error(lower, {112, 28}) : mentions_os_error(lower, {28, 122}))) {
    return message("error.common.diskFull", false);
  }
  // Code 5 counts as a permission failure only under Windows, and 1 and 30 only elsewhere; 13
  // counts on both.
  if (contains_any(lower, {"permission denied", "access is denied", "read-only file system"}) ||
      (windows ? mentions_os_error(lower, {5, 13}) : mentions_os_error(lower, {13, 1, 30}))) {
    return message("error.common.permission", false);
  }
  return std::nullopt;
}

namespace {

struct StageKeys {
  ErrorKind stage;
  std::string_view key;
};

// The base key of each stage. classify_model_failure also appends ".gpu" to it, so a new stage
// needs texts for both keys.
constexpr std::array<StageKeys, 10> kStageKeys = {{
    {ErrorKind::Transcribe, "error.stage.transcribe"},
    {ErrorKind::Peaks, "error.stage.peaks"},
    {ErrorKind::Shots, "error.stage.shots"},
    {ErrorKind::Faces, "error.stage.faces"},
    {ErrorKind::ActiveSpeaker, "error.stage.activeSpeaker"},
    {ErrorKind::Diarize, "error.stage.diarize"},
    {ErrorKind::Detect, "error.stage.detect"},
    {ErrorKind::Edit, "error.stage.edit"},
    {ErrorKind::Score, "error.stage.score"},
    {ErrorKind::Render, "error.stage.render"},
}};

// classify passes only the ten kinds of the table, so the fallback serves direct callers of
// classify_model_failure that give another kind.
std::string stage_key(ErrorKind stage) {
  for (const auto& entry : kStageKeys) {
    if (entry.stage == stage) return std::string(entry.key);
  }
  return "error.internal";
}

// The list does not own its words, it points to an array the compiler creates. That array lives as
// long as the static rules initialised in place below; a rule built as a local and copied out
// would point to dead memory.
struct WordRule {
  std::initializer_list<std::string_view> words;
  std::string_view key;
};

// Link failures after the operating-system and missing-tool tests, in order.
const std::array<WordRule, 14>& link_rules() {
  // The first match wins, so narrow rules stand before broad ones. "Sign in to confirm you're not
  // a bot" also holds "sign in", yet the second rule takes it as a bot check. In the same way a
  // failed name lookup wrapped in a "urlopen error" is unreachable, not a general network failure.
  // Words must be lower case, as the text is lowered before the test.
  static const std::array<WordRule, 14> rules = {{
      {{"failed to resolve", "name or service not known", "getaddrinfo", "nodename nor servname"}, "error.link.unreachable"},
      {{"not a bot"}, "error.link.botCheck"},
      {{"confirm your age", "age-restricted", "age restricted", "inappropriate for some users"}, "error.link.ageRestricted"},
      {{"private video"}, "error.link.private"},
      {{"members-only", "members only", "join this channel", "requires payment", "premium"}, "error.link.membersOnly"},
      {{"in your country", "geo restrict", "geo-restrict", "geoblock"}, "error.link.geoBlocked"},
      {{"live event will begin", "premieres in", "premiere will begin", "this live event"}, "error.link.notStarted"},
      {{"http error 429", "too many requests"}, "error.link.rateLimited"},
      {{"http error 403", "forbidden"}, "error.link.refused"},
      // yt-dlp follows a redirect only to another web address ("file://" is refused).
      {{"unsupported url", "is not a valid url", "redirection to url"}, "error.link.unsupported"},
      {{"requested format is not available", "no video formats found", "unable to extract", "nsig", "signature",
        "player response", "js challenge", "javascript runtime", "deno"},
       "error.link.siteChanged"},
      {{"video unavailable", "has been removed", "does not exist", "http error 404", "no longer available"},
       "error.link.unavailable"},
      {{"sign in", "login required", "log in", "cookies"}, "error.link.signIn"},
      {{"urlopen error", "connection", "timed out", "network is unreachable", "ssl"}, "error.link.network"},
  }};
  return rules;
}

// "Clip not found: 42" -> error.notFound.clip; the thing's name must match exactly.
std::optional<std::string> not_found_key(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kThings = {{
      {"Job", "error.notFound.job"},
      {"Clip", "error.notFound.clip"},
      {"Video", "error.notFound.video"},
      {"Asset", "error.notFound.asset"},
      {"Transcript", "error.notFound.transcript"},
      {"Style preset", "error.notFound.stylePreset"},
      {"Config preset", "error.notFound.configPreset"},
      {"Prompt preset", "error.notFound.promptPreset"},
  }};
  // Everything before the first " not found" has to be the name, so "Style preset not found: 7"
  // matches and "The clip not found" does not.
  auto end = text.find(" not found");
  if (end == std::string_view::npos) return std::nullopt;
  auto thing = text.substr(0, end);
  for (const auto& [name, key] : kThings) {
    if (thing == name) return std::string(key);
  }
  return std::nullopt;
}

// Works on the text as written, without lowering it, so capitals in the prefixes and names count.
// A text that fits no rule still gets the general not-found message, and no case here asks for
// support.
UserMessage classify_not_found(std::string_view text) {
  static constexpr std::string_view kFile = "File not found: ";
  if (starts_with(text, kFile)) {
    auto rest = text.substr(kFile.size());
    // Cuts at either separator on every platform, so "C:\media\a.mp4" and "/media/a.mp4" both show
    // "a.mp4". Without a separator the whole rest is the name.
    auto slash = rest.find_last_of("/\\");
    auto file = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    return UserMessage{i18n::with(i18n::msg("error.notFound.file"), "file", std::string(file)), false};
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPrefixes = {{
      {"no prior clip job for video", "error.rerun.noPriorRun"},
      {"no rendered file for clip", "error.clipDownload.noFile"},
      {"no preview file for video", "error.editor.previewMissing"},
      {"no waveform artifact for video", "error.editor.waveformMissing"},
      {"support attachment unreadable", "error.support.attachmentUnreadable"},
  }};
  for (const auto& [prefix, key] : kPrefixes) {
    if (starts_with(text, prefix)) return message(std::string(key), false);
  }
  if (auto key = not_found_key(text)) return message(*key, false);
  return message("error.notFound.item", false);
}

// Goes from the most exact information to the least: the extended code, then the primary code,
// then the no_rows flag. Only a corrupt database and an unrecognised failure ask for support.
UserMessage classify_db(const DbFailure& failure) {
  // A row that names another one that does not exist (a draft of a deleted
  // clip): the thing is gone, nothing is wrong with the database.
  if (failure.extended_code == SQLITE_CONSTRAINT_FOREIGNKEY) return message("error.notFound.item", false);
  // SQLite keeps the primary code in the low byte of an extended one: SQLITE_BUSY_SNAPSHOT is 517,
  // and 517 & 0xFF is 5, SQLITE_BUSY.
  switch (failure.code & 0xFF) {
    case SQLITE_PERM: case SQLITE_READONLY: case SQLITE_CANTOPEN:
      return message("error.common.permission", false);
    case SQLITE_BUSY: case SQLITE_LOCKED:
      return message("error.db.busy", false);
    case SQLITE_CORRUPT: case SQLITE_NOTADB:
      return message("error.db.corrupt", true);
    case SQLITE_FULL:
      return message("error.common.diskFull", false);
    default:
      break;
  }
  // Asked after the switch, so a busy or unreadable database is not reported as a missing item.
  if (failure.no_rows) return message("error.notFound.item", false);
  return message("error.db.failed", true);
}

UserMessage classify_io(const IoFailure& failure) {
  // The raw system code goes first, so a full disk is named whatever kind io_kind would give. A
  // code of 0 skips this test and leaves the decision to the kind.
  if (failure.os_code != 0 && is_disk_full_code(kPlatform, failure.os_code)) return message("error.common.diskFull", false);
  switch (io_kind(failure)) {
    case IoKind::StorageFull: return message("error.common.diskFull", false);
    // Unlike the messages of classify_not_found, a file missing at this level asks for support.
    case IoKind::NotFound: return message("error.io.missingFile", true);
    case IoKind::PermissionDenied: return message("error.common.permission", false);
    case IoKind::Other: break;
  }
  return message("error.io.failed", true);
}

// Tests causes outside ffmpeg first, then the input, then missing files, then the encoder. Each
// test sees only what the earlier ones let through, so a text that names both damaged data and an
// encoder is reported as damaged.
UserMessage classify_ffmpeg(std::string_view text) {
  if (auto os = classify_io_failure(text)) return *os;
  const std::string lower = text::lower(text);
  if (contains_any(lower, {"invalid data found", "moov atom not found", "could not find codec parameters", "corrupt"})) {
    return message("error.ffmpeg.damaged", false);
  }
  // A render writes its ".part.mp4" beside the output: when that is not there,
  // the output's folder is missing, not the video's working files.
  if (contains(lower, ".part.mp4: no such file or directory")) return message("error.ffmpeg.outputFolder", false);
  // Has to follow the ".part.mp4" test, whose text contains this same phrase; the other way round
  // the output folder would never be named.
  if (contains(lower, "no such file or directory")) return message("error.common.missingWork", false);
  if (contains_any(lower, {"nvenc", "_amf", "_qsv", "videotoolbox", "mediafoundation", "error initializing", "cannot load"})) {
    return message("error.ffmpeg.encoder", true);
  }
  return message("error.ffmpeg.failed", true);
}

// A local model that cannot run names what is missing and where it goes.
std::optional<UserMessage> classify_missing_local_model(std::string_view text) {
  // These texts are matched at their start and with their case kept, because what follows the
  // prefix is a path shown to the user. Returns nullopt for any other text.
  constexpr std::string_view kNoModel = "model file not on disk: ";
  constexpr std::string_view kNoServer = "llama-server is not installed: ";
  if (text.starts_with(kNoModel)) {
    // The path is split for the message: "/models/a.gguf" gives the file "a.gguf" and the folder
    // "/models".
    const std::filesystem::path model(text.substr(kNoModel.size()));
    return UserMessage{i18n::with(i18n::with(i18n::msg("error.llm.missingModel"), "file", model.filename().string()),
                                  "dir", model.parent_path().string()),
                       false};
  }
  if (text.starts_with(kNoServer)) {
    return UserMessage{i18n::with(i18n::msg("error.llm.missingServer"), "dir", std::string(text.substr(kNoServer.size()))),
                       false};
  }
  // The server this program carries could not be written into the assets: a
  // full disk or a locked folder says so, anything else names the folder.
  constexpr std::string_view kNotInstalled = "could not install llama-server into ";
  if (text.starts_with(kNotInstalled)) {
    // Tests the whole text, reason included, before the folder is cut out of it.
    if (auto os = classify_io_failure(text)) return *os;
    const auto rest = text.substr(kNotInstalled.size());
    // The folder ends at the first colon followed by a space, so the drive colon in "C:\assets:
    // reason" does not cut it short. Without a reason the whole rest is the folder.
    return UserMessage{i18n::with(i18n::msg("error.llm.missingServer"), "dir", std::string(rest.substr(0, rest.find(": ")))),
                       false};
  }
  return std::nullopt;
}

// The server's start ran out of time: how long it was given, in seconds, is
// the first number after the words (the local server's 180 when none is).
UserMessage slow_start(std::string_view lower) {
  // The caller must have found these words already: with none, find gives npos and substr throws.
  // Starting here also keeps numbers earlier in the text, such as a port, from being read as the
  // seconds.
  auto rest = lower.substr(lower.find("did not become ready"));
  const auto digits = rest.find_first_of("0123456789");
  std::string seconds = "180";
  if (digits != std::string_view::npos) {
    rest.remove_prefix(digits);
    // Takes the whole run of digits: "did not become ready within 90 s" gives "90". When the text
    // ends with the digits, the count is npos and all of them are kept.
    seconds = std::string(rest.substr(0, rest.find_first_not_of("0123456789")));
  }
  return UserMessage{i18n::with(i18n::msg("error.llm.slowStart"), "seconds", seconds), true};
}

// A server that ended before it was ready: memory when its own words say so,
// else that it stopped, with how it ended ("exit code: 3") as said in the text.
UserMessage classify_stopped_server(std::string_view text) {
  if (contains(text::lower(text), "too little memory")) return message("error.llm.outOfMemory", false);
  // Searched in the text as written so that the status keeps its capitals. classify_llama tests a
  // lowered copy, so a text without this exact wording still arrives here and gets an empty
  // status.
  constexpr std::string_view kOpen = "exited during startup (";
  const auto at = text.find(kOpen);
  auto status = at == std::string_view::npos ? std::string_view() : text.substr(at + kOpen.size());
  // Without a closing bracket the rest of the text is the status.
  status = status.substr(0, status.find(')'));
  return UserMessage{i18n::with(i18n::msg("error.llm.serverStopped"), "status", std::string(status)), true};
}

// The order carries the meaning. The prefixes that name a missing model or server come first,
// since "not on disk" below would turn a missing model into the general missing-tools message.
UserMessage classify_llama(std::string_view text) {
  if (auto missing = classify_missing_local_model(text)) return *missing;
  if (auto os = classify_io_failure(text)) return *os;
  const std::string lower = text::lower(text);
  // Catches the remaining "not on disk" texts, those that do not begin with the model prefix.
  if (contains_any(lower, {"failed to start llama-server", "not on disk"})) return message("error.common.missingTools", false);
  if (contains(lower, "exited during startup")) return classify_stopped_server(text);
  if (text.starts_with(kLlamaUnreadable)) return message("error.llm.unreadable", true);
  if (contains(lower, "did not become ready")) return slow_start(lower);
  // Two very common words, so they are tried last: a server that stopped or started slowly may
  // mention its context too and would otherwise be reported as an overflow.
  if (contains_any(lower, {"context", "exceed"})) return message("error.llm.contextOverflow", true);
  return message("error.llm.crashed", true);
}

// The kind alone decides here, not the technical text. Two kinds also fill in a value: Http the
// status and MissingKey the model.
UserMessage classify_openai(const LlmFailure& failure) {
  switch (failure.kind) {
    case LlmFailureKind::Billing: return message("error.openai.billing", false);
    case LlmFailureKind::BadKey: return message("error.openai.badKey", false);
    case LlmFailureKind::Region: return message("error.openai.region", false);
    case LlmFailureKind::UnknownModel: return message("error.openai.unknownModel", false);
    case LlmFailureKind::RateLimited: return message("error.openai.rateLimited", false);
    case LlmFailureKind::Rejected: return message("error.openai.rejected", true);
    case LlmFailureKind::Http:
      return UserMessage{i18n::with_num(i18n::msg("error.openai.http"), "status", failure.http_status), true};
    case LlmFailureKind::ServerTrouble: return message("error.openai.serverTrouble", false);
    case LlmFailureKind::Refused: return message("error.openai.refused", true);
    case LlmFailureKind::Truncated: return message("error.openai.truncated", true);
    case LlmFailureKind::Incomplete: return message("error.openai.incomplete", true);
    case LlmFailureKind::Failed: return message("error.openai.failed", true);
    case LlmFailureKind::StreamEnded: return message("error.openai.streamEnded", true);
    case LlmFailureKind::Unreachable: return message("error.openai.unreachable", false);
    case LlmFailureKind::Cancelled: return message("error.common.stopped", false);
    case LlmFailureKind::MissingKey:
      return UserMessage{i18n::with(i18n::msg("error.openai.missingKey"), "model", failure.model), false};
  }
  // Reached only by a kind outside the cases above. Without a default label the compiler can warn
  // when a new kind is left out.
  return message("error.openai.failed", true);
}

// A service message shown as written: a capitalised sentence with an end mark.
bool reads_as_sentence(std::string_view message) {
  // back() on an empty view is undefined, so this test must stay first.
  if (message.empty()) return false;
  const char last = message.back();
  // The end marks are ASCII and never part of a longer UTF-8 character, so the last byte is
  // enough. The first character may take several bytes and is therefore decoded.
  return (last == '.' || last == '!' || last == '?') && text::is_upper(text::decode(message, 0).value);
}

UserMessage classify_api(const ServiceError& failure) {
  switch (failure.kind) {
    case ServiceError::Kind::Rejected: {
      // Trimmed before the test because a line break at the end would hide the end mark. "Try
      // again later." is then quoted to the user, while "bad_request" gives the general message
      // and asks for support.
      auto trimmed = text::trim(failure.message);
      if (reads_as_sentence(trimmed)) {
        return UserMessage{i18n::with(i18n::msg("error.server"), "text", std::string(trimmed)), false};
      }
      return message("error.server.failed", true);
    }
    case ServiceError::Kind::Unreachable: return message("error.server.unreachable", false);
    case ServiceError::Kind::Unusable: break;
  }
  return message("error.server.failed", true);
}

UserMessage classify_asset_download(std::string_view text) {
  const std::string lower = text::lower(text);
  const auto bare = text::trim(lower);
  // Comes before classify_io_failure, which would answer the same word with the general stopped
  // message. Only a text that is nothing but the word counts; one with more around it takes that
  // general path.
  if (bare == "canceled" || bare == "cancelled") return message("error.assets.canceled", false);
  if (auto os = classify_io_failure(text)) return *os;
  // Too many requests is the host asking for patience, not turning the file down.
  if (contains(lower, "answered 429")) return message("error.assets.rateLimited", false);
  // "answered 4" stands for the whole 4xx range, 429 included, which is why that code is tested on
  // the line above.
  if (contains_any(lower, {"refused", "answered 4", "did not return a download link"})) return message("error.assets.refused", true);
  // Likewise covers the 5xx range: "answered 503" is trouble at the server and does not ask for
  // support.
  if (contains(lower, "answered 5")) return message("error.assets.serverTrouble", false);
  if (contains_any(lower, {"reach", "connection", "stalled", "closed after", "dns", "timed out", "transport"})) {
    return message("error.assets.interrupted", false);
  }
  return message("error.assets.failed", true);
}

// The step picks the message, and the detail is read only for download and install, where a full
// disk or a denied folder is named instead. A failed check or signature ignores it.
UserMessage classify_update(UpdateStep step, std::string_view detail) {
  switch (step) {
    case UpdateStep::Check: return message("error.update.check", false);
    case UpdateStep::Download:
      if (auto os = classify_io_failure(detail)) return *os;
      return message("error.update.download", false);
    case UpdateStep::Signature: return message("error.update.signature", true);
    case UpdateStep::Install:
      if (auto os = classify_io_failure(detail)) return *os;
      return message("error.update.install", true);
  }
  return message("error.update.check", false);
}

}  // namespace

// For the analysis and render stages: shared causes first, then missing tools, then missing
// earlier results, then the graphics runtime. The stage matters only in the last two returns,
// where it picks the key.
UserMessage classify_model_failure(std::string_view text, ErrorKind stage) {
  if (auto os = classify_io_failure(text)) return *os;
  const std::string lower = text::lower(text);
  if (contains_any(lower, {"failed to load model", "model at ", "model has no"})) return message("error.common.missingTools", false);
  // Both parts are needed: code 2 alone may be any absent file, but together with "failed to run"
  // it is the program that could not be started.
  if (contains(lower, "failed to run") && mentions_os_error(lower, {2})) return message("error.common.missingTools", false);
  // The escaped bytes are an em dash in UTF-8, so a text that goes on with a dash and "run" counts
  // as missing work. "not found" is broad, so the tests for missing tools must stay above.
  if (contains_any(lower, {"not found", "artifact missing", "wav missing", "is missing", "\xE2\x80\x94 run "})) {
    return message("error.common.missingWork", false);
  }
  if (contains_any(lower, {"onnxruntime", "directml", "coreml", "cuda", "vulkan", "device lost"})) {
    // Builds the graphics variant of the stage key: Faces gives "error.stage.faces.gpu".
    return message(stage_key(stage) + ".gpu", true);
  }
  return message(stage_key(stage), true);
}

// Link rules run only after the shared causes and the missing tool are ruled out. Every rule is
// something the user can act on or wait for and does not ask for support; only a text that fits
// none does.
UserMessage classify_ytdlp_failure(std::string_view text) {
  if (auto os = classify_io_failure(text)) return *os;
  const std::string lower = text::lower(text);
  // Here code 2 is enough by itself, unlike in classify_model_failure, where "failed to run" must
  // be present too.
  if (contains(lower, "failed to run yt-dlp") || mentions_os_error(lower, {2})) return message("error.common.missingTools", false);
  for (const auto& rule : link_rules()) {
    if (contains_any(lower, rule.words)) return message(std::string(rule.key), false);
  }
  return message("error.link.failed", true);
}

// Decides by the key the classification gives, so moving a word between link rules can also change
// what is tried again. "HTTP Error 429" becomes rateLimited and is retried, "Private video" is
// not. A key renamed in the rules has to be renamed here as well.
bool is_retryable_link_error(std::string_view text) {
  const auto key = classify_ytdlp_failure(text).msg.key;
  return key == "error.link.failed" || key == "error.link.unreachable" || key == "error.link.rateLimited" ||
         key == "error.link.network";
}

// Sends each kind to its own rules along with the part of the error they read: db, io, llm,
// service and step for the structured failures, text for those known only by their wording. A new
// kind needs a case here, or it ends in the internal message.
UserMessage classify(const AppError& e) {
  switch (e.kind) {
    case ErrorKind::Db: return classify_db(e.db);
    case ErrorKind::Migration: return message("error.db.migration", true);
    case ErrorKind::NotFound: return classify_not_found(e.text);
    case ErrorKind::InvalidInput:
    // These already carry a message meant for the user, so it passes through unchanged.
    case ErrorKind::Busy: return UserMessage{e.msg, false};
    case ErrorKind::Io: return classify_io(e.io);
    case ErrorKind::Json: return message("error.data.unreadable", true);
    case ErrorKind::Ffprobe:
      // Tells a probe that never started from one that ran and could not read the file.
      if (contains(text::lower(e.text), "failed to run ffprobe")) return message("error.common.missingTools", false);
      return message("error.ffprobe.unreadable", false);
    case ErrorKind::YtDlp: return classify_ytdlp_failure(e.text);
    case ErrorKind::Ffmpeg: return classify_ffmpeg(e.text);
    case ErrorKind::NoVideoStream: return message("error.media.noVideoStream", false);
    case ErrorKind::NoAudioStream: return message("error.media.noAudioStream", false);
    case ErrorKind::Transcribe:
    case ErrorKind::Peaks:
    case ErrorKind::Shots:
    case ErrorKind::Faces:
    case ErrorKind::ActiveSpeaker:
    case ErrorKind::Diarize:
    case ErrorKind::Detect:
    case ErrorKind::Edit:
    case ErrorKind::Score:
    // Render shares the stage rules rather than those of classify_ffmpeg, so encoder words such as
    // "nvenc" are not looked at here. The kind is passed on because it picks the stage key.
    case ErrorKind::Render: return classify_model_failure(e.text, e.kind);
    case ErrorKind::Llama: return classify_llama(e.text);
    case ErrorKind::OpenAi:
      // The address was refused before anything was sent: what to change, not a connection to check.
      if (e.llm.kind == LlmFailureKind::Unreachable && contains(e.text, "is neither https nor this computer")) {
        return message("error.openai.insecureAddress", false);
      }
      // Reached by an Unreachable failure too, when its text does not name the address as the
      // cause.
      return classify_openai(e.llm);
    case ErrorKind::Api: return classify_api(e.service);
    case ErrorKind::AssetDownload: return classify_asset_download(e.text);
    case ErrorKind::AssetIntegrity: return message("error.assets.damaged", true);
    case ErrorKind::Update: return classify_update(e.step, e.text);
    case ErrorKind::Internal:
      // Even an unexpected failure may come from a full disk or a stop, which the user can
      // understand without support.
      if (auto os = classify_io_failure(e.text)) return *os;
      return message("error.internal", true);
  }
  return message("error.internal", true);
}

}  // namespace error
