"""The README's Python examples (one continuing program) type-check under mypy --strict against the stubs."""

import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_examples_pass_mypy_strict(tmp_path):
    api = pytest.importorskip("mypy.api")
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)
    assert blocks
    example = tmp_path / "example.py"
    # Typed through to the native class, not Any.
    example.write_text("".join(blocks) + "reveal_type(fluid.configuration)\n")
    out, err, status = api.run(["--strict", "--cache-dir", str(tmp_path / "cache"), str(example)])
    assert status == 0, out + err
    assert 'Revealed type is "Morvane.monte_carlo.simulator.PackingConfiguration"' in out
