#pragma once
// What an ONNX model file declares about itself: its graph inputs and outputs
// with names, element types and shapes (fixed or symbolic dimensions). Read
// straight from the protobuf wire format, so the inference layer can list a
// model's inputs and outputs and check tensors before the network runs.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::onnx_model {

// ONNX element types the application deals with; everything else is Other.
enum class ElementType { Float, UInt8, Int64, Other };

// "tensor(float)", "tensor(uint8)", ...: the spelling used in messages.
std::string_view type_name(ElementType type);

// One dimension: a fixed size, a named free dimension, or neither (unknown).
struct Dim {
  std::optional<std::int64_t> value;
  std::string symbol;
  bool operator==(const Dim&) const = default;
};

struct TensorInfo {
  std::string name;
  ElementType type = ElementType::Other;
  std::vector<Dim> shape;
  bool operator==(const TensorInfo&) const = default;
};

struct Description {
  std::int64_t ir_version = 0;
  std::vector<TensorInfo> inputs;   // graph inputs that are not weights, in model order
  std::vector<TensorInfo> outputs;  // in model order
};

// Reads the description from the bytes of a model file; on failure returns why
// the bytes are not a usable ONNX model (no file name: the caller adds it).
struct ParseFailure {
  std::string reason;
};
std::optional<Description> describe(std::span<const std::uint8_t> bytes, ParseFailure& failure);

// "[1,3,H,W]": a shape as the model declares it.
std::string shape_text(const std::vector<Dim>& shape);

}  // namespace platform::onnx_model
