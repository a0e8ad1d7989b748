"""The module namespace, the class Coder, its methods and its constructor."""

import _json
import gzip
import inspect
import io
import json
import textwrap
import types
import typing

import pytest
import tarvo_engine

import coder
import model_coder
from coder import Coder


CLASS_DOC = (
    "Default data coder\n\n    Using display data:\n        * gzip compressed\n"
    "        * record format (list of dictionary)\n    "
)
ENCODE_DOC = (
    "Encode the list of document into bytes\n\n        Args:\n            doc_list: document list\n"
    "            file_obj: file-like object to write with\n\n        Returns:\n"
    "            Encoded data size\n        "
)
APPEND_CONTENT_DOC = (
    "Append document to content\n\n        Returns:\n            Appended data size\n        "
)
IO_TO_UTF8_DOC = (
    "Read block by block until it is possible to be parsed as a valid\n\n        Args:\n"
    "            file_obj: python file-like object\n        "
)
IO_TO_RECORD_DOC = (
    "A very special json parser as each segment is in the form of list of dictionary\n        "
)
PARSE_RANGE_DOC = (
    "Read one part of a stored stream\n\n        Args:\n            file_obj: seekable binary "
    "file-like object holding the stream\n            part: where to read (a part planned by "
    "coder_ranges): part.open_text(file_obj)\n                gives the text from a checkpoint "
    "on, holding the records from part.first on;\n                the documents of records "
    "part.start to part.stop are produced\n        "
)

# A pure-Python class with the same name and signatures: the interpreter's own
# argument binding messages and signatures are the reference.
_TWIN_SOURCE = '''
from typing import List
from tarvo_engine import Document

class Coder:
    def __init__(self, doc_class, data_encode: str = None, data_format: str = None):
        pass

    def encode(self, doc_list: List[Document], file_obj) -> int:
        pass

    def append_content(self, doc: Document, file_obj) -> int:
        pass

    def parse_content(self, file_obj):
        pass

    @classmethod
    def io_to_utf8(cls, file_obj):
        pass

    def io_to_record(self, file_obj):
        pass

    def parse_range(self, file_obj, part):
        pass
'''
_twin_namespace = {"__name__": "twin"}
exec(_TWIN_SOURCE, _twin_namespace)
Twin = _twin_namespace["Coder"]

METHOD_NAMES = [
    "__init__", "encode", "append_content", "parse_content", "io_to_utf8", "io_to_record",
    "parse_range",
]


def function_of(name):
    """The plain function held by the class entry (unwrapping the classmethod)."""
    entry = vars(Coder)[name]
    return entry.__func__ if isinstance(entry, classmethod) else entry


def twin_function_of(name):
    entry = vars(Twin)[name]
    return entry.__func__ if isinstance(entry, classmethod) else entry


# ---------------------------------------------------------------------------
# The module


def test_module_has_no_docstring():
    assert coder.__doc__ is None


@pytest.mark.parametrize(
    "name, expected",
    [
        ("io", io),
        ("gzip", gzip),
        ("json", json),
        ("scanstring", _json.scanstring),
        ("List", typing.List),
        ("Document", tarvo_engine.Document),
    ],
)
def test_module_names_are_bound_to_the_host_objects(name, expected):
    assert getattr(coder, name) is expected


def test_module_namespace_order_in_a_fresh_interpreter(run_python):
    proc = run_python(
        "import coder\n"
        "print([k for k in vars(coder) if not (k.startswith('__') and k.endswith('__'))])\n"
        "print(coder.Coder is vars(coder)['Coder'], coder.__name__)\n"
    )
    assert proc.returncode == 0, proc.stderr
    names, check = proc.stdout.splitlines()
    # (after the names the host's module has, the native gzip reader for the
    # differential tests)
    assert names == str(
        ["io", "gzip", "json", "scanstring", "List", "Document", "Coder", "_gzip_member"]
    )
    assert check == "True coder"


# Each case makes the import fail in a different place of the module body.
# ``expected`` is Python code, run in the same interpreter, that raises the
# exception the import has to fail with (type, message and ``name``).
LOAD_FAILURES = [
    pytest.param(
        "sys.modules['tarvo_engine'] = None",
        "import tarvo_engine",
        id="engine-blocked",
    ),
    pytest.param(
        textwrap.dedent(
            """
            class Uninstalled:
                def find_spec(self, name, path=None, target=None):
                    if name == 'tarvo_engine':
                        raise ModuleNotFoundError("No module named 'tarvo_engine'", name=name)
                    return None
            sys.meta_path.insert(0, Uninstalled())
            sys.modules.pop('tarvo_engine', None)
            """
        ),
        "import tarvo_engine",
        id="engine-not-installed",
    ),
    pytest.param(
        "sys.modules['tarvo_engine'] = types.ModuleType('tarvo_engine')",
        "from tarvo_engine import Document",
        id="engine-without-Document",
    ),
    pytest.param(
        "import tarvo_engine; tarvo_engine.Document = (int, str)",
        "import typing; typing.List[(int, str)]",
        id="List-of-Document-fails",
    ),
    pytest.param(
        textwrap.dedent(
            """
            import json
            def no_decoder(*args, **kwargs):
                raise RuntimeError('no decoder', args, kwargs)
            json.JSONDecoder = no_decoder
            """
        ),
        "json.JSONDecoder()",
        id="decoder-fails",
    ),
    pytest.param(
        "import json; sys.modules['_json'] = None",
        "from _json import scanstring",
        id="accelerator-missing",
    ),
]


@pytest.mark.parametrize("setup, expected", LOAD_FAILURES)
def test_load_failure_propagates_and_unregisters_module(run_python, setup, expected):
    code = textwrap.dedent(
        """
        import sys, types
        {setup}
        def describe(exc):
            return (type(exc).__name__, str(exc), getattr(exc, 'name', None))
        try:
            {expected}
        except BaseException as exc:
            reference = describe(exc)
        else:
            raise SystemExit('reference statement did not fail')
        try:
            import coder
        except BaseException as exc:
            got = describe(exc)
        else:
            raise SystemExit('import coder succeeded')
        print(got == reference, 'coder' in sys.modules)
        print(reference)
        print(got)
        """
    ).format(setup=setup, expected=expected)
    proc = run_python(code)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    verdict, reference, got = proc.stdout.splitlines()
    assert got == reference
    assert verdict == "True False"


def test_import_succeeds_once_the_failure_is_gone(run_python):
    proc = run_python(
        textwrap.dedent(
            """
            import gzip, io, sys
            sys.modules['tarvo_engine'] = None
            try:
                import coder
            except ImportError:
                pass
            del sys.modules['tarvo_engine']
            import coder, tarvo_engine
            assert coder.Document is tarvo_engine.Document
            f = io.BytesIO()
            n = coder.Coder(None).encode([tarvo_engine.Document(a=1)], f)
            print(n, gzip.decompress(f.getvalue()))
            """
        )
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == """10 b'[{"a": 1}]'"""


def test_engine_importing_coder_during_load_sees_partial_module(run_python, tmp_path):
    package = tmp_path / "fake_engine" / "tarvo_engine"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text(
        textwrap.dedent(
            """
            import coder
            seen_names = [k for k in vars(coder) if not k.startswith('__')]
            seen_module = coder

            class Document:
                pass
            """
        )
    )
    proc = run_python(
        textwrap.dedent(
            f"""
            import sys
            sys.path.insert(0, {str(package.parent)!r})
            import coder, tarvo_engine
            assert tarvo_engine.__file__.startswith({str(package)!r}), tarvo_engine.__file__
            print(tarvo_engine.seen_names)
            print(tarvo_engine.seen_module is coder, coder.Document is tarvo_engine.Document)
            print(coder.Coder.encode.__annotations__['doc_list'].__args__[0] is tarvo_engine.Document)
            """
        )
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        str(["io", "gzip", "json", "scanstring", "List"]),
        "True True",
        "True",
    ]


# ---------------------------------------------------------------------------
# The class


def test_class_is_an_ordinary_type():
    assert type(Coder) is type
    assert Coder.__bases__ == (object,)
    assert Coder.__mro__ == (Coder, object)
    assert Coder.__name__ == "Coder"
    assert Coder.__qualname__ == "Coder"
    assert Coder.__module__ == "coder"
    assert Coder.__doc__ == CLASS_DOC
    assert "__slots__" not in vars(Coder)
    instance = Coder(None)
    assert isinstance(instance.__dict__, dict)
    instance.anything = 1
    assert vars(instance)["anything"] == 1

    class Sub(Coder):
        pass

    assert isinstance(Sub(None), Coder)


def test_class_namespace_order():
    # The class is made by calling ``type`` with its namespace; ``type``
    # consumes ``__qualname__`` (it becomes Coder.__qualname__), and appends
    # ``__dict__`` and ``__weakref__``.  Replaying the same call with the same
    # namespace order gives the expected keys.
    namespace_order = [
        "__module__", "__doc__", "__qualname__", "supported_encodes", "supported_formats",
        "default_encode", "default_format", "decoder", "__init__", "encode",
        "append_content", "parse_content", "io_to_utf8", "io_to_record", "parse_range",
        "checkpoint_every",
    ]
    replay = type("Coder", (), {key: Coder.__qualname__ if key == "__qualname__" else None
                                for key in namespace_order})
    assert list(vars(Coder)) == list(vars(replay))
    assert [k for k in namespace_order if k != "__qualname__"] == list(vars(Coder))[:len(namespace_order) - 1]


def test_class_attributes():
    assert vars(Coder)["supported_encodes"] == ["gzip"]
    assert vars(Coder)["supported_formats"] == ["record"]
    assert type(Coder.supported_encodes) is list
    assert type(Coder.supported_formats) is list
    assert vars(Coder)["default_encode"] == "gzip"
    assert vars(Coder)["default_format"] == "record"


def test_lists_and_decoder_are_shared_by_instances_and_subclasses():
    class Sub(Coder):
        pass

    first, second, third = Coder(None), Coder(None), Sub(None)
    for name in ("supported_encodes", "supported_formats", "decoder"):
        shared = vars(Coder)[name]
        assert getattr(first, name) is shared
        assert getattr(second, name) is shared
        assert getattr(third, name) is shared
        assert getattr(Sub, name) is shared
    assert first.error_log is not second.error_log


def test_decoder_has_default_options():
    decoder = Coder.decoder
    reference = json.JSONDecoder()
    assert type(decoder) is json.JSONDecoder
    assert decoder.object_hook is None
    assert decoder.object_pairs_hook is None
    assert decoder.parse_float is float
    assert decoder.parse_int is int
    assert decoder.parse_constant == reference.parse_constant
    assert decoder.strict is True
    assert type(decoder.scan_once) is type(reference.scan_once)
    text = '{"a": [1, 2.5, NaN, "\\u00e9"]} tail'
    assert repr(decoder.raw_decode(text)) == repr(reference.raw_decode(text))


# ---------------------------------------------------------------------------
# The methods


METHOD_TABLE = [
    # name, __doc__, __defaults__, __annotations__, signature text
    ("__init__", None, (None, None),
     {"data_encode": str, "data_format": str},
     "(self, doc_class, data_encode: str = None, data_format: str = None)"),
    ("encode", ENCODE_DOC, None,
     {"doc_list": typing.List[tarvo_engine.Document], "return": int},
     "(self, doc_list: List[tarvo_engine.Document], file_obj) -> int"),
    ("append_content", APPEND_CONTENT_DOC, None,
     {"doc": tarvo_engine.Document, "return": int},
     "(self, doc: tarvo_engine.Document, file_obj) -> int"),
    ("parse_content", None, None, {}, "(self, file_obj)"),
    ("io_to_utf8", IO_TO_UTF8_DOC, None, {}, "(cls, file_obj)"),
    ("io_to_record", IO_TO_RECORD_DOC, None, {}, "(self, file_obj)"),
    ("parse_range", PARSE_RANGE_DOC, None, {}, "(self, file_obj, part)"),
]


@pytest.mark.parametrize("name, doc, defaults, annotations, signature", METHOD_TABLE,
                         ids=[row[0] for row in METHOD_TABLE])
def test_method_metadata(name, doc, defaults, annotations, signature):
    func = function_of(name)
    assert func.__name__ == name
    assert func.__qualname__ == "Coder." + name
    assert func.__module__ == "coder"
    assert func.__doc__ == doc
    assert func.__defaults__ == defaults
    assert func.__kwdefaults__ is None
    assert func.__annotations__ == annotations
    assert str(inspect.signature(func)) == signature
    assert inspect.signature(func) == inspect.signature(twin_function_of(name))
    for parameter in inspect.signature(func).parameters.values():
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


def test_annotations_are_the_real_objects():
    init = function_of("__init__").__annotations__
    assert init["data_encode"] is str and init["data_format"] is str
    encode = function_of("encode").__annotations__
    assert encode["return"] is int
    assert typing.get_origin(encode["doc_list"]) is list
    assert typing.get_args(encode["doc_list"])[0] is tarvo_engine.Document
    assert encode["doc_list"] == typing.List[tarvo_engine.Document]
    assert type(encode["doc_list"]) is type(typing.List[int])
    append = function_of("append_content").__annotations__
    assert append["doc"] is tarvo_engine.Document and append["return"] is int


# __type_params__ (from 3.12 on): what a function written in Python on this host
# has, reads and accepts.
TYPE_PARAMS_STEPS = [
    pytest.param(lambda f: f.__type_params__, id="read"),
    pytest.param(lambda f: setattr(f, "__type_params__", (int,)) or f.__type_params__, id="set-tuple"),
    pytest.param(lambda f: setattr(f, "__type_params__", [int]), id="set-list"),
    pytest.param(lambda f: setattr(f, "__type_params__", None), id="set-none"),
    pytest.param(lambda f: delattr(f, "__type_params__"), id="delete"),
]


def _outcome(call):
    try:
        return ("value", call())
    except Exception as exc:
        return ("raised", type(exc), str(exc))


@pytest.mark.parametrize("step", TYPE_PARAMS_STEPS)
def test_type_params_as_the_host_has_them(step):
    func, twin = function_of("encode"), twin_function_of("encode")
    if not hasattr(twin, "__type_params__"):
        assert not hasattr(func, "__type_params__")
        return
    try:
        assert _outcome(lambda: step(func)) == _outcome(lambda: step(twin))
        assert _outcome(lambda: func.__type_params__) == _outcome(lambda: twin.__type_params__)
    finally:
        for f in (func, twin):
            if hasattr(f, "__type_params__"):
                f.__type_params__ = ()


def test_only_io_to_utf8_is_a_classmethod():
    for name in METHOD_NAMES:
        entry = vars(Coder)[name]
        assert isinstance(entry, classmethod) == (name == "io_to_utf8"), name
        assert not isinstance(entry, staticmethod)


@pytest.mark.parametrize("name", [n for n in METHOD_NAMES if n != "io_to_utf8"])
def test_methods_bind_to_instances(name):
    instance = Coder(None)
    func = vars(Coder)[name]
    assert getattr(Coder, name) is func
    bound = getattr(instance, name)
    assert type(bound) is types.MethodType
    assert bound.__self__ is instance
    assert bound.__func__ is func
    assert bound.__name__ == name
    assert str(inspect.signature(bound)) == str(inspect.signature(getattr(Twin(None), name)))


def test_io_to_utf8_binds_to_the_class():
    class Sub(Coder):
        pass

    func = vars(Coder)["io_to_utf8"].__func__
    for owner, through in [(Coder, Coder), (Coder, Coder(None)), (Sub, Sub), (Sub, Sub(None))]:
        bound = through.io_to_utf8
        assert type(bound) is types.MethodType
        assert bound.__self__ is owner
        assert bound.__func__ is func
    assert str(inspect.signature(Coder.io_to_utf8)) == "(file_obj)"


def test_class_signature():
    assert str(inspect.signature(Coder)) == str(inspect.signature(Twin))


# Defaults can be replaced and removed as on a Python function; the twin's
# functions (and, where the body matters, the model's) are the reference.


class TupleOfDefaults(tuple):
    pass


class DictOfDefaults(dict):
    pass


DELETE = object()


@pytest.fixture
def restored_defaults():
    """Gives every method of Coder, of the twin and of the model its defaults back."""
    funcs = [get(name) for get in (function_of, twin_function_of) for name in METHOD_NAMES]
    funcs.append(model_coder.Coder.__init__)
    saved = [(func, func.__defaults__, func.__kwdefaults__) for func in funcs]
    yield
    for func, defaults, kwdefaults in saved:
        func.__defaults__ = defaults
        func.__kwdefaults__ = kwdefaults


def assigned(func, attribute, value):
    """What the attribute reads after the assignment (or deletion), or its refusal."""
    try:
        if value is DELETE:
            delattr(func, attribute)
        else:
            setattr(func, attribute, value)
    except Exception as exc:
        return type(exc), str(exc)
    result = getattr(func, attribute)
    return result, result is value


@pytest.mark.parametrize("attribute", ["__defaults__", "__kwdefaults__"])
@pytest.mark.parametrize(
    "value",
    [None, (), (1,), TupleOfDefaults((1, 2)), [1], {}, {"a": 1}, DictOfDefaults(a=1), 5, "ab", DELETE],
    ids=["None", "empty-tuple", "tuple", "tuple-subclass", "list", "empty-dict", "dict",
         "dict-subclass", "int", "str", "delete"],
)
def test_defaults_are_assigned_as_on_a_python_function(restored_defaults, attribute, value):
    before = getattr(function_of("encode"), attribute)
    got = assigned(function_of("encode"), attribute, value)
    assert got == assigned(twin_function_of("encode"), attribute, value)
    if isinstance(got[0], type):  # refused: nothing changed
        assert getattr(function_of("encode"), attribute) is before


ASSIGNED_DEFAULTS = [
    None,
    (),
    ("record",),
    ("gzip", "record"),
    ("D", "", ""),
    TupleOfDefaults(("zip",)),
    (0, 1, 2, 3, 4, 5),  # more defaults than parameters
]


@pytest.mark.parametrize("defaults", ASSIGNED_DEFAULTS)
@pytest.mark.parametrize("name", METHOD_NAMES)
def test_assigned_defaults_show_in_the_signature(restored_defaults, name, defaults):
    func, twin = function_of(name), twin_function_of(name)
    inspect.signature(func)  # a signature read before must not stay
    func.__defaults__ = twin.__defaults__ = defaults
    assert str(inspect.signature(func)) == str(inspect.signature(twin))
    assert inspect.signature(func) == inspect.signature(twin)
    assert str(inspect.signature(getattr(Coder, name))) == str(inspect.signature(getattr(Twin, name)))


INIT_CALLS = [(), ("D",), ("D", "zip"), ("D", None, "text"), ("D", "gzip", "record", "extra")]


def construction(cls, args):
    try:
        return vars(cls(*args))
    except Exception as exc:
        return type(exc), str(exc)


@pytest.mark.parametrize("defaults", ASSIGNED_DEFAULTS)
def test_assigned_defaults_are_used_by_the_next_call(restored_defaults, defaults):
    Coder.__init__.__defaults__ = model_coder.Coder.__init__.__defaults__ = defaults
    for args in INIT_CALLS:
        assert construction(Coder, args) == construction(model_coder.Coder, args), args


def test_defaults_removed_during_the_call_that_uses_them(restored_defaults):
    class Removing(Coder):
        @property
        def default_encode(self):
            del Coder.__init__.__defaults__
            return "gzip"

    Coder.__init__.__defaults__ = (["only", "held", "by", "the", "defaults"], None, None)
    instance = Removing()
    assert instance.doc_class == ["only", "held", "by", "the", "defaults"]
    assert Coder.__init__.__defaults__ is None
    with pytest.raises(TypeError, match="missing 3 required positional arguments"):
        Removing()


# Argument binding: the messages have to be the interpreter's own, which the
# twin class shows.
BINDING_CALLS = [
    pytest.param(lambda C, c: C(), id="init-missing-doc_class"),
    pytest.param(lambda C, c: C(data_encode="gzip"), id="init-only-keywords"),
    pytest.param(lambda C, c: C(1, "gzip", "record", 4), id="init-too-many"),
    pytest.param(lambda C, c: C(1, 2, 3, 4, 5), id="init-too-many-2"),
    pytest.param(lambda C, c: C(1, doc_class=2), id="init-duplicate"),
    pytest.param(lambda C, c: C(1, "gzip", data_encode="gzip"), id="init-duplicate-encode"),
    pytest.param(lambda C, c: C(1, data_fromat="record"), id="init-unknown"),
    pytest.param(lambda C, c: C(1, 2, 3, 4, bogus=1), id="init-too-many-and-unknown"),
    pytest.param(lambda C, c: C(1, 2, 3, 4, doc_class=1), id="init-too-many-and-duplicate"),
    pytest.param(lambda C, c: C(1, **{"self": 2}), id="init-self-by-keyword"),
    pytest.param(lambda C, c: C(1, **{1: 2}), id="init-keyword-not-a-string"),
    pytest.param(lambda C, c: C.__init__(), id="init-unbound-nothing"),
    pytest.param(lambda C, c: C.__init__(c), id="init-unbound-self-only"),
    pytest.param(lambda C, c: c.encode(), id="encode-missing-two"),
    pytest.param(lambda C, c: c.encode([]), id="encode-missing-file_obj"),
    pytest.param(lambda C, c: c.encode(file_obj=None), id="encode-missing-doc_list"),
    pytest.param(lambda C, c: c.encode([], None, None), id="encode-too-many"),
    pytest.param(lambda C, c: c.encode([], doc_list=[]), id="encode-duplicate"),
    pytest.param(lambda C, c: c.encode([], None, self=c), id="encode-self-again"),
    pytest.param(lambda C, c: c.encode([], None, slf=c), id="encode-near-self"),
    pytest.param(lambda C, c: c.encode([], File_Obj=None), id="encode-near-file_obj"),
    pytest.param(lambda C, c: c.encode(docs=[], file_obj=None), id="encode-unknown"),
    pytest.param(lambda C, c: C.encode(), id="encode-unbound-nothing"),
    pytest.param(lambda C, c: C.encode(doc_list=[], file_obj=None), id="encode-unbound-no-self"),
    pytest.param(lambda C, c: c.append_content(), id="append-missing-two"),
    pytest.param(lambda C, c: c.append_content(None), id="append-missing-file_obj"),
    pytest.param(lambda C, c: c.append_content(None, None, None), id="append-too-many"),
    pytest.param(lambda C, c: c.append_content(None, doc=None), id="append-duplicate"),
    pytest.param(lambda C, c: c.append_content(None, fileobj=None), id="append-unknown"),
    pytest.param(lambda C, c: C.append_content(c), id="append-unbound-self-only"),
]


@pytest.mark.parametrize("call", BINDING_CALLS)
def test_argument_binding_errors(call):
    with pytest.raises(TypeError) as expected:
        call(Twin, Twin(None))
    instance = Coder(None)
    before = dict(vars(instance))
    with pytest.raises(TypeError) as got:
        call(Coder, instance)
    assert str(got.value) == str(expected.value)
    assert vars(instance) == before


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {"doc_class": "D"}),
        (("D",), {"data_format": "record"}),
        (("D",), {"data_format": "record", "data_encode": "gzip"}),
        ((), {"data_format": None, "doc_class": "D", "data_encode": None}),
        (("D", "gzip", "record"), {}),
    ],
)
def test_arguments_bind_by_keyword_in_any_order(args, kwargs):
    instance = Coder(*args, **kwargs)
    assert (instance.doc_class, instance.data_encode, instance.data_format) == (
        "D", "gzip", "record")


def test_methods_accept_keyword_arguments(Doc, decompressed):
    instance = Coder(Doc)
    f = io.BytesIO()
    assert instance.append_content(file_obj=f, doc=Doc(a=1)) == 9
    assert instance.encode(file_obj=io.BytesIO(), doc_list=[]) == 1
    assert decompressed(f) == b'[{"a": 1}]'
    assert Coder.encode(self=Coder(Doc), doc_list=[], file_obj=None) == 0


# ---------------------------------------------------------------------------
# The constructor


class D:
    pass


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((D,), {}),
        ((D, "", ""), {}),
        ((D, None, None), {}),
        ((D, False, 0), {}),
        ((D, 0.0, b""), {}),
        ((D, [], ()), {}),
        ((D, "gzip", "record"), {}),
        ((D,), {"data_format": "record"}),
        ((D,), {"data_encode": "gzip"}),
        ((D, None), {"data_format": ""}),
    ],
)
def test_constructor_defaults(args, kwargs):
    instance = Coder(*args, **kwargs)
    assert list(vars(instance)) == ["doc_class", "data_encode", "data_format", "write_io",
                                    "error_log"]
    assert instance.doc_class is D
    assert instance.data_encode == "gzip" and type(instance.data_encode) is str
    assert instance.data_format == "record" and type(instance.data_format) is str
    assert instance.write_io is None
    assert instance.error_log == [] and type(instance.error_log) is list


def test_constructor_uses_the_default_objects():
    instance = Coder(D)
    assert instance.data_encode is Coder.default_encode
    assert instance.data_format is Coder.default_format


@pytest.mark.parametrize("doc_class", [None, 0, "text", D, tarvo_engine.Document, object()])
def test_doc_class_is_stored_unchecked(doc_class):
    instance = Coder(doc_class)
    assert instance.doc_class is doc_class


def test_init_returns_none_and_can_run_again():
    instance = Coder(D)
    log = instance.error_log
    assert instance.__init__(None) is None
    assert instance.doc_class is None
    assert instance.error_log == [] and instance.error_log is not log


class FormatsItself:
    def __format__(self, format_spec):
        return "formatted(" + format_spec + ")"

    def __str__(self):
        return "str"


class StrOnly:
    def __str__(self):
        return "plain-str"

    def __repr__(self):
        return "repr"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((D, "zip"), {}, "Encode zip is not supported by Coder"),
        ((D,), {"data_encode": "zip"}, "Encode zip is not supported by Coder"),
        ((D,), {"data_format": "text"}, "Format text is not supported by Coder"),
        ((D, None, "text"), {}, "Format text is not supported by Coder"),
        ((D, "zip", "text"), {}, "Encode zip is not supported by Coder"),
        ((D, 1), {}, "Encode 1 is not supported by Coder"),
        ((D, True), {}, "Encode True is not supported by Coder"),
        ((D, "gzip", 2.5), {}, "Format 2.5 is not supported by Coder"),
        ((D, "GZIP"), {}, "Encode GZIP is not supported by Coder"),
        ((D, " gzip"), {}, "Encode  gzip is not supported by Coder"),
        ((D, ["gzip"]), {}, "Encode ['gzip'] is not supported by Coder"),
        ((D, b"gzip"), {}, "Encode b'gzip' is not supported by Coder"),
        ((D, "gzip", "é{}%s"), {}, "Format é{}%s is not supported by Coder"),
        ((D, FormatsItself()), {}, "Encode formatted() is not supported by Coder"),
        ((D, StrOnly()), {}, "Encode plain-str is not supported by Coder"),
    ],
)
def test_unsupported_choice_message(args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        Coder(*args, **kwargs)
    assert type(excinfo.value) is TypeError
    assert excinfo.value.args == (message,)


class GzipAndZip(Coder):
    supported_encodes = ["gzip", "zip"]


class TupleChoices(Coder):
    supported_encodes = ("gzip", "zip")
    supported_formats = "record text"  # containment is a substring test here


class OwnDefaults(Coder):
    supported_encodes = ["zip"]
    supported_formats = ["text"]
    default_encode = "zip"
    default_format = "text"


class InheritsLists(Coder):
    pass


class BadDefault(Coder):
    default_encode = "zip"


class BadDefaultFormat(Coder):
    default_format = "text"


@pytest.mark.parametrize(
    "cls, args, expected",
    [
        (GzipAndZip, (D, "zip"), ("zip", "record")),
        (GzipAndZip, (D,), ("gzip", "record")),
        (TupleChoices, (D, "zip", "text"), ("zip", "text")),
        (TupleChoices, (D, "zip", "cord"), ("zip", "cord")),
        (OwnDefaults, (D,), ("zip", "text")),
        (OwnDefaults, (D, "", None), ("zip", "text")),
        (BadDefault, (D, "gzip"), ("gzip", "record")),
        (BadDefaultFormat, (D, None, "record"), ("gzip", "record")),
    ],
)
def test_subclass_choices_accepted(cls, args, expected):
    instance = cls(*args)
    assert (instance.data_encode, instance.data_format) == expected


@pytest.mark.parametrize(
    "cls, args, message",
    [
        (InheritsLists, (D, "zip"), "Encode zip is not supported by InheritsLists"),
        (InheritsLists, (D, None, "text"), "Format text is not supported by InheritsLists"),
        (OwnDefaults, (D, "gzip"), "Encode gzip is not supported by OwnDefaults"),
        (OwnDefaults, (D, None, "record"), "Format record is not supported by OwnDefaults"),
        (GzipAndZip, (D, "tar"), "Encode tar is not supported by GzipAndZip"),
        (BadDefault, (D,), "Encode zip is not supported by BadDefault"),
        (BadDefault, (D, None, "text"), "Encode zip is not supported by BadDefault"),
        (BadDefaultFormat, (D,), "Format text is not supported by BadDefaultFormat"),
    ],
)
def test_subclass_choices_rejected(cls, args, message):
    with pytest.raises(TypeError) as excinfo:
        cls(*args)
    assert str(excinfo.value) == message


def test_message_uses_the_class_as_the_instance_reports_it():
    class Other:
        pass

    class Pretender(Coder):
        @property
        def __class__(self):
            return Other

    class Renamed(Coder):
        pass

    Renamed.__name__ = "Shown"

    with pytest.raises(TypeError, match="^Encode zip is not supported by Other$"):
        Pretender(D, "zip")
    with pytest.raises(TypeError, match="^Encode zip is not supported by Shown$"):
        Renamed(D, "zip")


def test_choices_set_on_the_instance_before_the_base_constructor():
    class PerInstance(Coder):
        def __init__(self, doc_class, encodes, formats, **kwargs):
            self.supported_encodes = encodes
            self.supported_formats = formats
            self.default_encode = encodes[0]
            self.default_format = formats[0]
            super().__init__(doc_class, **kwargs)

    instance = PerInstance(D, ["lz4"], ["rows"])
    assert (instance.data_encode, instance.data_format) == ("lz4", "rows")
    instance = PerInstance(D, ["lz4", "zip"], ["rows"], data_encode="zip")
    assert instance.data_encode == "zip"
    with pytest.raises(TypeError, match="^Encode gzip is not supported by PerInstance$"):
        PerInstance(D, ["lz4"], ["rows"], data_encode="gzip")
    # The class itself is untouched.
    assert Coder.supported_encodes == ["gzip"]
    assert Coder(D).data_encode == "gzip"


def test_choice_is_compared_by_equality_and_stored_as_given():
    class LikeGzip:
        def __eq__(self, other):
            return other == "gzip"

        __hash__ = None

    value = LikeGzip()
    instance = Coder(D, value)
    assert instance.data_encode is value


class Boom(Exception):
    pass


def test_lookups_and_tests_happen_in_order():
    events = []

    class Choice:
        def __init__(self, name, truth):
            self.name, self.truth = name, truth

        def __bool__(self):
            events.append(("bool", self.name))
            return self.truth

        def __eq__(self, other):
            events.append(("eq", self.name, other))
            return other == "ok"

        __hash__ = None

    def logged(name, value):
        def get(self):
            events.append(("get", name))
            return value
        return property(get)

    class Logged(Coder):
        default_encode = logged("default_encode", Choice("default-enc", True))
        default_format = logged("default_format", Choice("default-fmt", True))
        supported_encodes = logged("supported_encodes", ["ok"])
        supported_formats = logged("supported_formats", ["ok"])

    Logged(D, Choice("enc", False), Choice("fmt", False))
    assert events == [
        ("bool", "enc"),
        ("get", "default_encode"),
        ("bool", "fmt"),
        ("get", "default_format"),
        ("get", "supported_encodes"),
        ("eq", "default-enc", "ok"),
        ("get", "supported_formats"),
        ("eq", "default-fmt", "ok"),
    ]

    events.clear()
    Logged(D, Choice("enc", True), Choice("fmt", True))
    assert events == [
        ("bool", "enc"),
        ("bool", "fmt"),
        ("get", "supported_encodes"),
        ("eq", "enc", "ok"),
        ("get", "supported_formats"),
        ("eq", "fmt", "ok"),
    ]


def _raising_property(exc):
    def get(self):
        raise exc
    return property(get)


class RaisesOnBool:
    def __init__(self, exc):
        self.exc = exc

    def __bool__(self):
        raise self.exc


class RaisesOnContains:
    def __init__(self, exc):
        self.exc = exc

    def __contains__(self, item):
        raise self.exc


class RaisesOnFormat:
    def __init__(self, exc):
        self.exc = exc

    def __format__(self, format_spec):
        raise self.exc


def _subclass(**attributes):
    return type("Sub", (Coder,), attributes)


# Each case: a class, its arguments and where the exception comes from.  The
# exception object has to come out unchanged in place of any TypeError.
PROPAGATING = [
    pytest.param(lambda e: (Coder, (D, RaisesOnBool(e))), id="encode-truth"),
    pytest.param(lambda e: (Coder, (D, "gzip", RaisesOnBool(e))), id="format-truth"),
    pytest.param(lambda e: (Coder, (D, "zip", RaisesOnBool(e))), id="format-truth-before-test"),
    pytest.param(lambda e: (_subclass(default_encode=_raising_property(e)), (D,)),
                 id="default_encode-lookup"),
    pytest.param(lambda e: (_subclass(default_format=_raising_property(e)), (D, "zip")),
                 id="default_format-lookup-before-test"),
    pytest.param(lambda e: (_subclass(supported_encodes=_raising_property(e)), (D,)),
                 id="supported_encodes-lookup"),
    pytest.param(lambda e: (_subclass(supported_formats=_raising_property(e)), (D,)),
                 id="supported_formats-lookup"),
    pytest.param(lambda e: (_subclass(supported_encodes=RaisesOnContains(e)), (D,)),
                 id="encodes-containment"),
    pytest.param(lambda e: (_subclass(supported_formats=RaisesOnContains(e)), (D,)),
                 id="formats-containment"),
    pytest.param(lambda e: (Coder, (D, RaisesOnFormat(e))), id="message-formatting"),
]


@pytest.mark.parametrize("exc", [Boom("boom"), AttributeError("removed"), TypeError("own")],
                         ids=["Boom", "AttributeError", "TypeError"])
@pytest.mark.parametrize("case", PROPAGATING)
def test_exceptions_propagate_unchanged(case, exc):
    cls, args = case(exc)
    instance = cls.__new__(cls)
    with pytest.raises(type(exc)) as excinfo:
        instance.__init__(*args)
    assert excinfo.value is exc
    assert vars(instance) == {}


def test_given_choice_skips_the_default_lookup():
    cls = _subclass(default_encode=_raising_property(Boom()),
                    default_format=_raising_property(Boom()))
    instance = cls(D, "gzip", "record")
    assert (instance.data_encode, instance.data_format) == ("gzip", "record")


@pytest.mark.parametrize(
    "args",
    [(D, "zip"), (D, None, "text"), (D, "zip", "text")],
)
def test_rejection_sets_nothing_on_the_instance(args):
    assigned = []

    class Watched(Coder):
        def __setattr__(self, name, value):
            assigned.append(name)
            super().__setattr__(name, value)

    instance = Watched.__new__(Watched)
    with pytest.raises(TypeError):
        instance.__init__(*args)
    assert assigned == []
    assert vars(instance) == {}

    instance.__init__(D)
    assert assigned == ["doc_class", "data_encode", "data_format", "write_io", "error_log"]
