#!/usr/bin/env python3
"""Writes the tiny model the ONNX Runtime smoke test loads: y = x * 2 + 1 over a [1, 4] float tensor."""
import onnx
from onnx import TensorProto, helper

from onnx_fixture import finish, write


def build() -> onnx.ModelProto:
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])
    two = helper.make_tensor("two", TensorProto.FLOAT, [1], [2.0])
    one = helper.make_tensor("one", TensorProto.FLOAT, [1], [1.0])
    graph = helper.make_graph(
        [helper.make_node("Mul", ["x", "two"], ["doubled"]), helper.make_node("Add", ["doubled", "one"], ["y"])],
        "smoke", [x], [y], initializer=[two, one])
    return finish(graph)


if __name__ == "__main__":
    write(build(), "processor/tests/fixtures/smoke.onnx")
