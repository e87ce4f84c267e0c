"""Reading Morvane's ``.npz`` records without trusting them.

A record is a NumPy ``.npz`` archive of named fields. Before any array is
allocated, every member's declared size is checked against its compressed
size and its ``.npy`` header against the member's size, so a damaged or
crafted file costs at most a bounded multiple of its own size; every problem
becomes a ``ValueError`` that names the file and the field.
"""

from __future__ import annotations

import os
import pathlib
import zipfile
import numpy as np

# A record written by Morvane is stored uncompressed; a user's
# ``savez_compressed`` copy is accepted up to this expansion of the archive.
MAXIMUM_EXPANSION = 100
# Below this many bytes, any expansion is accepted.
SMALL_RECORD_BYTES = 64 << 20


class RecordError(ValueError):
    """A record file that cannot be read; the message names the file and the field."""


def record_path(path: str | os.PathLike[str]) -> pathlib.Path:
    """``path`` itself, or ``path.npz`` when only that exists (``np.savez`` appends the suffix)."""
    given = pathlib.Path(path)
    if not given.exists() and given.suffix != ".npz" and given.with_name(given.name + ".npz").exists():
        return given.with_name(given.name + ".npz")
    return given


def _declared_array(archive: zipfile.ZipFile, info: zipfile.ZipInfo, where: str) -> None:
    """Check a member's ``.npy`` header against its size without reading the data."""
    with archive.open(info) as stream:
        try:
            version = np.lib.format.read_magic(stream)
            if version == (1, 0):
                shape, _, dtype = np.lib.format.read_array_header_1_0(stream)
            elif version in ((2, 0), (3, 0)):
                shape, _, dtype = np.lib.format.read_array_header_2_0(stream)
            else:
                raise ValueError(f"unsupported .npy version {version}")
            header_length = stream.tell()
        except (ValueError, SyntaxError, EOFError, RecursionError, MemoryError, TypeError) as error:
            raise RecordError(f"{where}: not a NumPy array ({error}).") from None
    if dtype.hasobject:
        raise RecordError(f"{where}: holds Python objects, which a record never does.")
    count = 1
    for extent in shape:
        count *= int(extent)
    if count * dtype.itemsize != info.file_size - header_length:
        raise RecordError(f"{where}: the array header does not match the stored data (damaged file).")


def read_record(path: str | os.PathLike[str], what: str) -> tuple[pathlib.Path, dict[str, np.ndarray]]:
    """All fields of an ``.npz`` record, checked for size before they are read.

    ``what`` names the kind of record in messages ("saved Morvane packing run").
    """
    file = record_path(path)
    size = file.stat().st_size
    try:
        archive = zipfile.ZipFile(file)
    except (zipfile.BadZipFile, EOFError, ValueError) as error:
        raise RecordError(f"{file} is not a {what} (not an .npz archive: {error}).") from None
    with archive:
        members = archive.infolist()
        declared = sum(info.file_size for info in members)
        if declared > max(SMALL_RECORD_BYTES, MAXIMUM_EXPANSION * size):
            raise RecordError(
                f"{file} is not a {what}: it declares {declared} bytes of data in {size} bytes "
                f"(more than {MAXIMUM_EXPANSION} times its size)."
            )
        fields: dict[str, np.ndarray] = {}
        for info in members:
            if not info.filename.endswith(".npy"):
                raise RecordError(f"{file} is not a {what}: member {info.filename!r} is not an array.")
            name = info.filename[: -len(".npy")]
            where = f"{file}: field {name!r}"
            _declared_array(archive, info, where)
            try:
                with archive.open(info) as stream:
                    fields[name] = np.lib.format.read_array(stream, allow_pickle=False)
            except (ValueError, EOFError, OSError, zipfile.BadZipFile, MemoryError) as error:
                raise RecordError(f"{where}: cannot be read ({error}).") from None
    return file, fields


class Fields:
    """Typed access to the fields of one record, each failure naming file and field."""

    def __init__(self, file: pathlib.Path, fields: dict[str, np.ndarray]) -> None:
        self.file = file
        self.fields = fields

    def error(self, name: str, problem: str) -> RecordError:
        return RecordError(f"{self.file}: field {name!r} {problem}.")

    def has(self, name: str) -> bool:
        return name in self.fields

    def array(self, name: str, kind: str, shape: tuple[int | None, ...]) -> np.ndarray:
        """The field as an array of ``kind`` ('f' float, 'i' integer, 'b' boolean, 'U' text) and shape (None: any)."""
        if name not in self.fields:
            raise self.error(name, "is missing")
        value = self.fields[name]
        kinds = {"f": "f", "i": "iu", "b": "b", "U": "U"}[kind]
        if kind == "f" and value.dtype.kind in "iu":
            value = value.astype(np.float64)
        if value.dtype.kind not in kinds:
            raise self.error(name, f"has type {value.dtype}, not {_KIND_NAMES[kind]}")
        if len(value.shape) != len(shape) or any(w is not None and w != s for w, s in zip(shape, value.shape)):
            wanted = (
                "(" + ", ".join("N" if w is None else str(w) for w in shape) + ("," if len(shape) == 1 else "") + ")"
            )
            raise self.error(name, f"has shape {value.shape}, not {wanted}")
        if kind == "f" and not np.all(np.isfinite(value)):
            raise self.error(name, "holds a value that is not finite")
        return value

    def scalar_int(self, name: str, low: int = 0, high: int | None = None) -> int:
        value = int(self.array(name, "i", ()))
        if value < low or (high is not None and value > high):
            raise self.error(name, f"is {value}, outside [{low}, {high if high is not None else 'inf'}]")
        return value

    def text(self, name: str) -> str:
        return str(self.array(name, "U", ()))


_KIND_NAMES = {"f": "floating point", "i": "integer", "b": "boolean", "U": "text"}
