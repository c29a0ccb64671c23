#!/usr/bin/python3
"""Writes tiny deterministic ONNX stand-ins for the models the application runs.

Each model has the file name, input and output names, element types and
shapes of the real network it stands in for, with small seeded weights, so
tests and benchmarks can run the real loading and decoding code without the
downloaded models. Beside every model the script writes "<model>.expected.json":
fixed inputs and the outputs computed here in numpy, independently of the
inference layer, so a test can check what the layer returns.

Only operators that OpenCV 4.6's ONNX importer runs correctly are used
(opset 11): no Shape on dynamic dimensions, no LayerNormalization, and
reshapes with constant targets only.

Usage: make_test_models.py OUT_DIR [--only NAME ...] [--no-expected]
"""
import argparse
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 11
IR_VERSION = 6


# ---------------------------------------------------------------- graph helpers


class Graph:
    """Collects nodes and weights; names nodes after their first output."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes = []
        self.weights = []
        self.counter = 0

    def weight(self, name, array):
        self.weights.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def random(self, name, shape, scale):
        return self.weight(name, (self.rng.standard_normal(shape) * scale).astype(np.float32))

    def node(self, op, inputs, output=None, **attrs):
        self.counter += 1
        output = output or f"t{self.counter}"
        self.nodes.append(helper.make_node(op, inputs, [output], name=f"{op}_{self.counter}", **attrs))
        return output

    def model(self, name, inputs, outputs):
        graph = helper.make_graph(self.nodes, name, inputs, outputs, initializer=self.weights)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="brolvek-test-models")
        model.ir_version = IR_VERSION
        onnx.checker.check_model(model)
        return model


def tensor(name, elem, dims):
    return helper.make_tensor_value_info(name, elem, dims)


def weights_of(graph):
    return {w.name: numpy_helper.to_array(w) for w in graph.weights}


# ------------------------------------------------------------ numpy reference


def np_conv2d(x, w, b, stride, pad):
    """Plain NCHW convolution (batch 1 is enough here), float64 accumulation."""
    x = np.pad(x.astype(np.float64), ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    n, c, h, wd = x.shape
    oc, ic, kh, kw = w.shape
    oh = (h - kh) // stride + 1
    ow = (wd - kw) // stride + 1
    out = np.zeros((n, oc, oh, ow))
    for i in range(kh):
        for j in range(kw):
            patch = x[:, :, i:i + stride * oh:stride, j:j + stride * ow:stride]
            out += np.einsum("nchw,oc->nohw", patch, w[:, :, i, j].astype(np.float64))
    return out + b.astype(np.float64)[None, :, None, None]


def relu(x):
    return np.maximum(x, 0.0)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


# ------------------------------------------------------------- face detector

DETECTOR_STRIDES = (8, 16, 32)
DETECTOR_HEADS = (("cls", 1), ("obj", 1), ("bbox", 4), ("kps", 10))


def conv_layer(g, x, name, cin, cout, k, stride, pad, act=True):
    w = g.random(f"{name}.weight", (cout, cin, k, k), 1.0 / np.sqrt(cin * k * k))
    b = g.random(f"{name}.bias", (cout,), 0.1)
    y = g.node("Conv", [x, w, b], kernel_shape=[k, k], strides=[stride, stride],
               pads=[pad, pad, pad, pad])
    return g.node("Relu", [y]) if act else y


def detector_output(g, y, head, stride, width):
    """One head's [1,C,h,w] map as the output "{head}_{stride}" of shape [1,h*w,C]."""
    if head in ("cls", "obj"):
        y = g.node("Sigmoid", [y])
    y = g.node("Transpose", [y], perm=[0, 2, 3, 1])
    shape = g.weight(f"{head}_{stride}.shape", np.array([1, -1, width], np.int64))
    return g.node("Reshape", [y, shape], output=f"{head}_{stride}")


def face_detector():
    """Detector: "input" [1,3,H,W] in, per stride s a cls/obj/bbox/kps output [1,N,k]."""
    g = Graph(seed=8104)
    x = g.node("Mul", ["input", g.weight("pixel_scale", np.array([1.0 / 255.0], np.float32))])
    x = conv_layer(g, x, "stem", 3, 8, 3, 2, 1)
    x = conv_layer(g, x, "stage2", 8, 16, 3, 2, 1)
    features = {}
    x = conv_layer(g, x, "stage8", 16, 16, 3, 2, 1)
    features[8] = x
    x = conv_layer(g, x, "stage16", 16, 16, 3, 2, 1)
    features[16] = x
    x = conv_layer(g, x, "stage32", 16, 16, 3, 2, 1)
    features[32] = x
    outputs = {}
    for head, width in DETECTOR_HEADS:
        for stride in DETECTOR_STRIDES:
            y = conv_layer(g, features[stride], f"{head}_{stride}.conv", 16, width, 1, 1, 0, act=False)
            outputs[f"{head}_{stride}"] = detector_output(g, y, head, stride, width)
    inputs = [tensor("input", TensorProto.FLOAT, [1, 3, "H", "W"])]
    outs = [tensor(name, TensorProto.FLOAT, [1, f"N{name.split('_')[1]}", width])
            for head, width in DETECTOR_HEADS for name in [f"{head}_{s}" for s in DETECTOR_STRIDES]]
    return g, g.model("face_detector", inputs, outs)


def face_detector_reference(w, inputs):
    x = inputs["input"].astype(np.float64) / 255.0

    def conv(x, name, stride, pad, act=True):
        y = np_conv2d(x, w[f"{name}.weight"], w[f"{name}.bias"], stride, pad)
        return relu(y) if act else y

    x = conv(x, "stem", 2, 1)
    x = conv(x, "stage2", 2, 1)
    features = {}
    features[8] = x = conv(x, "stage8", 2, 1)
    features[16] = x = conv(x, "stage16", 2, 1)
    features[32] = x = conv(x, "stage32", 2, 1)
    out = {}
    for head, width in DETECTOR_HEADS:
        for stride in DETECTOR_STRIDES:
            y = conv(features[stride], f"{head}_{stride}.conv", 1, 0, act=False)
            if head in ("cls", "obj"):
                y = sigmoid(y)
            out[f"{head}_{stride}"] = y.transpose(0, 2, 3, 1).reshape(1, -1, width)
    return out


def face_detector_known():
    """Detector whose outputs decode to a known face: every stride pools the
    picture over its cells; a cell is a face (score ~1) only where the pooled
    brightness is near white, and every cell carries the same box and landmark
    offsets. A white 8 x 8 block at rows 16-23, columns 80-87 of a 960 x 960
    frame lights cell 250 of stride 8 only, which decodes to the box left 68,
    top 4, 32 x 32 pixels."""
    g = Graph(seed=81041)
    outputs = {}
    for stride in DETECTOR_STRIDES:
        pooled = g.node("AveragePool", ["input"], kernel_shape=[stride, stride], strides=[stride, stride])
        consts = {
            "cls": (np.full((1, 3, 1, 1), 20.0 / (3 * 255.0)), [-12.0]),
            "obj": (np.zeros((1, 3, 1, 1)), [10.0]),
            "bbox": (np.zeros((4, 3, 1, 1)), [0.5, 0.5, np.log(4.0), np.log(4.0)]),
            "kps": (np.zeros((10, 3, 1, 1)), KNOWN_KPS),
        }
        for head, width in DETECTOR_HEADS:
            w, b = consts[head]
            y = g.node("Conv", [pooled, g.weight(f"{head}_{stride}.w", np.asarray(w, np.float32)),
                                g.weight(f"{head}_{stride}.b", np.asarray(b, np.float32))], kernel_shape=[1, 1])
            outputs[f"{head}_{stride}"] = detector_output(g, y, head, stride, width)
    inputs = [tensor("input", TensorProto.FLOAT, [1, 3, "H", "W"])]
    outs = [tensor(f"{head}_{s}", TensorProto.FLOAT, [1, f"N{s}", width])
            for head, width in DETECTOR_HEADS for s in DETECTOR_STRIDES]
    return g, g.model("face_detector_known", inputs, outs)


# Landmark offsets in cells: eyes at (-0.5, -0.25) and (1.5, -0.25), nose at
# (0.5, 0.5), mouth corners at (-0.25, 1.5) and (1.25, 1.5).
KNOWN_KPS = [-0.5, -0.25, 1.5, -0.25, 0.5, 0.5, -0.25, 1.5, 1.25, 1.5]


def face_detector_known_reference(w, inputs):
    x = inputs["input"].astype(np.float64)
    out = {}
    for stride in DETECTOR_STRIDES:
        n, c, h, wd = x.shape
        pooled = x.reshape(n, c, h // stride, stride, wd // stride, stride).mean(axis=(3, 5))
        for head, width in DETECTOR_HEADS:
            y = np.einsum("oc,nchw->nohw", w[f"{head}_{stride}.w"][:, :, 0, 0].astype(np.float64), pooled)
            y = y + w[f"{head}_{stride}.b"].reshape(1, -1, 1, 1)
            if head in ("cls", "obj"):
                y = sigmoid(y)
            out[f"{head}_{stride}"] = y.transpose(0, 2, 3, 1).reshape(1, -1, width)
    return out


# -------------------------------------------------------------- face embedder

EMBEDDING_SIZE = 512


def face_embedder():
    """Embedder: "input.1" [None,3,112,112] in, "embedding" [None,512] out."""
    g = Graph(seed=8105)
    x = conv_layer(g, "input.1", "conv1", 3, 16, 3, 2, 1)
    x = conv_layer(g, x, "conv2", 16, 32, 3, 2, 1)
    x = conv_layer(g, x, "conv3", 32, 32, 3, 2, 1)
    x = conv_layer(g, x, "conv4", 32, 64, 3, 2, 1)
    x = g.node("GlobalAveragePool", [x])
    x = g.node("Flatten", [x], axis=1)
    fc = g.random("fc.weight", (EMBEDDING_SIZE, 64), 0.2)
    bias = g.random("fc.bias", (EMBEDDING_SIZE,), 0.05)
    g.node("Gemm", [x, fc, bias], output="embedding", transB=1)
    inputs = [tensor("input.1", TensorProto.FLOAT, ["None", 3, 112, 112])]
    outputs = [tensor("embedding", TensorProto.FLOAT, ["None", EMBEDDING_SIZE])]
    return g, g.model("face_embedder", inputs, outputs)


def face_embedder_reference(w, inputs):
    x = inputs["input.1"]
    for name in ("conv1", "conv2", "conv3", "conv4"):
        x = relu(np_conv2d(x, w[f"{name}.weight"], w[f"{name}.bias"], 2, 1))
    pooled = x.mean(axis=(2, 3))
    return {"embedding": pooled @ w["fc.weight"].T.astype(np.float64) + w["fc.bias"]}


# --------------------------------------------------------- speaker embedding

FBANK_BINS = 80
SPEAKER_EMBEDDING_SIZE = 192


def speaker_embedder():
    """Speaker embedder: "feats" [1,T,80] in, "embs" [1,192] out (mean over frames)."""
    g = Graph(seed=9105)
    proj = g.random("proj.weight", (FBANK_BINS, 64), 0.1)
    x = g.node("MatMul", ["feats", proj])
    x = g.node("Relu", [x])
    # [1,T,64] -> [1,64,T,1]: average over frames with a global pool.
    x = g.node("Transpose", [x], perm=[0, 2, 1])
    x = g.node("Unsqueeze", [x], axes=[3])
    x = g.node("GlobalAveragePool", [x])
    x = g.node("Flatten", [x], axis=1)
    out = g.random("out.weight", (64, SPEAKER_EMBEDDING_SIZE), 0.3)
    g.node("MatMul", [x, out], output="embs")
    inputs = [tensor("feats", TensorProto.FLOAT, [1, "T", FBANK_BINS])]
    outputs = [tensor("embs", TensorProto.FLOAT, [1, SPEAKER_EMBEDDING_SIZE])]
    return g, g.model("speaker_embedder", inputs, outputs)


def speaker_embedder_reference(w, inputs):
    x = relu(inputs["feats"].astype(np.float64) @ w["proj.weight"])
    return {"embs": x.mean(axis=1) @ w["out.weight"]}


# --------------------------------------------------------------- voice gender


def voice_gender():
    """Gender classifier: "signal" [1,N] raw samples in, "logits" [1,2] out."""
    g = Graph(seed=9106)
    shape = g.weight("as_image", np.array([1, 1, 1, -1], np.int64))
    x = g.node("Reshape", ["signal", shape])
    kernel = g.random("frontend.weight", (8, 1, 1, 64), 0.2)
    bias = g.random("frontend.bias", (8,), 0.1)
    x = g.node("Conv", [x, kernel, bias], kernel_shape=[1, 64], strides=[1, 32])
    x = g.node("Relu", [x])
    x = g.node("GlobalAveragePool", [x])
    x = g.node("Flatten", [x], axis=1)
    fc = g.random("fc.weight", (2, 8), 1.0)
    fc_bias = g.weight("fc.bias", np.array([0.1, -0.1], np.float32))
    g.node("Gemm", [x, fc, fc_bias], output="logits", transB=1)
    inputs = [tensor("signal", TensorProto.FLOAT, [1, "N"])]
    outputs = [tensor("logits", TensorProto.FLOAT, [1, 2])]
    return g, g.model("voice_gender", inputs, outputs)


def voice_gender_reference(w, inputs):
    x = inputs["signal"].astype(np.float64).reshape(1, 1, 1, -1)
    x = relu(np_conv2d(x, w["frontend.weight"], w["frontend.bias"], 32, 0))
    return {"logits": x.mean(axis=(2, 3)) @ w["fc.weight"].T + w["fc.bias"]}


# ------------------------------------------------------------ active speaker

MFCC = 13
CROP = 112


def active_speaker(nan_scores=False):
    """Active speaker: "audioFeature" [1,4T,13] and "videoFeature" [1,T,112,112] in,
    "speaking_score" [1,T] out, one score per video frame. With `nan_scores`
    the closing sigmoid becomes a product with not-a-number."""
    g = Graph(seed=9110)
    rows = g.weight("audio.rows", np.array([1, -1, 4 * MFCC], np.int64))
    a = g.node("Reshape", ["audioFeature", rows])
    a = g.node("MatMul", [a, g.random("audio.weight", (4 * MFCC, 1), 0.2)])
    flat = g.weight("flat", np.array([1, -1], np.int64))
    a = g.node("Reshape", [a, flat])
    v = g.node("GlobalAveragePool", ["videoFeature"])
    v = g.node("Reshape", [v, flat])
    v = g.node("Mul", [v, g.weight("video.scale", np.array([1.0 / 64.0], np.float32))])
    z = g.node("Add", [a, v])
    z = g.node("Add", [z, g.weight("bias", np.array([-2.0], np.float32))])
    if nan_scores:
        g.node("Mul", [z, g.weight("nan", np.array([np.nan], np.float32))], output="speaking_score")
    else:
        g.node("Sigmoid", [z], output="speaking_score")
    inputs = [tensor("audioFeature", TensorProto.FLOAT, [1, "A", MFCC]),
              tensor("videoFeature", TensorProto.FLOAT, [1, "T", CROP, CROP])]
    outputs = [tensor("speaking_score", TensorProto.FLOAT, [1, "T"])]
    return g, g.model("active_speaker", inputs, outputs)


def active_speaker_nan():
    """The active-speaker model answering not-a-number for every frame."""
    g, model = active_speaker(nan_scores=True)
    model.graph.name = "active_speaker_nan"
    return g, model


def active_speaker_reference(w, inputs):
    frames = inputs["videoFeature"].shape[1]
    a = inputs["audioFeature"].astype(np.float64).reshape(1, frames, 4 * MFCC) @ w["audio.weight"]
    v = inputs["videoFeature"].astype(np.float64).mean(axis=(2, 3)) / 64.0
    return {"speaking_score": sigmoid(a.reshape(1, frames) + v - 2.0)}


# ------------------------------------------------------------- byte input


def byte_input():
    """A model whose input is bytes: "pixels" uint8 [1,4] in, "scaled" [1,4] float out."""
    g = Graph(seed=1)
    x = g.node("Cast", ["pixels"], to=TensorProto.FLOAT)
    g.node("Mul", [x, g.weight("scale", np.array([0.5], np.float32))], output="scaled")
    inputs = [tensor("pixels", TensorProto.UINT8, [1, 4])]
    outputs = [tensor("scaled", TensorProto.FLOAT, [1, 4])]
    return g, g.model("byte_input", inputs, outputs)


def byte_input_reference(w, inputs):
    return {"scaled": inputs["pixels"].astype(np.float64) * 0.5}


# ------------------------------------------------------------------ catalogue


def fixed_inputs(seed, input_shapes):
    rng = np.random.default_rng(seed)
    out = {}
    for name, (shape, kind) in input_shapes.items():
        if kind == "pixels":
            out[name] = rng.integers(0, 256, size=shape).astype(np.float32)
        elif kind == "bytes":
            out[name] = rng.integers(0, 256, size=shape).astype(np.uint8)
        else:
            out[name] = rng.uniform(-1.0, 1.0, size=shape).astype(np.float32)
    return out


# name -> (file, builder, reference, fixed inputs, free-dimension overrides used with them)
MODELS = {
    "face_detector": ("face_detection_yunet_2023mar_dynamic.onnx", face_detector, face_detector_reference,
                      {"input": ((1, 3, 64, 64), "pixels")}, {"H": 64, "W": 64}),
    "face_detector_known": ("face_detector_known.onnx", face_detector_known, face_detector_known_reference,
                            {"input": ((1, 3, 64, 64), "pixels")}, {"H": 64, "W": 64}),
    "face_embedder": ("w600k_mbf.onnx", face_embedder, face_embedder_reference,
                      {"input.1": ((1, 3, 112, 112), "unit")}, {"None": 1}),
    "speaker_embedder": ("campplus_sv_zh_en_16k.onnx", speaker_embedder, speaker_embedder_reference,
                         {"feats": ((1, 7, FBANK_BINS), "unit")}, {}),
    "voice_gender": ("voice_gender_ecapa_16k.onnx", voice_gender, voice_gender_reference,
                     {"signal": ((1, 1000), "unit")}, {}),
    "active_speaker": ("lr_asd.onnx", active_speaker, active_speaker_reference,
                       {"audioFeature": ((1, 12, MFCC), "unit"),
                        "videoFeature": ((1, 3, CROP, CROP), "pixels")}, {}),
    "active_speaker_nan": ("lr_asd_nan.onnx", active_speaker_nan, None, {}, {}),
    "byte_input": ("byte_input.onnx", byte_input, byte_input_reference,
                   {"pixels": ((1, 4), "bytes")}, {}),
}


def tensor_json(array, elem):
    return {"type": elem, "shape": list(array.shape), "data": array.reshape(-1).tolist()}


def write_model(out_dir, name, with_expected):
    file_name, build, reference, input_shapes, overrides = MODELS[name]
    graph, model = build()
    path = os.path.join(out_dir, file_name)
    onnx.save(model, path)
    if not with_expected or reference is None:
        return path
    inputs = fixed_inputs(len(name), input_shapes)
    outputs = reference(weights_of(graph), inputs)
    expected = {
        "model": file_name,
        "overrides": overrides,
        "inputs": {k: tensor_json(v, "uint8" if v.dtype == np.uint8 else "float32") for k, v in inputs.items()},
        "outputs": {k: tensor_json(v.astype(np.float32), "float32") for k, v in outputs.items()},
    }
    with open(path + ".expected.json", "w", encoding="utf-8") as f:
        json.dump(expected, f)
    return path


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("--only", nargs="*", choices=sorted(MODELS), help="write only these models")
    parser.add_argument("--no-expected", action="store_true", help="skip the expected-output files")
    args = parser.parse_args(argv)
    os.makedirs(args.out_dir, exist_ok=True)
    for name in args.only or MODELS:
        print(write_model(args.out_dir, name, not args.no_expected))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
