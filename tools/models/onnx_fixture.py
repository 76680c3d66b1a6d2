"""Shared steps of the fixture-model generators: a checked model with pinned metadata, written
to the path given on the command line or to its default place in the repository."""
import sys
from pathlib import Path

import onnx
from onnx import helper

REPO = Path(__file__).resolve().parents[2]


def finish(graph: onnx.GraphProto, opset: int = 13) -> onnx.ModelProto:
    # Producer, opset and IR version are fixed so the written bytes stay the same.
    model = helper.make_model(graph, producer_name="vellumo-tools", opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def write(model: onnx.ModelProto, default: str) -> None:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else REPO / default
    out.write_bytes(model.SerializeToString())
    print(out)
