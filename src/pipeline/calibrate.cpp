/*
 * Converts a Calibration record to JSON text and back. to_json writes the sections through the
 * write overloads, with null for what is absent. from_json checks the text field by field and
 * stops at the first problem, so a caller gets a whole record or a message, never a partly filled
 * one. Both halves spell the keys out separately, so a key renamed in one must be renamed in the
 * other, or written records no longer read back.
 */
#include "pipeline/calibrate.hpp"

#include <fmt/core.h>

#include <cmath>
#include <limits>

#include "i18n/i18n.hpp"

namespace pipeline::calibrate {

namespace {

using nlohmann::json;
using Ordered = nlohmann::ordered_json;
// Either the value read or a message that says what is wrong with the text.
template <class T>
using Read = std::expected<T, std::string>;

// None is written as null, so the key is present in the output either way.
Ordered optional_number(const std::optional<std::uint64_t>& value) { return value ? Ordered(*value) : Ordered(nullptr); }

Ordered write(const InferenceCalibration& s) {
  return Ordered{{"provider", config::ort::provider_name(s.provider)}, {"workers", optional_number(s.workers)}};
}
Ordered write(const RenderCalibration& s) {
  return Ordered{{"encoder", s.encoder}, {"workers", s.workers}, {"ceiling", optional_number(s.ceiling)}};
}
Ordered write(const SlotCalibration& s) {
  return Ordered{{"model", s.model}, {"slots", s.slots}, {"ceiling", optional_number(s.ceiling)}};
}
// The section's type selects the overload above. A missing section becomes null, which
// read_section takes as absent.
template <class T>
Ordered write(const std::optional<T>& section) {
  return section ? write(*section) : Ordered(nullptr);
}

// ---- reading

bool absent(const json& object, const char* key) { return !object.contains(key) || object[key].is_null(); }

// Only a non-negative whole number passes: -3 and 3.0 are both refused. The limit is compared in
// 64 bits before narrowing, so 4294967296 for a 32-bit field is an error instead of wrapping to 0.
// A field that is not required may be missing and then reads as 0, but a null in its place still
// fails.
template <class T>
Read<T> unsigned_field(const json& object, const char* key, bool required) {
  if (!object.contains(key)) {
    if (required) return std::unexpected(fmt::format("missing field `{}`", key));
    return T{};
  }
  const json& v = object[key];
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<T>::max()) {
    return std::unexpected(fmt::format("invalid value for `{}`: expected an unsigned integer", key));
  }
  return static_cast<T>(v.get<std::uint64_t>());
}

// Missing and null both mean none. Any other value must pass the strict check, so a wrong type is
// an error and is not quietly dropped.
Read<std::optional<std::uint64_t>> optional_unsigned(const json& object, const char* key) {
  if (absent(object, key)) return std::optional<std::uint64_t>{};
  auto v = unsigned_field<std::uint64_t>(object, key, true);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint64_t>(*v);
}

Read<std::string> text_field(const json& object, const char* key) {
  if (!object.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!object[key].is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
  return object[key].get<std::string>();
}

// Hands back a copy of the object, so the readers below do not depend on the lifetime of the value
// they were given. The name serves only the message.
Read<json> object_of(const json& value, std::string_view name) {
  if (!value.is_object()) return std::unexpected(fmt::format("invalid type: expected struct {}", name));
  return value;
}

// The provider is required and must be a name that provider_from_name knows; an unknown one fails
// the whole record. The worker count may be missing or null.
Read<InferenceCalibration> read_inference(const json& value) {
  auto o = object_of(value, "InferenceCalibration");
  if (!o) return std::unexpected(o.error());
  auto provider = text_field(*o, "provider");
  if (!provider) return std::unexpected(provider.error());
  InferenceCalibration s;
  auto known = config::ort::provider_from_name(*provider);
  if (!known) return std::unexpected(fmt::format("unknown variant `{}`, expected `gpu` or `cpu`", *provider));
  s.provider = *known;
  auto workers = optional_unsigned(*o, "workers");
  if (!workers) return std::unexpected(workers.error());
  s.workers = *workers;
  return s;
}

// The encoder and the worker count must be there, while a missing or null ceiling stays none.
Read<RenderCalibration> read_render(const json& value) {
  auto o = object_of(value, "RenderCalibration");
  if (!o) return std::unexpected(o.error());
  RenderCalibration s;
  auto encoder = text_field(*o, "encoder");
  if (!encoder) return std::unexpected(encoder.error());
  s.encoder = std::move(*encoder);
  auto workers = unsigned_field<std::uint64_t>(*o, "workers", true);
  if (!workers) return std::unexpected(workers.error());
  s.workers = *workers;
  auto ceiling = optional_unsigned(*o, "ceiling");
  if (!ceiling) return std::unexpected(ceiling.error());
  s.ceiling = *ceiling;
  return s;
}

// Follows the same rule as read_render: model and slots are required, the ceiling is not.
Read<SlotCalibration> read_slots(const json& value) {
  auto o = object_of(value, "SlotCalibration");
  if (!o) return std::unexpected(o.error());
  SlotCalibration s;
  auto model = text_field(*o, "model");
  if (!model) return std::unexpected(model.error());
  s.model = std::move(*model);
  auto slots = unsigned_field<std::uint64_t>(*o, "slots", true);
  if (!slots) return std::unexpected(slots.error());
  s.slots = *slots;
  auto ceiling = optional_unsigned(*o, "ceiling");
  if (!ceiling) return std::unexpected(ceiling.error());
  s.ceiling = *ceiling;
  return s;
}

// All four fields are required, and one bad sample makes from_json refuse the whole record.
Read<Sample> read_sample(const json& value) {
  auto o = object_of(value, "Sample");
  if (!o) return std::unexpected(o.error());
  Sample s;
  auto stage = text_field(*o, "stage");
  if (!stage) return std::unexpected(stage.error());
  s.stage = std::move(*stage);
  auto backend = text_field(*o, "backend");
  if (!backend) return std::unexpected(backend.error());
  s.backend = std::move(*backend);
  auto workers = unsigned_field<std::uint64_t>(*o, "workers", true);
  if (!workers) return std::unexpected(workers.error());
  s.workers = *workers;
  // Unlike the counts, the throughput may be written as a whole number: 2 reads as 2.0.
  if (!o->contains("throughput")) return std::unexpected("missing field `throughput`");
  if (!(*o)["throughput"].is_number()) return std::unexpected("invalid type for `throughput`: expected f64");
  s.throughput = (*o)["throughput"].get<double>();
  return s;
}

// Returns the message on failure and none on success, so the callers' "if (auto bad = ...)" fires
// only on a problem. An absent or null section counts as success and leaves the target untouched.
template <class T, class Reader>
std::optional<std::string> read_section(const json& o, const char* key, std::optional<T>& out, Reader read) {
  if (absent(o, key)) return std::nullopt;
  auto section = read(o[key]);
  if (!section) return section.error();
  out = std::move(*section);
  return std::nullopt;
}

// Accepts the forms that to_json writes, the bare word or a stored error's value, and besides them
// any other text, which parse_stored interprets.
Read<std::optional<CalibrationError>> read_error(const json& o) {
  if (absent(o, "error")) return std::optional<CalibrationError>{};
  const json& value = o["error"];
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    // This word must be tested first, or it would go to parse_stored like any other text and the
    // Interrupted state would be lost on reading.
    if (text == "interrupted") return std::optional<CalibrationError>(Interrupted{});
    return std::optional<CalibrationError>(error::parse_stored(text));
  }
  auto stored = error::stored_from_value(value);
  // The value must both convert and be an object. One that converts but has another shape gets the
  // general message, since there is no conversion error to pass on.
  if (!stored || !value.is_object()) {
    return std::unexpected(stored ? std::string("invalid type for `error`") : stored.error());
  }
  return std::optional<CalibrationError>(std::move(*stored));
}

}  // namespace

// Keys come out in the order they are set here, because Ordered keeps insertion order.
error::Result<std::string> to_json(const Calibration& r) {
  Ordered samples = Ordered::array();
  for (const auto& s : r.samples) {
    // JSON has no NaN or infinity; the library would write null, and read_sample would then refuse
    // the record.
    if (!std::isfinite(s.throughput)) return error::fail(error::json("a sample's throughput is not a finite number"));
    samples.push_back(Ordered{{"stage", s.stage}, {"backend", s.backend}, {"workers", s.workers},
                              {"throughput", s.throughput}});
  }
  Ordered failure = nullptr;
  if (r.error) {
    failure = std::holds_alternative<Interrupted>(*r.error) ? Ordered("interrupted")
                                                            : error::to_value(std::get<error::StoredRepr>(*r.error));
  }
  Ordered out = Ordered::object();
  out["schema_version"] = r.schema_version;
  out["fingerprint"] = r.fingerprint;
  out["measured_at"] = r.measured_at;
  out["faces"] = write(r.faces);
  out["asd"] = write(r.asd);
  out["render"] = write(r.render);
  out["detect"] = write(r.detect);
  out["edit"] = write(r.edit);
  out["samples"] = std::move(samples);
  out["error"] = std::move(failure);
  out["attempts"] = r.attempts;
  // dump throws on text that is not valid UTF-8. The exception is turned into an error result so
  // that it does not reach the caller.
  try {
    return out.dump();
  } catch (const nlohmann::json::exception& e) {
    return error::fail(error::json(e.what()));
  }
}

// The schema version is read but not judged here, so a record of another version still parses if
// its fields fit; is_usable compares the version later.
std::expected<Calibration, std::string> from_json(std::string_view text) {
  // Rejects a key given twice and anything but white space after the record.
  auto parsed = i18n::parse_json_checked(text);
  if (!parsed) return std::unexpected(parsed.error());
  auto o = object_of(*parsed, "Calibration");
  if (!o) return std::unexpected(o.error());
  Calibration r;
  auto version = unsigned_field<std::uint32_t>(*o, "schema_version", true);
  if (!version) return std::unexpected(version.error());
  r.schema_version = *version;
  auto fingerprint = text_field(*o, "fingerprint");
  if (!fingerprint) return std::unexpected(fingerprint.error());
  r.fingerprint = std::move(*fingerprint);
  auto measured = text_field(*o, "measured_at");
  if (!measured) return std::unexpected(measured.error());
  r.measured_at = std::move(*measured);
  if (auto bad = read_section(*o, "faces", r.faces, read_inference)) return std::unexpected(*bad);
  if (auto bad = read_section(*o, "asd", r.asd, read_inference)) return std::unexpected(*bad);
  if (auto bad = read_section(*o, "render", r.render, read_render)) return std::unexpected(*bad);
  if (auto bad = read_section(*o, "detect", r.detect, read_slots)) return std::unexpected(*bad);
  if (auto bad = read_section(*o, "edit", r.edit, read_slots)) return std::unexpected(*bad);
  // A missing list leaves the samples empty, but a null is refused because it is not an array.
  if (o->contains("samples")) {
    const json& samples = (*o)["samples"];
    if (!samples.is_array()) return std::unexpected("invalid type for `samples`: expected a sequence");
    for (const auto& item : samples) {
      auto sample = read_sample(item);
      if (!sample) return std::unexpected(sample.error());
      r.samples.push_back(std::move(*sample));
    }
  }
  auto failure = read_error(*o);
  if (!failure) return std::unexpected(failure.error());
  r.error = std::move(*failure);
  // The only plain count that may be missing; it then reads as 0.
  auto attempts = unsigned_field<std::uint32_t>(*o, "attempts", false);
  if (!attempts) return std::unexpected(attempts.error());
  r.attempts = *attempts;
  return r;
}

}  // namespace pipeline::calibrate
