#!/usr/bin/python3
"""Writes the small detector the DEIMv2 session tests open: an image batch with symbolic
dimensions ["N", 3, "H", "W"] and a float16 output ["N", 4, 6] of fixed rows
[class, x1, y1, x2, y2, score] (a normalised face, a head in input pixels, a class the detector
drops and a body below the default threshold), all values exact in float16."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from onnx_fixture import finish, write

ROWS = np.array([[16, 0.25, 0.25, 0.5, 0.75, 0.875],
                 [7, 32, 16, 160, 128, 0.5],
                 [3, 0.0, 0.0, 0.5, 0.5, 0.9375],
                 [0, 0.0, 0.0, 1.0, 1.0, 0.25]], np.float32)[None]


def build() -> onnx.ModelProto:
    images = helper.make_tensor_value_info("images", TensorProto.FLOAT, ["N", 3, "H", "W"])
    dets = helper.make_tensor_value_info("dets", TensorProto.FLOAT16, ["N", 4, 6])
    constants = [numpy_helper.from_array(ROWS, "rows"), numpy_helper.from_array(np.array([-1, 1, 1], np.int64), "batch"),
                 numpy_helper.from_array(np.array(0.0, np.float32), "zero")]
    nodes = [
        # The rows repeated per image; the input only sets the batch size.
        helper.make_node("ReduceMean", ["images"], ["mean"], axes=[1, 2, 3], keepdims=1),
        helper.make_node("Reshape", ["mean", "batch"], ["per_image"]),
        helper.make_node("Mul", ["per_image", "zero"], ["nothing"]),
        helper.make_node("Add", ["nothing", "rows"], ["rows_per_image"]),
        helper.make_node("Cast", ["rows_per_image"], ["dets"], to=TensorProto.FLOAT16),
    ]
    graph = helper.make_graph(nodes, "deimv2_float16", [images], [dets], initializer=constants)
    return finish(graph)


if __name__ == "__main__":
    write(build(), "processor/tests/fixtures/deimv2_float16.onnx")
