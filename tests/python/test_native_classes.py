"""What every extension class shares: no use of an instance whose __init__ never ran."""

import inspect

import pytest

import Morvane.monte_carlo as mc
from Morvane import analytical

NATIVE_CLASSES = [
    mc.PackingDomain,
    mc.ConstantRadiusSampler,
    mc.DiscreteRadiusSampler,
    mc.FixedCountRadiusSampler,
    mc.PackingStatistics,
    mc.Result,
    mc.PackingConfiguration,
    mc.RSAOptions,
    mc.RSASimulator,
    mc.RSASaturation,
    mc.MetropolisOptions,
    mc.MetropolisStatistics,
    mc.MetropolisSimulator,
    mc.CompressionOptions,
    mc.CompressionStatistics,
    mc.MetropolisCompressor,
    mc.EventChainOptions,
    mc.EventChainStatistics,
    mc.EventChainSimulator,
    analytical.PercusYevickDomain,
    analytical.PercusYevickResult,
]
# The solver has methods only; its uses are in the table below.


def uninitialised(cls):
    return cls.__new__(cls)


class TestUseBeforeInitialisation:
    @pytest.mark.parametrize("cls", NATIVE_CLASSES, ids=lambda cls: cls.__name__)
    def test_every_property_refuses(self, cls):
        instance = uninitialised(cls)
        properties = [name for name, value in inspect.getmembers(cls) if isinstance(value, property)]
        assert properties
        for name in properties:
            with pytest.raises(TypeError, match="is not initialised"):
                getattr(instance, name)

    @pytest.mark.parametrize(
        "use",
        [
            lambda ureg: uninitialised(mc.MetropolisSimulator).run(),
            lambda ureg: uninitialised(mc.MetropolisSimulator).run_sweeps(1),
            lambda ureg: uninitialised(mc.MetropolisCompressor).run_sweeps(1),
            lambda ureg: uninitialised(mc.EventChainSimulator).run_sweeps(1),
            lambda ureg: uninitialised(mc.FixedCountRadiusSampler).refill(),
            lambda ureg: uninitialised(mc.RSASimulator).run(),
            lambda ureg: uninitialised(mc.RSASimulator).reset(),
            lambda ureg: uninitialised(analytical.PercusYevickSolver).compute(1.0 / ureg.m),
            lambda ureg: repr(uninitialised(mc.PackingDomain)),
            lambda ureg: repr(uninitialised(mc.Result)),
            lambda ureg: repr(uninitialised(mc.PackingConfiguration)),
            lambda ureg: int(uninitialised(analytical.RoundingMode)),
            lambda ureg: mc.RSASimulator(
                uninitialised(mc.PackingDomain), mc.ConstantRadiusSampler(1.0 * ureg.m), mc.RSAOptions()
            ),
            lambda ureg: mc.RSASimulator(
                mc.PackingDomain(1.0 * ureg.m), uninitialised(mc.DiscreteRadiusSampler), mc.RSAOptions()
            ),
            lambda ureg: uninitialised(mc.PackingConfiguration).compute_structure_factor(
                mc.PackingDomain(1.0 * ureg.m), 5.0 / ureg.m
            ),
            lambda ureg: mc.PackingConfiguration.from_arrays(
                [[0.1, 0.2, 0.3]] * ureg.m, [0.1] * ureg.m, [0]
            ).compute_structure_factor(uninitialised(mc.PackingDomain), 5.0 / ureg.m),
        ],
        ids=[
            "metropolis-run",
            "metropolis-run_sweeps",
            "compressor-run_sweeps",
            "event-chain-run_sweeps",
            "fixed-count-refill",
            "rsa-run",
            "rsa-reset",
            "solver-compute",
            "domain-repr",
            "result-repr",
            "configuration-repr",
            "rounding-mode-int",
            "domain-as-argument",
            "sampler-as-argument",
            "structure-factor-of-uninitialised-configuration",
            "structure-factor-in-uninitialised-domain",
        ],
    )
    def test_methods_and_arguments_refuse(self, ureg, use):
        with pytest.raises(TypeError, match="is not initialised"):
            use(ureg)

    def test_initialising_afterwards_gives_a_working_object(self, ureg):
        domain = uninitialised(mc.PackingDomain)
        with pytest.raises(TypeError):
            _ = domain.volume
        domain.__init__(2.0 * ureg.m)
        assert domain.volume.to("m**3").magnitude == 8.0


def _stub_classes():
    """(module, class name, public names the stub gives it, its own and its stubbed bases')."""
    import ast
    import importlib
    import pathlib

    import Morvane

    root = pathlib.Path(Morvane.__file__).parent
    for stub in sorted(root.rglob("*.pyi")):
        module = importlib.import_module(".".join(("Morvane", *stub.relative_to(root).with_suffix("").parts)))
        names: dict[str, set[str]] = {}
        for node in ast.parse(stub.read_text(encoding="utf-8")).body:
            if not isinstance(node, ast.ClassDef):
                continue
            own = {item.name for item in node.body if isinstance(item, ast.FunctionDef)}
            own |= {item.target.id for item in node.body if isinstance(item, ast.AnnAssign)}
            for base in node.bases:
                own |= names.get(ast.unparse(base), set())
            names[node.name] = own
            yield module, node.name, {name for name in own if not name.startswith("_")}


@pytest.mark.parametrize(
    "module, name, stubbed", list(_stub_classes()), ids=lambda value: value if isinstance(value, str) else ""
)
def test_type_stubs_name_what_the_classes_have(module, name, stubbed):
    # mypy users and the README's typed examples read the stubs, not the module.
    present = {attribute for attribute in dir(getattr(module, name)) if not attribute.startswith("_")}
    assert stubbed == present
