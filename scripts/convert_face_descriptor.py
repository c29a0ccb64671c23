#!/usr/bin/python3
"""Converts face-api's face-recognition network into an ONNX file that
OpenCV's DNN module runs.

The npm package @vladmandic/face-api ships the network as TensorFlow.js
weights: a manifest naming 117 tensors with their shapes and, for each, the
uint8 quantisation (value = q * scale + min), and a binary shard holding the
quantised bytes in manifest order. The network is a ResNet that maps a
150 x 150 RGB face to 128 numbers; two faces of one person lie closer than
0.6 in Euclidean distance.

The graph written here computes what the package's own forward pass does,
with two changes that do not alter the result beyond float rounding: each
layer's scale (x * weights + biases after the convolution) is folded into the
convolution, and the input is NCHW. Input "face": 1 x 3 x 150 x 150 RGB
values 0..255; output "descriptor": 1 x 128.

Only operators that OpenCV 4.6's ONNX importer runs correctly are used
(opset 11).

Usage: convert_face_descriptor.py PACKAGE_DIR OUT.onnx
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 11
IR_VERSION = 6
MEAN_RGB = (122.782, 117.001, 104.298)
SIDE = 150


def read_weights(package_dir):
    """The manifest's tensors as float32 arrays, by name."""
    model_dir = os.path.join(package_dir, "model")
    with open(os.path.join(model_dir, "face_recognition_model-weights_manifest.json")) as f:
        manifest = json.load(f)
    tensors = {}
    for group in manifest:
        data = b"".join(open(os.path.join(model_dir, p), "rb").read() for p in group["paths"])
        offset = 0
        for w in group["weights"]:
            count = int(np.prod(w["shape"])) if w["shape"] else 1
            quant = w.get("quantization")
            if quant:
                if quant["dtype"] != "uint8":
                    raise ValueError(f"{w['name']}: unexpected quantisation {quant['dtype']}")
                q = np.frombuffer(data, dtype=np.uint8, count=count, offset=offset)
                # In double precision, as TensorFlow.js decodes them.
                values = (q.astype(np.float64) * quant["scale"] + quant["min"]).astype(np.float32)
                offset += count
            elif w["dtype"] == "float32":
                values = np.frombuffer(data, dtype="<f4", count=count, offset=offset).astype(np.float32)
                offset += 4 * count
            else:
                raise ValueError(f"{w['name']}: unexpected type {w['dtype']}")
            tensors[w["name"]] = values.reshape(w["shape"])
        if offset != len(data):
            raise ValueError(f"the shards hold {len(data)} bytes, the manifest names {offset}")
    return tensors


class Graph:
    def __init__(self, tensors):
        self.tensors = tensors
        self.used = set()
        self.nodes = []
        self.weights = []
        self.counter = 0

    def take(self, name):
        self.used.add(name)
        return self.tensors[name]

    def weight(self, name, array):
        self.weights.append(numpy_helper.from_array(np.ascontiguousarray(array, dtype=np.float32), name))
        return name

    def node(self, op, inputs, **attrs):
        self.counter += 1
        output = f"t{self.counter}"
        self.nodes.append(helper.make_node(op, inputs, [output], name=f"{op}_{self.counter}", **attrs))
        return output

    def conv(self, x, prefix, stride, same, relu):
        """Convolution, bias and scale of one layer, the scale folded in."""
        filters = self.take(f"{prefix}/conv/filters")  # kh, kw, in, out
        bias = self.take(f"{prefix}/conv/bias")
        scale = self.take(f"{prefix}/scale/weights")
        shift = self.take(f"{prefix}/scale/biases")
        kernel = filters.shape[0]
        w = np.transpose(filters, (3, 2, 0, 1)) * scale[:, None, None, None]
        b = bias * scale + shift
        pad = (kernel - 1) // 2 if same else 0
        out = self.node("Conv", [x, self.weight(f"{prefix}/w", w), self.weight(f"{prefix}/b", b)],
                        kernel_shape=[kernel, kernel], strides=[stride, stride], pads=[pad] * 4)
        return self.node("Relu", [out]) if relu else out

    def residual(self, x, prefix):
        out = self.conv(x, f"{prefix}/conv1", 1, True, True)
        out = self.conv(out, f"{prefix}/conv2", 1, True, False)
        return self.node("Relu", [self.node("Add", [out, x])])

    def residual_down(self, x, prefix, channels_in, side_in):
        out = self.conv(x, f"{prefix}/conv1", 2, False, True)
        out = self.conv(out, f"{prefix}/conv2", 1, True, False)
        channels_out = self.tensors[f"{prefix}/conv2/conv/filters"].shape[3]
        pooled = self.node("AveragePool", [x], kernel_shape=[2, 2], strides=[2, 2])
        side_pooled = side_in // 2
        side_out = (side_in - 3) // 2 + 1
        if channels_out != channels_in:
            # The pooled input gets zero channels after its own: a 1 x 1
            # convolution by an identity block, exact in floats.
            widen = np.zeros((channels_out, channels_in, 1, 1), dtype=np.float32)
            widen[np.arange(channels_in), np.arange(channels_in), 0, 0] = 1.0
            pooled = self.node("Conv", [pooled, self.weight(f"{prefix}/widen", widen)], kernel_shape=[1, 1])
        if side_out != side_pooled:
            # The convolution's output gets a zero row and column at its end.
            pads = self.weight_int(f"{prefix}/pads", [0, 0, 0, 0, 0, 0, 1, 1])
            out = self.node("Pad", [out, pads], mode="constant")
            side_out += 1
        if side_out != side_pooled:
            raise ValueError(f"{prefix}: sides {side_out} and {side_pooled} do not meet")
        return self.node("Relu", [self.node("Add", [pooled, out])]), channels_out, side_pooled

    def weight_int(self, name, values):
        self.weights.append(numpy_helper.from_array(np.asarray(values, dtype=np.int64), name))
        return name


def build(tensors):
    g = Graph(tensors)
    mean = np.asarray(MEAN_RGB, dtype=np.float32).reshape(1, 3, 1, 1)
    x = g.node("Sub", ["face", g.weight("mean_rgb", mean)])
    x = g.node("Mul", [x, g.weight("inv_255", np.full((1,), 1.0 / 255.0, dtype=np.float32))])
    x = g.conv(x, "conv32_down", 2, False, True)
    side = (SIDE - 7) // 2 + 1
    x = g.node("MaxPool", [x], kernel_shape=[3, 3], strides=[2, 2])
    side = (side - 3) // 2 + 1
    channels = 32
    for name in ("conv32_1", "conv32_2", "conv32_3"):
        x = g.residual(x, name)
    for down, rest in (("conv64_down", ("conv64_1", "conv64_2", "conv64_3")),
                       ("conv128_down", ("conv128_1", "conv128_2")),
                       ("conv256_down", ("conv256_1", "conv256_2")),
                       ("conv256_down_out", ())):
        x, channels, side = g.residual_down(x, down, channels, side)
        for name in rest:
            x = g.residual(x, name)
    x = g.node("GlobalAveragePool", [x])
    x = g.node("Flatten", [x], axis=1)
    out = g.node("MatMul", [x, g.weight("fc", g.take("fc"))])
    g.nodes.append(helper.make_node("Identity", [out], ["descriptor"], name="descriptor"))
    unused = set(tensors) - g.used
    if unused:
        raise ValueError(f"tensors left unused: {sorted(unused)}")
    graph = helper.make_graph(
        g.nodes, "face_recognition", [helper.make_tensor_value_info("face", TensorProto.FLOAT, [1, 3, SIDE, SIDE])],
        [helper.make_tensor_value_info("descriptor", TensorProto.FLOAT, [1, 128])], initializer=g.weights)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="brolvek-face-descriptor")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    model = build(read_weights(argv[1]))
    tmp = f"{argv[2]}.{os.getpid()}.tmp"  # setups of several checkouts may run at once
    onnx.save(model, tmp)
    os.replace(tmp, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
