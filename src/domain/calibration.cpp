/*
 * Turns a calibration record into compact JSON text and back, by a separate route for each
 * direction. Writing builds an ordered JSON value by hand from the write overloads, while reading
 * follows the describe_json descriptions and the Codec for the error field. The two routes share
 * no list of keys, so a key added or renamed in one must change in the other too, or stored
 * records no longer read back.
 */
#include "domain/calibration.hpp"

#include <cmath>
#include <string>

#include "json/record.hpp"

namespace json::record {

// A run's error: "interrupted" while a run has not finished, else the stored
// user message (an object, or its JSON text) or a plain text from older records.
template <>
struct Codec<domain::calibration::CalibrationError> {
  static bool read(Reader& r, domain::calibration::CalibrationError& out) {
    if (r.kind() == Tok::String) {
      // The text is copied into its own string before the reader moves on, so the comparison and
      // parsing below do not depend on the reader's position.
      const std::string text(r.string());
      r.advance();
      if (text == "interrupted") out = domain::calibration::Interrupted{};
      else out = error::parse_stored(text);
      return true;
    }
    if (r.kind() != Tok::BeginObject) return r.invalid_type("a calibration error");
    auto stored = error::stored_from_value(Value(r.value()));
    if (!stored) return r.fail(std::move(stored.error()));
    out = std::move(*stored);
    return true;
  }
};

}  // namespace json::record

namespace domain::calibration {

constexpr auto describe_json(const InferenceCalibration*) {
  using namespace json::record;
  using T = InferenceCalibration;
  return record<T>("InferenceCalibration", field("provider", &T::provider), field("workers", &T::workers));
}

constexpr auto describe_json(const RenderCalibration*) {
  using namespace json::record;
  using T = RenderCalibration;
  return record<T>("RenderCalibration", field("encoder", &T::encoder), field("workers", &T::workers),
                   field("ceiling", &T::ceiling));
}

constexpr auto describe_json(const SlotCalibration*) {
  using namespace json::record;
  using T = SlotCalibration;
  return record<T>("SlotCalibration", field("model", &T::model), field("slots", &T::slots),
                   field("ceiling", &T::ceiling));
}

constexpr auto describe_json(const Sample*) {
  using namespace json::record;
  return record<Sample>("Sample", field("stage", &Sample::stage), field("backend", &Sample::backend),
                        field("workers", &Sample::workers), field("throughput", &Sample::throughput));
}

constexpr auto describe_json(const Calibration*) {
  using namespace json::record;
  using T = Calibration;
  // The samples and attempts keys are marked or_default, so a record without them reads as an
  // empty list and 0 attempts.
  return record<T>("Calibration", field("schema_version", &T::schema_version), field("fingerprint", &T::fingerprint),
                   field("measured_at", &T::measured_at), field("faces", &T::faces), field("asd", &T::asd),
                   field("render", &T::render), field("detect", &T::detect), field("edit", &T::edit),
                   field("samples", &T::samples).or_default(), field("error", &T::error),
                   field("attempts", &T::attempts).or_default());
}

namespace {

using Ordered = nlohmann::ordered_json;
// An empty count is written as null, not left out: 4 gives 4, no value gives null.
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
// Picks the overload above that fits the section's type. An overload for a new section type must
// also stand above this template, because the call inside it finds only those declared before it.
template <class T>
Ordered write(const std::optional<T>& section) {
  return section ? write(*section) : Ordered(nullptr);
}

}  // namespace

error::Result<std::string> to_json(const Calibration& r) {
  Ordered samples = Ordered::array();
  for (const auto& s : r.samples) {
    // The JSON library writes NaN and infinity as null, which would not read back as a number, so
    // one such sample fails the whole record.
    if (!std::isfinite(s.throughput)) return error::fail(error::json("a sample's throughput is not a finite number"));
    samples.push_back(Ordered{{"stage", s.stage}, {"backend", s.backend}, {"workers", s.workers},
                              {"throughput", s.throughput}});
  }
  Ordered failure = nullptr;
  if (r.error) {
    // The plain string "interrupted" is the marker that the Codec above turns back into
    // Interrupted; the two spellings must stay equal.
    failure = std::holds_alternative<Interrupted>(*r.error) ? Ordered("interrupted")
                                                            : error::to_value(std::get<error::StoredRepr>(*r.error));
  }
  // ordered_json keeps keys in the order they are assigned, so the order of these lines is the
  // order in the text.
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
  try {
    // dump throws when a string, such as an encoder name, is not valid UTF-8; the catch turns that
    // into an ordinary failure.
    return out.dump();
  } catch (const nlohmann::json::exception& e) {
    return error::fail(error::json(e.what()));
  }
}

std::expected<Calibration, std::string> from_json(std::string_view text) {
  Calibration record;
  // read_into returns a message when it fails and nothing when it succeeds, so a true value here
  // means failure, and the partly filled record is dropped.
  if (auto failure = json::record::read_into(text, record)) return std::unexpected(std::move(*failure));
  return record;
}

}  // namespace domain::calibration
