"""The probe registry: its tables, and identity strings resolved to entries, codes and texts."""
import inspect

import pytest

from zelvokit.instruments import probebook
from zelvokit.instruments.probebook import Probebook

UNKNOWN = "Unknown probe or no connection"

DISPLAY = [
    ("pH", "pH Probe"),
    ("ORP", "ORP Probe"),
    ("DO", "Dissolved-oxygen Probe"),
    ("COND", "Conductivity Probe"),
    ("DCO2", "Dissolved-CO\u2082 Probe"),
    ("TCD", "Total Cell Density Probe"),
    ("VCD", "Viable Cell Density Probe"),
]


def _registry():
    """The catalogue written out independently: pH and DO numbers composed from their digits."""
    out = []
    for g, glass in enumerate(["H", "HB", "HF", "PHI"], start=1):
        for digit, mm in [(1, 120), (2, 225), (3, 325), (5, 425)]:
            out.append((f"242428-{g}3{digit}3", [("sensor", "pH"), ("glass", glass), ("a_length_mm", mm)]))
    for ref, mm in [("243060", 120), ("243061", 225), ("243062", 325), ("243063", 425)]:
        out.append((ref, [("sensor", "ORP"), ("electrode", "Pt"), ("a_length_mm", mm)]))
    for n, mm in zip(range(11, 16), [120, 160, 225, 325, 425]):
        out.append((f"10087810-{n}", [("sensor", "DCO2"), ("a_length_mm", mm)]))
    for digit, mm in zip(range(1, 6), [120, 160, 225, 325, 425]):
        for cap_digit, cap in [(1, "H0"), (2, "H2")]:
            out.append((f"243666-1{digit}{cap_digit}", [("sensor", "DO"), ("cap", cap), ("a_length_mm", mm)]))
    for n, mm in zip(range(11, 15), [120, 225, 325, 425]):
        out.append((f"10064919-{n}", [("sensor", "TCD"), ("a_length_mm", mm)]))
    for n, mm in zip(range(211, 215), [120, 220, 320, 420]):
        out.append((f"243950-0{n}", [("sensor", "VCD"), ("a_length_mm", mm)]))
    for ref, mm in [("1151", 30), ("1161", 60), ("1111", 120), ("1121", 225), ("1131", 325),
                    ("1141", 425), ("1171", 21)]:
        out.append((f"243590-{ref}", [("sensor", "COND"), ("a_length_mm", mm)]))
    return out


REGISTRY = _registry()


def _description(fields):
    parts = [dict(DISPLAY)[fields[0][1]]]
    for key, value in fields[1:-1]:
        parts.append(f"{value} {key}")
    parts.append(f"{fields[-1][1]} mm long")
    return ", ".join(parts)


@pytest.fixture
def book():
    return Probebook()


# ---------------------------------------------------------------------------------------------
# Tables


def test_param_names_in_display_order():
    assert list(probebook.PARAM_NAMES.items()) == DISPLAY
    assert probebook.PARAM_NAMES["DCO2"].encode() == b"Dissolved-CO\xe2\x82\x82 Probe"


def test_registry_holds_every_entry_with_its_keys_in_order():
    got = [(ref, list(entry.items())) for ref, entry in probebook.POLILYTE_ARC.items()]
    assert len(REGISTRY) == 50
    assert got == REGISTRY
    assert all(type(e["a_length_mm"]) is int for e in probebook.POLILYTE_ARC.values())


def test_article_map_lists_each_article_once_in_registry_order():
    assert list(probebook.ARTICLE_TO_SENSOR.items()) == [
        ("242428", "pH"), ("243060", "ORP"), ("243061", "ORP"), ("243062", "ORP"),
        ("243063", "ORP"), ("10087810", "DCO2"), ("243666", "DO"), ("10064919", "TCD"),
        ("243950", "VCD"), ("243590", "COND"),
    ]


@pytest.mark.parametrize("table", ["PARAM_NAMES", "POLILYTE_ARC", "ARTICLE_TO_SENSOR"])
def test_class_tables_are_the_module_objects(table):
    assert getattr(Probebook, table) is getattr(probebook, table)


@pytest.mark.parametrize(
    "registry, expected",
    [
        ({}, []),
        ({"100-1": {"sensor": "pH"}, "200": {"sensor": "ORP"}, "100-2": {"sensor": "pH"}},
         [("100", "pH"), ("200", "ORP")]),
        ({"7-1-2": {"sensor": "DO", "cap": "H0"}, "-9": {"sensor": "TCD"}}, [("7", "DO"), ("", "TCD")]),
    ],
    ids=["empty", "same code again keeps first place", "cut at first dash"],
)
def test_build_article_map(registry, expected):
    out = probebook._build_article_map(registry=registry)
    assert list(out.items()) == expected
    assert out is not probebook.ARTICLE_TO_SENSOR


def test_build_article_map_refuses_an_article_with_two_codes():
    with pytest.raises(ValueError) as info:
        probebook._build_article_map({"100-1": {"sensor": "pH"}, "100-2": {"sensor": "ORP"}})
    assert type(info.value) is ValueError
    assert str(info.value) == "article 100 maps to >1 sensor (pH and ORP)"


def test_build_article_map_needs_a_sensor_key():
    with pytest.raises(KeyError):
        probebook._build_article_map({"100-1": {"glass": "H"}})


def test_build_article_map_of_the_registry_is_the_article_map():
    assert probebook._build_article_map(probebook.POLILYTE_ARC) == probebook.ARTICLE_TO_SENSOR


# ---------------------------------------------------------------------------------------------
# Catalogued probes: the REF# alone, or followed by serial digits, a dash, a blank or a line end.


@pytest.mark.parametrize("suffix", ["", "0042117", "-0042117", " ", "\r\n"], ids=repr)
@pytest.mark.parametrize("ref, fields", REGISTRY, ids=[ref for ref, _ in REGISTRY])
def test_every_catalogued_number_resolves(book, ref, fields, suffix):
    sensor_id = ref + suffix
    result = book.lookup(sensor_id)
    assert list(result.items()) == [("ref", ref)] + fields
    assert book.get_sensor_name(sensor_id) == fields[0][1]
    assert book.describe_probe(sensor_id) == _description(fields)


@pytest.mark.parametrize(
    "sensor_id, result, description",
    [
        ("242428-43131234567", [("ref", "242428-4313"), ("sensor", "pH"), ("glass", "PHI"), ("a_length_mm", 120)],
         "pH Probe, PHI glass, 120 mm long"),
        ("2430621234", [("ref", "243062"), ("sensor", "ORP"), ("electrode", "Pt"), ("a_length_mm", 325)],
         "ORP Probe, Pt electrode, 325 mm long"),
        ("243666-1229", [("ref", "243666-122"), ("sensor", "DO"), ("cap", "H2"), ("a_length_mm", 160)],
         "Dissolved-oxygen Probe, H2 cap, 160 mm long"),
        ("243950-02120001", [("ref", "243950-0212"), ("sensor", "VCD"), ("a_length_mm", 220)],
         "Viable Cell Density Probe, 220 mm long"),
        ("10064919-12-77", [("ref", "10064919-12"), ("sensor", "TCD"), ("a_length_mm", 225)],
         "Total Cell Density Probe, 225 mm long"),
        ("243590-1171 ", [("ref", "243590-1171"), ("sensor", "COND"), ("a_length_mm", 21)],
         "Conductivity Probe, 21 mm long"),
    ],
)
def test_descriptions_character_for_character(book, sensor_id, result, description):
    assert list(book.lookup(sensor_id).items()) == result
    assert book.describe_probe(sensor_id) == description


# ---------------------------------------------------------------------------------------------
# Uncatalogued variants found by article number.


@pytest.mark.parametrize(
    "sensor_id, article, sensor, description",
    [
        ("243590-31110042", "243590", "COND", "Conductivity Probe"),
        ("242428", "242428", "pH", "pH Probe"),
        ("242428-", "242428", "pH", "pH Probe"),
        ("242428-431", "242428", "pH", "pH Probe"),
        ("242428-4393-1", "242428", "pH", "pH Probe"),
        ("10087810-16", "10087810", "DCO2", "Dissolved-CO\u2082 Probe"),
        ("243666-161", "243666", "DO", "Dissolved-oxygen Probe"),
        ("10064919-1", "10064919", "TCD", "Total Cell Density Probe"),
        ("243950-0215", "243950", "VCD", "Viable Cell Density Probe"),
    ],
)
def test_uncatalogued_variants_fall_back_by_article(book, sensor_id, article, sensor, description):
    result = book.lookup(sensor_id)
    assert list(result.items()) == [("ref", article), ("sensor", sensor), ("by_article", True)]
    assert result["by_article"] is True
    assert book.get_sensor_name(sensor_id) == sensor
    assert book.describe_probe(sensor_id) == description


@pytest.mark.parametrize(
    "sensor_id",
    [
        "",
        " 242428-4313",
        "\t243062",
        "24306",
        "243064-1",
        "243069",
        "999999-1",
        "242428 -4313",
        "-242428",
        "242428\u2010" "4313",  # a hyphen that is not the ASCII dash
        "abc",
        "\u00e9\u2082",
        "\ud800",
        "24306\ud800",
        "\x00",
    ],
    ids=repr,
)
def test_unknown_and_malformed_identity_strings(book, sensor_id):
    assert book.lookup(sensor_id) is None
    assert book.get_sensor_name(sensor_id) == "--"
    assert book.describe_probe(sensor_id) == UNKNOWN


def test_lone_surrogate_after_a_catalogued_number_changes_nothing(book):
    assert book.lookup("243590-1171\ud800")["ref"] == "243590-1171"
    assert book.lookup("243590-9\ud800")["ref"] == "243590"


# ---------------------------------------------------------------------------------------------
# Arguments.


class Text(str):
    pass


@pytest.mark.parametrize("op", ["lookup", "get_sensor_name", "describe_probe"])
@pytest.mark.parametrize("bad", [None, b"242428-4313", Text("242428-4313"), 242428, ["242428"]], ids=repr)
def test_sensor_id_must_be_exactly_str(book, op, bad):
    with pytest.raises(TypeError, match="sensor_id"):
        getattr(book, op)(bad)


@pytest.mark.parametrize("op", ["lookup", "get_sensor_name", "describe_probe"])
def test_arguments_by_position_or_keyword_and_no_others(book, op):
    method = getattr(Probebook, op)
    assert method(book, "243062") == method(self=book, sensor_id="243062")
    with pytest.raises(TypeError):
        getattr(book, op)()
    with pytest.raises(TypeError):
        getattr(book, op)("243062", "x")
    with pytest.raises(TypeError):
        getattr(book, op)(sensor="243062")


@pytest.mark.parametrize("op", ["lookup", "get_sensor_name", "describe_probe"])
def test_signatures_show_both_parameters(book, op):
    assert str(inspect.signature(getattr(Probebook, op))) == "(self, sensor_id)"
    assert str(inspect.signature(getattr(book, op))) == "(sensor_id)"


def test_build_article_map_signature():
    assert str(inspect.signature(probebook._build_article_map)) == "(registry)"


def test_probebook_is_a_plain_class_without_a_constructor_of_its_own():
    assert Probebook.__bases__ == (object,)
    assert vars(Probebook()) == {}
    with pytest.raises(TypeError):
        Probebook(probebook.POLILYTE_ARC)

    class Own(Probebook):
        def __init__(self, registry):  # needs no call of the base initialiser
            self.POLILYTE_ARC = registry

    own = Own({"9-1": {"sensor": "TCD", "a_length_mm": 5}})
    assert own.describe_probe("9-12") == "Total Cell Density Probe, 5 mm long"


def test_every_lookup_builds_a_fresh_map(book):
    first = book.lookup("242428-4313")
    second = book.lookup("242428-4313")
    assert first == second and first is not second
    first["glass"] = "HB"
    del first["sensor"]
    assert probebook.POLILYTE_ARC["242428-4313"] == {"sensor": "pH", "glass": "PHI", "a_length_mm": 120}
    assert book.lookup("242428-4313") == second
    assert book.lookup("242428")["by_article"] is True
    assert book.lookup("242428") is not book.lookup("242428")


# ---------------------------------------------------------------------------------------------
# Tables and lookups read through the object.


@pytest.mark.parametrize("order", [["1234", "1234-5"], ["1234-5", "1234"]])
def test_longest_number_wins_in_an_instance_registry(book, order):
    entries = {"1234": {"sensor": "pH", "a_length_mm": 1}, "1234-5": {"sensor": "ORP", "a_length_mm": 2}}
    book.POLILYTE_ARC = {ref: entries[ref] for ref in order}
    assert book.lookup("1234-56") == {"ref": "1234-5", "sensor": "ORP", "a_length_mm": 2}
    assert book.lookup("1234-6") == {"ref": "1234", "sensor": "pH", "a_length_mm": 1}
    assert Probebook().lookup("1234-56") is None  # the class tables are untouched


def test_instance_tables_drive_fallback_and_description(book):
    book.POLILYTE_ARC = {}
    book.ARTICLE_TO_SENSOR = {"77": "XY"}
    book.PARAM_NAMES = {"XY": "Xylophone Probe"}
    assert book.lookup("77-1") == {"ref": "77", "sensor": "XY", "by_article": True}
    assert book.describe_probe("77-1") == "Xylophone Probe"
    assert book.lookup("242428-4313") is None


def test_subclass_lookup_reaches_name_and_description():
    class Fixed(Probebook):
        def lookup(self, sensor_id):
            return {"ref": sensor_id, "sensor": "DO", "tip": 7, "a_length_mm": 12.5, "by_article": False}

    book = Fixed()
    assert book.get_sensor_name("x") == "DO"
    assert book.describe_probe("x") == "Dissolved-oxygen Probe, 7 tip, 12.5 mm long"


@pytest.mark.parametrize("result, name, description", [({}, "--", ""), (None, "--", UNKNOWN)])
def test_empty_or_missing_results(result, name, description):
    class Fixed(Probebook):
        def lookup(self, sensor_id):
            return result

    assert Fixed().get_sensor_name("x") == name
    assert Fixed().describe_probe("x") == description


def test_description_of_a_code_without_display_text_is_a_key_error(book):
    book.ARTICLE_TO_SENSOR = {"77": "XY"}
    assert book.get_sensor_name("77") == "XY"
    with pytest.raises(KeyError):
        book.describe_probe("77")
