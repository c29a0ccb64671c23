/*
 * Lists an ONNX model's inputs and outputs by walking its protobuf bytes directly. describe reads
 * the outermost message and hands the graph to read_graph, which goes down through value, type,
 * shape and dimension, opening a new Cursor on the bytes of each nested message. Fields with other
 * numbers are passed over. Malformed bytes in the model, the graph or a tensor's description end
 * the parse with a reason in ParseFailure.
 */
#include "platform/onnx_model.hpp"

#include <set>

#include <fmt/format.h>

namespace platform::onnx_model {
namespace {

// Field numbers of the ONNX protobuf messages read here.
constexpr std::uint32_t kModelIrVersion = 1;
constexpr std::uint32_t kModelGraph = 7;
constexpr std::uint32_t kGraphInitializer = 5;
constexpr std::uint32_t kGraphInput = 11;
constexpr std::uint32_t kGraphOutput = 12;
constexpr std::uint32_t kTensorName = 8;
constexpr std::uint32_t kValueInfoName = 1;
constexpr std::uint32_t kValueInfoType = 2;
constexpr std::uint32_t kTypeTensor = 1;
constexpr std::uint32_t kTensorTypeElem = 1;
constexpr std::uint32_t kTensorTypeShape = 2;
constexpr std::uint32_t kShapeDim = 1;
constexpr std::uint32_t kDimValue = 1;
constexpr std::uint32_t kDimParam = 2;

// The values are the low three bits of a field's key.
enum class Wire : std::uint8_t { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

// Only the member that matches `wire` is filled in; fixed-width fields are stepped over and their
// value is not kept. `bytes` is a view into the caller's buffer and must not outlive it.
struct Field {
  std::uint32_t number = 0;
  Wire wire = Wire::Varint;
  std::uint64_t varint = 0;               // Varint
  std::span<const std::uint8_t> bytes;    // Bytes
};

// A cursor over one protobuf message; the first malformed byte stops it.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}

  // next() returns nothing both at a proper end and on bad input, so a loop over it has to ask
  // here afterwards to tell the two apart.
  bool failed() const { return failed_; }

  // Next field, or nothing at the end of the message or on malformed input.
  std::optional<Field> next() {
    if (failed_ || at_ == data_.size()) return std::nullopt;
    auto key = varint();
    if (!key) return fail();
    Field f;
    // The key holds the field number above three bits of wire type: 0x3A is 58, giving number 7
    // and wire type 2, a length-prefixed field.
    f.number = static_cast<std::uint32_t>(*key >> 3);
    if (f.number == 0) return fail();
    switch (*key & 7) {
      case 0: {
        auto v = varint();
        if (!v) return fail();
        f.wire = Wire::Varint;
        f.varint = *v;
        return f;
      }
      case 1:
        f.wire = Wire::Fixed64;
        return skip(8) ? std::optional(f) : fail();
      case 2: {
        auto len = varint();
        // The length is compared with what remains, not added to at_, since a huge length could
        // overflow the sum. at_ never passes the end, so the subtraction cannot wrap.
        if (!len || *len > data_.size() - at_) return fail();
        f.wire = Wire::Bytes;
        f.bytes = data_.subspan(at_, static_cast<std::size_t>(*len));
        at_ += static_cast<std::size_t>(*len);
        return f;
      }
      case 5:
        f.wire = Wire::Fixed32;
        return skip(4) ? std::optional(f) : fail();
      default:  // groups (3, 4) are not used by ONNX; 6 and 7 do not exist
        return fail();
    }
  }

 private:
  // Reads seven bits per byte, lowest group first, until a byte without the top bit: AC 02 is 0x2C
  // + (2 << 7) = 300. Input that ends early, or a tenth byte that still has the top bit set, gives
  // nothing.
  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ == data_.size()) return std::nullopt;
      std::uint8_t byte = data_[at_++];
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return value;
    }
    return std::nullopt;
  }
  bool skip(std::size_t n) {
    if (n > data_.size() - at_) return false;
    at_ += n;
    return true;
  }
  // Latches the failure, so every later next() also returns nothing.
  std::nullopt_t fail() {
    failed_ = true;
    return std::nullopt;
  }

  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

// Copies the bytes, so the names in the result do not depend on the model's buffer.
std::string as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Codes without a case become Other instead of failing, so a model with such tensors can still be
// described.
ElementType element_type(std::uint64_t code) {
  switch (code) {
    case 1: return ElementType::Float;
    case 2: return ElementType::UInt8;
    case 7: return ElementType::Int64;
    default: return ElementType::Other;
  }
}

// A dimension with neither field leaves `dim` as it came and still counts as well formed.
bool read_dim(std::span<const std::uint8_t> data, Dim& dim) {
  Cursor c(data);
  while (auto f = c.next()) {
    if (f->number == kDimValue && f->wire == Wire::Varint) dim.value = static_cast<std::int64_t>(f->varint);
    if (f->number == kDimParam && f->wire == Wire::Bytes) dim.symbol = as_text(f->bytes);
  }
  return !c.failed();
}

bool read_tensor_type(std::span<const std::uint8_t> data, TensorInfo& info) {
  Cursor c(data);
  while (auto f = c.next()) {
    if (f->number == kTensorTypeElem && f->wire == Wire::Varint) info.type = element_type(f->varint);
    if (f->number == kTensorTypeShape && f->wire == Wire::Bytes) {
      Cursor shape(f->bytes);
      while (auto d = shape.next()) {
        if (d->number != kShapeDim || d->wire != Wire::Bytes) continue;
        Dim dim;
        if (!read_dim(d->bytes, dim)) return false;
        // Dimensions are added in file order, which is the order of the axes.
        info.shape.push_back(std::move(dim));
      }
      if (shape.failed()) return false;
    }
  }
  return !c.failed();
}

bool read_value_info(std::span<const std::uint8_t> data, TensorInfo& info) {
  Cursor c(data);
  while (auto f = c.next()) {
    if (f->wire != Wire::Bytes) continue;
    if (f->number == kValueInfoName) info.name = as_text(f->bytes);
    if (f->number == kValueInfoType) {
      Cursor type(f->bytes);
      while (auto t = type.next())
        if (t->number == kTypeTensor && t->wire == Wire::Bytes && !read_tensor_type(t->bytes, info)) return false;
      if (type.failed()) return false;
    }
  }
  return !c.failed();
}

// Gives nothing both for a malformed initializer and for one without a name; read_graph then
// records no weight for it and carries on.
std::optional<std::string> initializer_name(std::span<const std::uint8_t> data) {
  Cursor c(data);
  std::optional<std::string> name;
  while (auto f = c.next())
    if (f->number == kTensorName && f->wire == Wire::Bytes) name = as_text(f->bytes);
  if (c.failed()) return std::nullopt;
  return name;
}

bool read_graph(std::span<const std::uint8_t> data, Description& out, ParseFailure& failure) {
  Cursor c(data);
  // Protobuf fields may come in any order, so an input can precede the weight of the same name.
  // Both are gathered first and compared only after the loop.
  std::set<std::string> weights;
  std::vector<TensorInfo> declared_inputs;
  while (auto f = c.next()) {
    if (f->wire != Wire::Bytes) continue;
    if (f->number == kGraphInitializer) {
      if (auto name = initializer_name(f->bytes)) weights.insert(*name);
    } else if (f->number == kGraphInput || f->number == kGraphOutput) {
      TensorInfo info;
      if (!read_value_info(f->bytes, info)) {
        failure.reason = "its graph's inputs or outputs are malformed";
        return false;
      }
      (f->number == kGraphInput ? declared_inputs : out.outputs).push_back(std::move(info));
    }
  }
  if (c.failed()) {
    failure.reason = "its graph is malformed";
    return false;
  }
  // Older models list their weights among the graph inputs too; they are not
  // inputs a caller feeds.
  for (auto& input : declared_inputs)
    if (!weights.contains(input.name)) out.inputs.push_back(std::move(input));
  return true;
}

}  // namespace

std::string_view type_name(ElementType type) {
  switch (type) {
    case ElementType::Float: return "tensor(float)";
    case ElementType::UInt8: return "tensor(uint8)";
    case ElementType::Int64: return "tensor(int64)";
    case ElementType::Other: break;
  }
  return "tensor(other)";
}

std::optional<Description> describe(std::span<const std::uint8_t> bytes, ParseFailure& failure) {
  Description out;
  bool has_graph = false;
  Cursor c(bytes);
  while (auto f = c.next()) {
    if (f->number == kModelIrVersion && f->wire == Wire::Varint) out.ir_version = static_cast<std::int64_t>(f->varint);
    if (f->number == kModelGraph && f->wire == Wire::Bytes) {
      // read_graph has already set the reason, so it is passed on unchanged.
      if (!read_graph(f->bytes, out, failure)) return std::nullopt;
      has_graph = true;
    }
  }
  if (c.failed()) {
    failure.reason = "it is not a protobuf message";
    return std::nullopt;
  }
  // Empty input is a well-formed message with no fields: it passes the cursor check above and is
  // refused here for want of a graph.
  if (out.ir_version <= 0 || !has_graph) {
    failure.reason = "it has no ONNX version or no graph";
    return std::nullopt;
  }
  return out;
}

// A known value wins over a symbol, and a dimension with neither prints as a question mark: 1,
// then "batch", then unknown gives "[1,batch,?]". An empty shape gives "[]".
std::string shape_text(const std::vector<Dim>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ',';
    const Dim& d = shape[i];
    text += d.value ? std::to_string(*d.value) : (d.symbol.empty() ? std::string("?") : d.symbol);
  }
  return text + "]";
}

}  // namespace platform::onnx_model
