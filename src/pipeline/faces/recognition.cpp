/*
 * Loads the face descriptor network and runs it on one face at a time. `describe` cuts a chip with
 * face_chip, first from the detected landmarks and then from the fallback points, and passes it to
 * describe_chip, which checks the length of the answer. Failures come back as faces errors, those
 * of the runtime with a prefix added.
 */
#include "pipeline/faces/recognition.hpp"

#include <algorithm>
#include <cmath>

#include "error/try.hpp"
#include "pipeline/faces/align.hpp"
#include "pipeline/faces/arcface.hpp"

namespace pipeline::faces::recognition {

namespace {

error::AppError runtime_error(const error::AppError& e) { return error::faces("onnxruntime: " + e.text); }

struct Point2 {
  double x = 0, y = 0;
};

double distance(Point2 a, Point2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

// Only the first input and the first output of the model are used; describe_chip asks for them by
// the names kept here.
error::Result<Recogniser> load_recogniser(const std::filesystem::path& model, std::optional<unsigned> threads) {
  auto opened = config::ort::open_session(model, threads, session_provider(), {});
  if (!opened) return error::fail(runtime_error(opened.error()));
  auto& session = opened->session;
  if (session.inputs.empty()) return error::fail(error::faces("face-recognition model has no input"));
  if (session.outputs.empty()) return error::fail(error::faces("face-recognition model has no output"));
  // Braced initialisers are evaluated left to right, so both names are copied before the session
  // is moved from.
  return Recogniser{session.inputs.front().name, session.outputs.front().name, std::move(session)};
}

std::optional<std::vector<float>> face_chip(const FrameView& frame, const Landmarks& landmarks, float aspect) {
  const double w = frame.size.width, h = frame.size.height;
  const double a = aspect >= 0.001f ? aspect : 1.0;  // NaN fails the test too
  // Positions in the picture's true proportions, one unit a frame row.
  auto at = [&](const Point& p) { return Point2{p.x * h * a, p.y * h}; };
  // Points 0 and 1 are taken as the eyes, 3 and 4 as the corners of the mouth; point 2 is not
  // used.
  const Point2 left = at(landmarks[0]), right = at(landmarks[1]);
  const Point2 mouth{(at(landmarks[3]).x + at(landmarks[4]).x) / 2, (at(landmarks[3]).y + at(landmarks[4]).y) / 2};
  // Eyes 45 rows from the mouth on average give a square of 100 rows.
  const double side = (distance(left, mouth) + distance(right, mouth)) / 2 / 0.45;
  if (!std::isfinite(side) || side < 1.0) return std::nullopt;
  const Point2 middle{(left.x + right.x + mouth.x) / 3, (left.y + right.y + mouth.y) / 3};
  // The angle of the line between the eyes; 0 when they are level.
  const double turn = std::atan2(right.y - left.y, right.x - left.x);
  // Rotation and scale in one: a side of 300 with level eyes gives c = 2 and s = 0, so one chip
  // pixel steps two frame rows.
  const double c = std::cos(turn) * side / kChipSide, s = std::sin(turn) * side / kChipSide;
  // Turns proportional units back into frame columns, undoing the stretch of `at`. A 640 × 640
  // frame of a 16:9 picture gives 0.5625.
  const double x_scale = w / (h * a);
  constexpr std::size_t plane = static_cast<std::size_t>(kChipSide) * kChipSide;
  std::vector<float> chip(kChipSize);
  for (int row = 0; row < kChipSide; ++row)
    for (int col = 0; col < kChipSide; ++col) {
      // Offsets are measured from pixel centres to the anchor, which lies 75 pixels across and
      // 64.5 down the chip.
      const double dx = col + 0.5 - 0.5 * kChipSide, dy = row + 0.5 - 0.43 * kChipSide;
      const double px = middle.x + c * dx - s * dy, py = middle.y + s * dx + c * dy;
      // Taking off 0.5 turns a pixel-centre position into a sample index. The clamp repeats the
      // border pixels where the square reaches outside the frame.
      const float x = static_cast<float>(std::clamp(px * x_scale - 0.5, 0.0, w - 1.0));
      const float y = static_cast<float>(std::clamp(py - 0.5, 0.0, h - 1.0));
      const std::size_t to = static_cast<std::size_t>(row) * kChipSide + col;
      for (int k = 0; k < 3; ++k) chip[k * plane + to] = align::sample_bilinear(frame, k, x, y);
    }
  return chip;
}

// The chip is consumed and must hold three planes of 150 × 150 values, 67500 in all, to fill the
// tensor's shape.
error::Result<std::vector<float>> describe_chip(Recogniser& recogniser, std::vector<float> chip) {
  auto tensor = platform::inference::float_tensor({1, 3, kChipSide, kChipSide}, std::move(chip));
  if (!tensor) return error::fail(runtime_error(tensor.error()));
  const platform::inference::NamedTensor inputs[] = {{recogniser.input_name, std::move(*tensor)}};
  const std::string outputs_wanted[] = {recogniser.output_name};
  auto outputs = platform::inference::run(recogniser.session, inputs, outputs_wanted);
  if (!outputs) return error::fail(runtime_error(outputs.error()));
  if (outputs->empty()) return error::fail(error::faces("onnxruntime: no output named " + recogniser.output_name));
  auto values = platform::inference::float_values(outputs->front());
  if (!values) return error::fail(runtime_error(values.error()));
  // Descriptors are compared by length as well as value, so a model with another output size is
  // refused here.
  if (values->size() != kDescriptorSize)
    return error::fail(error::faces("face-recognition model gave " + std::to_string(values->size()) +
                                    " numbers, expected 128"));
  return std::vector<float>(values->begin(), values->end());
}

error::Result<std::vector<float>> describe(Recogniser& recogniser, const FrameView& frame,
                                           const std::optional<Landmarks>& landmarks, const Landmarks& fallback,
                                           float aspect) {
  BROLVEK_TRY_VOID(check_frame(frame));
  auto chip = landmarks ? face_chip(frame, *landmarks, aspect) : std::nullopt;
  // Reached both without landmarks and with landmarks that gave no chip.
  if (!chip) chip = face_chip(frame, fallback, aspect);
  if (!chip) return error::fail(error::faces("the face is too small to describe"));
  return describe_chip(recogniser, std::move(*chip));
}

}  // namespace pipeline::faces::recognition
