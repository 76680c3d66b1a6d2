#!/usr/bin/env python3
"""Writes the small model the inference-session tests open: a float image batch with symbolic
dimensions ["N", 3, "H", "W"] averaged per channel into "pooled" [N, 3, 1, 1]."""
import sys
from pathlib import Path

import onnx
from onnx import TensorProto, helper


def build() -> onnx.ModelProto:
    images = helper.make_tensor_value_info("images", TensorProto.FLOAT, ["N", 3, "H", "W"])
    pooled = helper.make_tensor_value_info("pooled", TensorProto.FLOAT, ["N", 3, 1, 1])
    graph = helper.make_graph([helper.make_node("GlobalAveragePool", ["images"], ["pooled"])],
                              "symbolic", [images], [pooled])
    model = helper.make_model(graph, producer_name="vellumo-tools", opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


if __name__ == "__main__":
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2] / "processor/tests/fixtures/symbolic_dims.onnx"
    out.write_bytes(build().SerializeToString())
    print(out)
