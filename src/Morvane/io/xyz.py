"""Extended XYZ: one frame after another, each a count line, a key=value header line and one line per sphere.

Written columns: ``type`` (the class name), ``pos``, ``radius`` and ``class``;
the header states the box (``Lattice``), the periodicity (``pbc``) and the
length unit (``length_unit`` and ``length_scale_m``, the unit in metres).
Class names stay out of the ``species`` column, which readers take for
chemical elements.
"""

from __future__ import annotations

import json
import os
import re
from typing import Any

import numpy as np

from .trajectory import FILE_UNIT, LengthUnit, Trajectory, resolve_length_unit, to_meters

_ESCAPES = {"\\": "\\\\", '"': '\\"', "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def quote(text: str) -> str:
    """``text`` as one extended-XYZ string value: double quotes, backslash escapes, nothing that breaks a line."""
    out = []
    for character in text:
        if character in _ESCAPES:
            out.append(_ESCAPES[character])
        elif not character.isprintable():
            # Control and line-separator characters would end the header
            # line in some readers.
            code = ord(character)
            out.append(f"\\u{code:04x}" if code <= 0xFFFF else f"\\U{code:08x}")
        else:
            out.append(character)
    return '"' + "".join(out) + '"'


def _number(value: float) -> str:
    return repr(float(value))


def format_xyz(trajectory: Trajectory, length_unit: str = "meter") -> str:
    """The whole file as text, every frame in ``length_unit`` (a pint unit or ``"diameter"``)."""
    unit = resolve_length_unit(length_unit, trajectory.radii_m)
    lx, ly, lz = (_number(v / unit.meters) for v in trajectory.box_lengths_m)
    pbc = "T T T" if trajectory.periodic else "F F F"
    metadata = trajectory.metadata
    fields = [
        f'Lattice="{lx} 0.0 0.0 0.0 {ly} 0.0 0.0 0.0 {lz}"',
        "Properties=type:S:1:pos:R:3:radius:R:1:class:I:1",
        f'pbc="{pbc}"',
        f"length_unit={quote(unit.name)}",
        f"length_scale_m={_number(unit.meters)}",
        f"source={quote(str(metadata.get('source', 'file')))}",
    ]
    if metadata.get("stopping_criterion"):
        fields.append(f"stopping_criterion={quote(str(metadata['stopping_criterion']))}")
    if metadata.get("run_metadata"):
        fields.append(f"run_metadata={quote(json.dumps(metadata['run_metadata']))}")
    header = " ".join(fields)
    radii = [_number(r / unit.meters) for r in trajectory.radii_m]
    names = [trajectory.names[label] for label in trajectory.classes_index.tolist()]
    labels = trajectory.classes_index.tolist()
    lines: list[str] = []
    for step, frame in zip(trajectory.steps(), trajectory.frames_m):
        lines.append(str(len(radii)))
        lines.append(f"{header} step={step}")
        for name, (x, y, z), radius, label in zip(names, (frame / unit.meters).tolist(), radii, labels):
            lines.append(f"{name} {_number(x)} {_number(y)} {_number(z)} {radius} {label}")
    return "\n".join(lines) + "\n"


def write_xyz(path: str | os.PathLike[str], trajectory: Trajectory, length_unit: str = "meter") -> None:
    """Write ``trajectory`` as extended XYZ (UTF-8), all frames, lengths in ``length_unit``."""
    # Composed before the file is opened: a value that cannot be written
    # never leaves a truncated file behind.
    text = format_xyz(trajectory, length_unit)
    with open(path, "w", encoding="utf-8", newline="\n") as stream:
        stream.write(text)


# ---------------------------------------------------------------------------
# Reading
# ---------------------------------------------------------------------------

_TOKEN = re.compile(r'\s*([A-Za-z_][A-Za-z0-9_\-]*)\s*(?:=\s*("(?:[^"\\]|\\.)*"|\{[^}]*\}|[^\s"]+))?')
_UNESCAPES = {"n": "\n", "r": "\r", "t": "\t"}


def _unquote(value: str) -> str:
    if not (value.startswith('"') and value.endswith('"')) and not (value.startswith("{") and value.endswith("}")):
        return value
    body = value[1:-1]
    out = []
    i = 0
    while i < len(body):
        character = body[i]
        if character == "\\" and i + 1 < len(body):
            following = body[i + 1]
            width = {"u": 4, "U": 8}.get(following, 0)
            digits = body[i + 2 : i + 2 + width]
            if width and len(digits) == width and re.fullmatch(r"[0-9a-fA-F]+", digits) and int(digits, 16) <= 0x10FFFF:
                out.append(chr(int(digits, 16)))
                i += 2 + width
                continue
            out.append(_UNESCAPES.get(following, following))
            i += 2
            continue
        out.append(character)
        i += 1
    return "".join(out)


def parse_header(line: str) -> dict[str, str]:
    """The key=value pairs of an extended-XYZ comment line (a bare key means ``T``)."""
    pairs: dict[str, str] = {}
    position = 0
    line = line.rstrip("\r\n")
    while position < len(line):
        if line[position:].strip() == "":
            break
        match = _TOKEN.match(line, position)
        if match is None or match.end() == position:
            raise ValueError(f"cannot read the header near {line[position : position + 20]!r}")
        key, value = match.group(1), match.group(2)
        pairs[key] = "T" if value is None else _unquote(value)
        position = match.end()
    return pairs


def _columns(spec: str) -> list[tuple[str, str, int]]:
    parts = spec.split(":")
    if len(parts) % 3:
        raise ValueError(f"Properties {spec!r} is not name:type:count triples")
    columns = []
    for k in range(0, len(parts), 3):
        name, kind, count = parts[k], parts[k + 1].upper(), parts[k + 2]
        if kind not in ("S", "R", "I", "L") or not count.isdigit() or int(count) < 1:
            raise ValueError(f"Properties entry {name}:{kind}:{count} is not understood")
        columns.append((name, kind, int(count)))
    return columns


def _box(header: dict[str, str]) -> np.ndarray:
    if "Lattice" not in header:
        raise ValueError("no Lattice: the box is unknown")
    values = np.array(header["Lattice"].replace(",", " ").split(), dtype=float)
    if values.shape != (9,):
        raise ValueError("Lattice must hold nine numbers")
    cell = values.reshape(3, 3)
    if np.count_nonzero(cell - np.diag(np.diag(cell))):
        raise ValueError("only rectangular boxes (a diagonal Lattice) can be read")
    return np.diag(cell).copy()


def _periodic(header: dict[str, str]) -> bool:
    flags = header.get("pbc", "T T T").split()
    if len(flags) != 3 or len(set(flags)) != 1 or flags[0] not in ("T", "F", "True", "False"):
        raise ValueError("pbc must be periodic along all three axes or along none")
    return flags[0] in ("T", "True")


def _frame_unit(header: dict[str, str], length_unit: str | None, radii: np.ndarray) -> LengthUnit:
    stated = header.get("length_unit")
    if "length_scale_m" in header:
        meters = float(header["length_scale_m"])
        if not (np.isfinite(meters) and meters > 0):
            raise ValueError("length_scale_m must be a finite positive number of metres")
        return LengthUnit(stated or FILE_UNIT, meters)
    if stated is not None and stated != "diameter":
        return resolve_length_unit(stated, radii)
    if length_unit is None:
        raise ValueError("the file states no length unit; give one")
    return resolve_length_unit(length_unit, radii)


def read_xyz(path: str | os.PathLike[str], length_unit: str | None = None) -> Trajectory:
    """All frames of an extended-XYZ file of spheres in a rectangular box.

    Needs ``pos`` and ``radius`` (or ``diameter``) columns; classes come from
    the ``class`` column, else from the names in ``type`` or ``species`` (in
    order of first appearance). Lengths are in the unit the header states
    (``length_scale_m`` or ``length_unit``), else in ``length_unit``.
    Every frame must hold the same spheres in the same box.

    Raises
    ------
    ValueError
        Naming the file and line, for anything that cannot be read.
    """
    with open(path, encoding="utf-8") as stream:
        lines = stream.read().splitlines()
    frames: list[np.ndarray] = []
    steps: list[str | None] = []
    first: dict[str, Any] | None = None
    number = 0
    try:
        while number < len(lines):
            if not lines[number].strip():
                number += 1
                continue
            count_text = lines[number].strip()
            if not count_text.isdigit():
                raise ValueError(f"expected the number of spheres, found {count_text[:40]!r}")
            count = int(count_text)
            if number + 2 + count > len(lines):
                raise ValueError(f"the frame announces {count} spheres but the file ends first")
            header = parse_header(lines[number + 1])
            columns = _columns(header.get("Properties", "species:S:1:pos:R:3"))
            rows = [line.split() for line in lines[number + 2 : number + 2 + count]]
            width = sum(c for _, _, c in columns)
            for offset, row in enumerate(rows):
                if len(row) != width:
                    raise ValueError(f"line {number + 3 + offset}: {len(row)} columns where {width} are declared")
            table: dict[str, list[list[str]]] = {}
            start = 0
            for name, _, columns_count in columns:
                table[name] = [row[start : start + columns_count] for row in rows]
                start += columns_count
            if "pos" not in table:
                raise ValueError("no pos column")
            positions = np.array(table["pos"], dtype=float).reshape(count, 3)
            if "radius" in table:
                radii = np.array(table["radius"], dtype=float).reshape(count)
            elif "diameter" in table:
                radii = 0.5 * np.array(table["diameter"], dtype=float).reshape(count)
            else:
                raise ValueError("no radius or diameter column")
            if "class" in table:
                labels = np.array(table["class"], dtype=np.int64).reshape(count)
                names: tuple[str, ...] = ()
                name_column = table.get("type") or table.get("species")
                if name_column is not None and count:
                    by_label = {int(label): row[0] for label, row in zip(labels, name_column)}
                    if len(by_label) == int(labels.max()) + 1 and all(k in by_label for k in range(len(by_label))):
                        names = tuple(by_label[k] for k in range(len(by_label)))
            else:
                name_column = table.get("type") or table.get("species")
                if name_column is None:
                    labels, names = np.zeros(count, dtype=np.int64), ("A",)
                else:
                    names = tuple(dict.fromkeys(row[0] for row in name_column))
                    labels = np.array([names.index(row[0]) for row in name_column], dtype=np.int64)
            box = _box(header)
            unit = _frame_unit(header, length_unit, radii)
            frame: dict[str, Any] = {
                "box": to_meters(box, unit),
                "periodic": _periodic(header),
                "radii": to_meters(radii, unit),
                "labels": labels,
                "names": names,
            }
            if first is None:
                first = frame
                first["header"] = header
            else:
                for key in ("box", "radii", "labels"):
                    if not np.array_equal(frame[key], first[key]):
                        raise ValueError(f"frame {len(frames)} changes the {key} of the first frame")
            frames.append(to_meters(positions, unit))
            steps.append(header.get("step"))
            number += 2 + count
    except ValueError as error:
        raise ValueError(f"{os.fspath(path)}: {error}.".replace("..", ".")) from None
    if first is None:
        raise ValueError(f"{os.fspath(path)}: holds no frame.")
    header = first["header"]
    metadata: dict[str, Any] = {"source": header.get("source", "file")}
    if all(step is not None and step.lstrip("-").isdigit() for step in steps):
        metadata["steps"] = [int(step) for step in steps if step is not None]
    if "stopping_criterion" in header:
        metadata["stopping_criterion"] = header["stopping_criterion"]
    if "run_metadata" in header:
        try:
            recorded = json.loads(header["run_metadata"])
        except (ValueError, RecursionError):
            recorded = None
        if isinstance(recorded, dict):
            metadata["run_metadata"] = recorded
    try:
        return Trajectory(
            box_lengths_m=first["box"],
            periodic=first["periodic"],
            radii_m=first["radii"],
            classes_index=first["labels"],
            frames_m=np.asarray(frames),
            names=first["names"],
            metadata=metadata,
        )
    except ValueError as error:
        raise ValueError(f"{os.fspath(path)}: {error}") from None
