"""The README's Python examples (one continuing program) type-check under mypy --strict against the stubs,
and run as written."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import Morvane

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
ENSEMBLE = "run_ensemble"


def python_blocks():
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)
    assert blocks
    return blocks


def run_script(folder, text):
    """Runs ``text`` as a script of its own in ``folder``, against the package under test."""
    script = folder / "example.py"
    script.write_text(text)
    package_root = str(pathlib.Path(Morvane.__file__).resolve().parents[1])
    env = {"PYTHONPATH": package_root, "PATH": "/usr/bin:/bin", "MPLBACKEND": "Agg"}
    # Under the sanitizers the script's interpreter needs the same preloaded runtime.
    env.update({k: v for k, v in os.environ.items() if k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")})
    done = subprocess.run(
        [sys.executable, str(script)],
        cwd=folder,
        env=env,
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


def test_examples_pass_mypy_strict(tmp_path):
    api = pytest.importorskip("mypy.api")
    example = tmp_path / "example.py"
    # Typed through to the native class, not Any.
    example.write_text("".join(python_blocks()) + "reveal_type(fluid.configuration)\n")
    out, err, status = api.run(["--strict", "--cache-dir", str(tmp_path / "cache"), str(example)])
    assert status == 0, out + err
    assert 'Revealed type is "Morvane.monte_carlo.simulator.PackingConfiguration"' in out


def test_examples_run_as_written(tmp_path):
    out = run_script(tmp_path, "".join(b for b in python_blocks() if ENSEMBLE not in b))
    assert "(2, 2, 150) (2, 2, 150)" in out
    assert "True 0.38" in out  # the saturated packing of the saturation example


@pytest.mark.slow
def test_ensemble_example_runs_as_a_script(tmp_path):
    pytest.importorskip("distributed")
    (block,) = [b for b in python_blocks() if ENSEMBLE in b]
    # Worker processes import the main module: the guard keeps them from running it again.
    assert 'if __name__ == "__main__":' in block
    out = run_script(tmp_path, block)
    assert out.count("Estimate(mean=") == 2 and (tmp_path / "ensemble-output" / "ensemble.json").is_file()
