#!/usr/bin/python3
"""Writes the broken detectors the decoder tests run through real sessions: models whose outputs
hold no image, too few values per row, rows that are not numbers or boxes far beyond any frame.
Each reads its input only to keep it in the graph; its outputs are constants.

SCRFD (9 outputs, 640 x 640 input, two anchors): scores, boxes and key points per stride 8, 16,
32, each [1, rows, values]. The face rows sit at stride 8, location (40, 40), centre (320, 320):
  scrfd_empty_batch   every output of shape [0, rows, values]
  scrfd_nan_row       anchor 0: a face (score 0.9, distances 4); anchor 1: score 0.99, box NaN
  scrfd_huge_box      anchor 0: score 0.9, every box distance 1e35
YOLOX (640 x 480 input, 6300 anchors of 9 values):
  yolox_empty_batch   output of shape [0, 6300, 9]
DEIMv2 (640 x 640 input, rows of class, x1, y1, x2, y2, score):
  deimv2_empty_batch  output of shape [0, 300, 6]
  deimv2_short_rows   output of shape [1, 300, 5]
"""
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from onnx_fixture import REPO, finish

SCRFD_SIZE = 640
STRIDES = (8, 16, 32)
ANCHORS = 2
FACE_ROW = (40 * (SCRFD_SIZE // 8) + 40) * ANCHORS  # stride 8, location (40, 40), anchor 0


def _zero_of(input_name: str, nodes: list) -> str:
    """A [1] tensor holding 0 that depends on the input."""
    nodes.append(helper.make_node("ReduceMean", [input_name], ["mean"], axes=[1, 2, 3], keepdims=0))
    nodes.append(helper.make_node("Mul", ["mean", "zero_scale"], ["zero"]))
    return "zero"


def _constant_output(name: str, values: np.ndarray, nodes: list, initializers: list) -> None:
    """`name` = values + 0, the values built from a zero tensor of their shape and the rows set."""
    shape = np.array(values.shape, np.int64)
    initializers.append(numpy_helper.from_array(shape, f"{name}_shape"))
    nodes.append(helper.make_node("ConstantOfShape", [f"{name}_shape"], [f"{name}_zeros"],
                                  value=helper.make_tensor("v", TensorProto.FLOAT, [1], [0.0])))
    set_at = np.argwhere(values != 0)  # NaN too: it differs from 0
    if len(set_at):
        updates = np.array([values[tuple(i)] for i in set_at], np.float32)
        initializers.append(numpy_helper.from_array(set_at.astype(np.int64), f"{name}_at"))
        initializers.append(numpy_helper.from_array(updates, f"{name}_values"))
        nodes.append(helper.make_node("ScatterND", [f"{name}_zeros", f"{name}_at", f"{name}_values"], [f"{name}_set"]))
        source = f"{name}_set"
    else:
        source = f"{name}_zeros"
    nodes.append(helper.make_node("Add", [source, "zero"], [name]))


def _model(name: str, input_shape: list, outputs: dict, symbolic: list) -> onnx.ModelProto:
    nodes, initializers = [], [numpy_helper.from_array(np.array(0.0, np.float32), "zero_scale")]
    image = helper.make_tensor_value_info("input.1", TensorProto.FLOAT, input_shape)
    _zero_of("input.1", nodes)
    declared = []
    for output_name, values in outputs.items():
        _constant_output(output_name, values, nodes, initializers)
        dims = [symbolic[0]] + [f"{output_name}_{d}" for d in range(1, values.ndim)]
        declared.append(helper.make_tensor_value_info(output_name, TensorProto.FLOAT, dims))
    return finish(helper.make_graph(nodes, name, [image], declared, initializer=initializers))


def scrfd(variant: str) -> onnx.ModelProto:
    outputs = {}
    for group, width in (("score", 1), ("bbox", 4), ("kps", 10)):
        for stride in STRIDES:
            rows = (SCRFD_SIZE // stride) ** 2 * ANCHORS
            batch = 0 if variant == "empty_batch" else 1
            values = np.zeros((batch, rows, width), np.float32)
            if stride == 8 and variant == "nan_row":
                if group == "score":
                    values[0, FACE_ROW, 0] = 0.9
                    values[0, FACE_ROW + 1, 0] = 0.99
                elif group == "bbox":
                    values[0, FACE_ROW] = 4.0
                    values[0, FACE_ROW + 1] = np.nan
            if stride == 8 and variant == "huge_box":
                if group == "score":
                    values[0, FACE_ROW, 0] = 0.9
                elif group == "bbox":
                    values[0, FACE_ROW] = 1e35
            outputs[f"{group}_{stride}"] = values
    return _model(f"scrfd_{variant}", [1, 3, SCRFD_SIZE, SCRFD_SIZE], outputs, ["N"])


def yolox_empty_batch() -> onnx.ModelProto:
    return _model("yolox_empty_batch", [1, 3, 480, 640], {"output": np.zeros((0, 6300, 9), np.float32)}, ["N"])


def deimv2(variant: str) -> onnx.ModelProto:
    shape = (0, 300, 6) if variant == "empty_batch" else (1, 300, 5)
    return _model(f"deimv2_{variant}", [1, 3, 640, 640], {"dets": np.zeros(shape, np.float32)}, ["N"])


MODELS = {
    "scrfd_empty_batch.onnx": lambda: scrfd("empty_batch"),
    "scrfd_nan_row.onnx": lambda: scrfd("nan_row"),
    "scrfd_huge_box.onnx": lambda: scrfd("huge_box"),
    "yolox_empty_batch.onnx": yolox_empty_batch,
    "deimv2_empty_batch.onnx": lambda: deimv2("empty_batch"),
    "deimv2_short_rows.onnx": lambda: deimv2("short_rows"),
}

if __name__ == "__main__":
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else REPO / "processor/tests/fixtures/hostile"
    folder.mkdir(parents=True, exist_ok=True)
    for file_name, build in MODELS.items():
        (folder / file_name).write_bytes(build().SerializeToString())
        print(folder / file_name)
