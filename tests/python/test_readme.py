"""The README's Python examples type-check under mypy --strict against the package's stubs."""

import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_examples_pass_mypy_strict(tmp_path):
    api = pytest.importorskip("mypy.api")
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)
    assert blocks
    for number, block in enumerate(blocks):
        example = tmp_path / f"example_{number}.py"
        example.write_text(block + "reveal_type(fluid.configuration)\n" if "fluid = " in block else block)
        out, err, status = api.run(["--strict", "--cache-dir", str(tmp_path / "cache"), str(example)])
        assert status == 0, out + err
        if "fluid = " in block:
            # Typed through to the native class, not Any.
            assert 'Revealed type is "Morvane.monte_carlo.simulator.PackingConfiguration"' in out
