/*
 * Runs a face detection network on a square RGB frame and turns its raw outputs into normalised
 * boxes. load_detector opens the session and works out from the output names which tensors belong
 * to which stride; detect relies on that mapping for every frame. There the bytes become a planar
 * float tensor, each head's cells are decoded into one shared list, and a single suppression pass
 * over all strides gives the result. Failures travel back as error results, those of the inference
 * layer with a prefix that names it.
 */
#include "pipeline/faces/yunet.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "error/try.hpp"

namespace pipeline::faces::yunet {

namespace {

constexpr std::uint64_t kStrides[] = {8, 16, 32};
// The spellings accepted for each kind of output. They are looked for anywhere in the lower-cased
// name, so they must be lower case themselves.
constexpr std::string_view kClsKeys[] = {"cls", "score", "conf"};
constexpr std::string_view kBoxKeys[] = {"bbox", "box", "loc"};
constexpr std::string_view kObjKeys[] = {"obj"};
constexpr std::string_view kKpsKeys[] = {"kps", "landmark", "kpt"};

error::AppError runtime_error(const error::AppError& e) { return error::faces("onnxruntime: " + e.text); }

std::string lower(std::string_view name) {
  std::string out(name);
  // The cast matters because tolower is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

// Planar blue, green, red planes of raw byte values.
std::vector<float> planar_bgr(std::span<const std::uint8_t> frame, std::uint32_t side) {
  // For a side of 2, blue fills places 0 to 3, green 4 to 7 and red 8 to 11. The loop reads side *
  // side * 3 bytes unchecked, so check_frame has to come first.
  const std::size_t plane = static_cast<std::size_t>(side) * side;
  std::vector<float> out(plane * 3);
  float* blue = out.data();
  float* green = blue + plane;
  float* red = green + plane;
  const std::uint8_t* px = frame.data();
  for (std::size_t i = 0; i < plane; ++i, px += 3) {
    red[i] = px[0];
    green[i] = px[1];
    blue[i] = px[2];
  }
  return out;
}

// Comparisons that are false for NaN, so a NaN never drops a detection.
bool below(float a, float b) { return a < b; }
bool above(float a, float b) { return a > b; }

}  // namespace

std::optional<std::string> find_head_output(const std::vector<std::string>& names,
                                            std::span<const std::string_view> keys, std::uint64_t stride) {
  for (const auto& name : names) {
    const std::string low = lower(name);
    // Walks back over the trailing digits: in "cls_32" it stops at 4, leaving "32" to be parsed.
    std::size_t digits = low.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(low[digits - 1]))) --digits;
    if (digits == low.size()) continue;
    std::uint64_t number = 0;
    const auto parsed = std::from_chars(low.data() + digits, low.data() + low.size(), number);
    // The whole number is compared, so a name ending in 18 does not pass for stride 8. A number
    // too large for 64 bits fails to parse and the name is skipped.
    if (parsed.ec != std::errc() || number != stride) continue;
    for (auto key : keys)
      if (low.find(key) != std::string::npos) return name;
  }
  return std::nullopt;
}

std::vector<StrideHead> map_heads(const std::vector<std::string>& names) {
  std::vector<StrideHead> heads;
  for (auto stride : kStrides) {
    auto cls = find_head_output(names, kClsKeys, stride);
    auto bbox = find_head_output(names, kBoxKeys, stride);
    // A head is unusable without scores and boxes, so such a stride is left out. The other two
    // outputs are optional and stay empty when no name matches.
    if (!cls || !bbox) continue;
    heads.push_back({*cls, *bbox, find_head_output(names, kObjKeys, stride), find_head_output(names, kKpsKeys, stride),
                     stride});
  }
  return heads;
}

error::Result<YunetDetector> load_detector(const std::filesystem::path& model, const FacesOptions& options,
                                           std::optional<unsigned> threads, config::ort::GpuMode provider) {
  const std::int64_t side = options.input_size;
  const config::ort::DimensionOverride overrides[] = {{"H", side}, {"W", side}};
  auto opened = config::ort::open_session(model, threads, provider, overrides);
  if (!opened) return error::fail(runtime_error(opened.error()));
  auto& session = opened->session;
  if (session.inputs.empty()) return error::fail(error::faces("YuNet model has no input"));
  std::vector<std::string> names;
  for (const auto& out : session.outputs) names.push_back(out.name);
  auto heads = map_heads(names);
  if (heads.empty())
    return error::fail(
        error::faces("could not map YuNet outputs to stride heads; outputs were: " + quoted_list(names)));
  // Braced members are initialised from left to right, so the input name is copied before the
  // session it comes from is moved. Keep the session last.
  return YunetDetector{session.inputs.front().name, std::move(heads), options, std::move(session)};
}

bool landmarks_plausible(const FaceBox& b, const Landmarks& l) {
  for (const auto& p : l) {
    // Each point may lie outside the box by up to 0.4 of its size on every side. For b.x 0.2 and
    // b.w 0.1, x may run from 0.16 to 0.34.
    if (below(p.x, b.x - 0.4f * b.w) || above(p.x, b.x + 1.4f * b.w) || below(p.y, b.y - 0.4f * b.h) ||
        above(p.y, b.y + 1.4f * b.h))
      return false;
  }
  const float eyes = (l[0].y + l[1].y) / 2.0f;
  const float mouth = (l[3].y + l[4].y) / 2.0f;
  // From here on d is positive, or NaN, which the later comparisons let through.
  if (eyes >= mouth) return false;
  const float d = mouth - eyes;
  // The middle point may pass the eye and mouth lines by 0.35 of their distance: with eyes at 0.40
  // and mouth at 0.50, its y may run from 0.365 to 0.535.
  if (below(l[2].y, eyes - 0.35f * d) || above(l[2].y, mouth + 0.35f * d)) return false;
  // Rejects points that have collapsed together: eyes nearly above one another, or eye and mouth
  // lines almost touching for the height of the box.
  if (below(std::fabs(l[0].x - l[1].x), 0.05f * b.w) || below(d, 0.1f * b.h)) return false;
  return true;
}

void decode_head(const HeadValues& v, std::uint64_t stride, std::uint32_t side, const FacesOptions& options,
                 std::vector<FaceDetection>& out) {
  const std::uint64_t size = side / stride;
  const float s = static_cast<float>(stride);
  const float fside = static_cast<float>(side);
  // The count is cut to the shortest of the required outputs, which keeps the indexing below in
  // bounds. A side smaller than the stride gives a size of 0 and no cells, so the divisions by
  // size are never reached.
  std::uint64_t cells = std::min<std::uint64_t>(size * size, v.cls.size());
  cells = std::min<std::uint64_t>(cells, v.bbox.size() / 4);
  if (v.obj) cells = std::min<std::uint64_t>(cells, v.obj->size());
  for (std::uint64_t n = 0; n < cells; ++n) {
    // The score is the geometric mean of both values: 0.9 and 0.4 give the root of 0.36, which is
    // 0.6. Without obj it is the root of cls alone.
    float product = v.cls[n] * (v.obj ? (*v.obj)[n] : 1.0f);
    // Negative and NaN products both become 0 here, so the root is always defined.
    if (!(product >= 0.0f)) product = 0.0f;
    const float score = std::sqrt(product);
    if (score < options.score_threshold) continue;
    // Cells run row by row. With a side of 640 and stride 8, size is 80 and cell 165 is row 2,
    // column 5. A bbox x offset of 0.5 puts the centre at 5.5 * 8 = 44 pixels, and a width value
    // of 0 means exp(0) * 8 = 8 pixels, so the box starts at 40 / 640 = 0.0625.
    const float row = static_cast<float>(n / size);
    const float col = static_cast<float>(n % size);
    const float cx = (col + v.bbox[4 * n]) * s;
    const float cy = (row + v.bbox[4 * n + 1]) * s;
    const float w = std::exp(v.bbox[4 * n + 2]) * s;
    const float h = std::exp(v.bbox[4 * n + 3]) * s;
    FaceDetection d;
    // Divided by the side, the box is in fractions of the frame. It is not clamped, so a face at
    // the border can reach below 0 or above 1.
    d.bbox = {(cx - w / 2.0f) / fside, (cy - h / 2.0f) / fside, w / fside, h / fside};
    d.score = score;
    // A cell needs all ten of its values. One without them is still reported, only without
    // landmarks, and so skips the plausibility check.
    if (v.kps && v.kps->size() >= 10 * n + 10) {
      Landmarks marks;
      for (std::size_t k = 0; k < 5; ++k)
        marks[k] = {(col + (*v.kps)[10 * n + 2 * k]) * s / fside, (row + (*v.kps)[10 * n + 2 * k + 1]) * s / fside};
      d.landmarks = marks;
    }
    if (options.landmark_check && d.landmarks && !landmarks_plausible(d.bbox, *d.landmarks)) continue;
    out.push_back(d);
  }
}

std::vector<FaceDetection> nms(std::vector<FaceDetection> detections, float threshold, std::uint64_t max_count) {
  std::stable_sort(detections.begin(), detections.end(),
                   [](const FaceDetection& a, const FaceDetection& b) { return a.score > b.score; });
  std::vector<FaceDetection> kept;
  for (auto& d : detections) {
    // The list is sorted by score, so whatever is left at this point is no stronger than what was
    // kept.
    if (kept.size() >= max_count) break;
    bool suppressed = false;
    for (const auto& k : kept) {
      const float overlap = iou(k.bbox, d.bbox);
      // NaN fails the comparison with the threshold, so it has to be tested for separately.
      if (overlap > threshold || std::isnan(overlap)) {
        suppressed = true;
        break;
      }
    }
    if (!suppressed) kept.push_back(std::move(d));
  }
  return kept;
}

error::Result<void> check_frame(std::span<const std::uint8_t> frame, std::uint32_t side) {
  // Widening before the multiplication keeps a large side from overflowing 32 bits.
  const std::size_t expected = static_cast<std::size_t>(side) * side * 3;
  if (frame.size() != expected)
    return error::fail(error::faces(
        fmt::format("frame is {} bytes, expected {} for {}x{} rgb24", frame.size(), expected, side, side)));
  return {};
}

error::Result<std::vector<FaceDetection>> detect(YunetDetector& detector, std::span<const std::uint8_t> frame,
                                                 std::uint32_t side) {
  BROLVEK_TRY_VOID(check_frame(frame, side));
  const std::int64_t s = side;
  auto tensor = platform::inference::float_tensor({1, 3, s, s}, planar_bgr(frame, side));
  if (!tensor) return error::fail(runtime_error(tensor.error()));
  const platform::inference::NamedTensor inputs[] = {{detector.input_name, std::move(*tensor)}};
  auto outputs = platform::inference::run(detector.session, inputs);
  if (!outputs) return error::fail(runtime_error(outputs.error()));
  auto values_of = [&](const std::string& name) -> error::Result<std::span<const float>> {
    // The value at place i is taken to belong to the session's output name at place i. The spans
    // returned own no data, so outputs has to live until the last head is decoded.
    for (std::size_t i = 0; i < detector.session.outputs.size() && i < outputs->size(); ++i) {
      if (detector.session.outputs[i].name != name) continue;
      auto values = platform::inference::float_values((*outputs)[i]);
      if (!values) return error::fail(runtime_error(values.error()));
      return *values;
    }
    return error::fail(error::faces("onnxruntime: no output named " + name));
  };
  // All strides share one list, because the same face can be found at more than one and only a
  // joint suppression removes the repeats.
  std::vector<FaceDetection> found;
  for (const auto& head : detector.heads) {
    HeadValues v;
    BROLVEK_TRY(cls, values_of(head.cls));
    v.cls = *cls;
    if (head.obj) {
      BROLVEK_TRY(obj, values_of(*head.obj));
      v.obj = *obj;
    }
    BROLVEK_TRY(bbox, values_of(head.bbox));
    v.bbox = *bbox;
    if (head.kps) {
      BROLVEK_TRY(kps, values_of(*head.kps));
      v.kps = *kps;
    }
    decode_head(v, head.stride, side, detector.options, found);
  }
  return nms(std::move(found), detector.options.nms_iou, detector.options.max_faces);
}

}  // namespace pipeline::faces::yunet
