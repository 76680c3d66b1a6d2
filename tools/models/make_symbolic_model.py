#!/usr/bin/env python3
"""Writes the small model the inference-session tests open: a float image batch with symbolic
dimensions ["N", 3, "H", "W"] averaged per channel into "pooled" [N, 3, 1, 1]."""
import onnx
from onnx import TensorProto, helper

from onnx_fixture import finish, write


def build() -> onnx.ModelProto:
    images = helper.make_tensor_value_info("images", TensorProto.FLOAT, ["N", 3, "H", "W"])
    pooled = helper.make_tensor_value_info("pooled", TensorProto.FLOAT, ["N", 3, 1, 1])
    graph = helper.make_graph([helper.make_node("GlobalAveragePool", ["images"], ["pooled"])],
                              "symbolic", [images], [pooled])
    return finish(graph)


if __name__ == "__main__":
    write(build(), "processor/tests/fixtures/symbolic_dims.onnx")
