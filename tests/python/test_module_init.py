"""Importing tovik.tovik_native: the checks of the zarnel packages, the
one-module-per-process rule, the failure path and what the module publishes."""
import inspect
import os
import pydoc
import subprocess
import sys
import tempfile
import textwrap
import unittest

import fake_zarnel

TREE = os.environ["TOVIK_PYTHON_TREE"]


def run_python(code, fake_root=None, flags=()):
    """Runs code in a fresh interpreter; fake packages shadow the stand-in."""
    path = [TREE] if fake_root is None else [fake_root, TREE]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)],
                          env=env, capture_output=True, text=True, timeout=120)


IMPORT_AND_REPORT = """
    import sys, warnings
    strict = bool(sys.warnoptions)  # -W error: leave the filters alone
    if not strict:
        warnings.simplefilter("always")
    try:
        with warnings.catch_warnings(record=not strict) as caught:
            import tovik.tovik_native
    except BaseException as e:
        print("FAIL", type(e).__name__, e)
    else:
        print("OK", [f"{w.category.__name__}: {w.message}" for w in caught or []])
"""


class ZarnelImportChecks(unittest.TestCase):
    # (case, package knobs, python flags, expected first word + exception, message fragments)
    CASES = [
        ("well formed", {}, (), "OK", []),
        ("Vector not a type", {"vector_is_type": False}, (), "FAIL TypeError",
         ["zarnel.vectors.vector.Vector is not a type object"]),
        ("Vector too small", {"vector_slots": 2}, (), "FAIL ValueError",
         ["zarnel.vectors.vector.Vector size changed", "Expected 40", "got 32"]),
        ("Vector of plain object size", {"vector_slots": 0}, (), "FAIL ValueError", ["Expected 40", "got 16"]),
        ("variable size counts at least 8 bytes of items", {"vector_base": "bytes"}, (), "OK", []),
        ("variable size still too small", {"vector_base": "tuple"}, (), "FAIL ValueError",
         ["Expected 40", "got 32"]),
        ("Vector too large warns", {"vector_slots": 4}, (), "OK",
         ["RuntimeWarning: zarnel.vectors.vector.Vector size changed", "Expected 40", "got 48"]),
        ("Vector too large under -W error", {"vector_slots": 4}, ("-W", "error"), "FAIL RuntimeWarning",
         ["Expected 40", "got 48"]),
        ("Vector without a method table", {"vector_vtable": None}, (), "FAIL KeyError", ["__pyx_vtable__"]),
        ("Vector method table not a capsule", {"vector_vtable": "int"}, (), "FAIL", []),
        ("Morsel too small", {"morsel_slots": 7}, (), "FAIL ValueError",
         ["zarnel.morsels.morsel.Morsel size changed", "Expected 80", "got 72"]),
        ("Morsel too large under -W error", {"morsel_slots": 9}, ("-W", "error"), "FAIL RuntimeWarning",
         ["Expected 80", "got 88"]),
        ("Morsel without a method table", {"morsel_vtable": None}, (), "FAIL KeyError", ["__pyx_vtable__"]),
        ("types are tested before the capsules", {"morsel_vtable": None, "capi": {}}, (), "FAIL KeyError", []),
        ("missing morsel_to_cxx", {"capi": {"cxx_to_morsel": fake_zarnel.CXX_TO_MORSEL}}, (),
         "FAIL ImportError", ["zarnel.morsels.morsel does not export expected C function morsel_to_cxx"]),
        ("missing cxx_to_morsel", {"capi": {"morsel_to_cxx": fake_zarnel.MORSEL_TO_CXX}}, (),
         "FAIL ImportError", ["does not export expected C function cxx_to_morsel"]),
        ("morsel_to_cxx tested first",
         {"capi": {"morsel_to_cxx": "wrong", "cxx_to_morsel": "wrong too"}}, (), "FAIL TypeError",
         ["C function zarnel.morsels.morsel.morsel_to_cxx has wrong signature",
          f"expected {fake_zarnel.MORSEL_TO_CXX}, got wrong)"]),
        ("one blank short of the exact name",
         {"capi": {"morsel_to_cxx": fake_zarnel.MORSEL_TO_CXX.replace("  (", " ("),
                   "cxx_to_morsel": fake_zarnel.CXX_TO_MORSEL}}, (), "FAIL TypeError",
         ["got std::shared_ptr<CxxMorsel> (struct"]),
        ("misnamed cxx_to_morsel",
         {"capi": {"morsel_to_cxx": fake_zarnel.MORSEL_TO_CXX, "cxx_to_morsel": "PyObject *(void)"}}, (),
         "FAIL TypeError", [f"expected {fake_zarnel.CXX_TO_MORSEL}, got PyObject *(void))"]),
        ("an entry that is not a capsule",
         {"capi": {"morsel_to_cxx": "not a capsule", "cxx_to_morsel": fake_zarnel.CXX_TO_MORSEL}}, (),
         "FAIL TypeError", ["morsel_to_cxx has wrong signature"]),
    ]

    def test_import_checks(self):
        for name, knobs, flags, outcome, fragments in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                fake_zarnel.write_packages(root, **knobs)
                result = run_python(IMPORT_AND_REPORT, root, flags)
                self.assertEqual(result.returncode, 0, result.stderr)
                out = result.stdout.strip()
                self.assertTrue(out.startswith(outcome), out)
                for fragment in fragments:
                    self.assertIn(fragment, out)
                if outcome == "OK" and not fragments:
                    self.assertEqual(out, "OK []")

    def test_failed_import_runs_everything_again(self):
        with tempfile.TemporaryDirectory() as root:
            fake_zarnel.write_packages(root, with_morsel_module=False)
            code = f"""
                import importlib, sys
                sys.path.insert(0, {root!r})
                sys.path.insert(0, {os.path.dirname(fake_zarnel.__file__)!r})
                import fake_zarnel
                try:
                    import tovik.tovik_native
                except ModuleNotFoundError as e:
                    print("first:", e.name)
                print("after failure:", "tovik.tovik_native" in sys.modules)
                fake_zarnel.write_morsel({root!r})
                importlib.invalidate_caches()
                import tovik.tovik_native as t
                print("second:", sorted(t._CODE_NAMES) == list(range(1, 12)), t.TovikError.__name__)
            """
            result = run_python(code, root)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.splitlines(), [
                "first: zarnel.morsels.morsel",
                "after failure: False",
                "second: True TovikError",
            ])

    def test_failure_adds_an_init_traceback_entry(self):
        with tempfile.TemporaryDirectory() as root:
            fake_zarnel.write_packages(root, vector_slots=2)
            result = run_python("""
                import traceback
                try:
                    import tovik.tovik_native
                except ValueError as e:
                    print([f.name for f in traceback.extract_tb(e.__traceback__)][-3:])
            """, root)
            self.assertIn("'init tovik.tovik_native'", result.stdout, result.stderr)


class OneModulePerProcess(unittest.TestCase):
    def test_second_import_gives_the_same_module_and_runs_nothing(self):
        result = run_python("""
            import importlib, sys
            import tovik.tovik_native as first
            error, names = first.TovikError, first._CODE_NAMES
            first.marker = "kept"
            del sys.modules["tovik.tovik_native"]
            import tovik.tovik_native as second
            print(second is first, second.TovikError is error, second._CODE_NAMES is names, second.marker)
            print(importlib.reload(second) is first, first.TovikError is error)
        """)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), ["True", "True", "True", "kept", "True", "True"])

    def test_another_interpreter_is_refused(self):
        with tempfile.TemporaryDirectory() as root:
            out = os.path.join(root, "out.txt")
            sub = textwrap.dedent(f"""
                try:
                    import tovik.tovik_native
                    message = "imported"
                except ImportError as e:
                    message = str(e)
                with open({out!r}, "w") as f:
                    f.write(message)
            """)
            result = run_python(f"""
                import _testcapi
                import tovik.tovik_native
                print(_testcapi.run_in_subinterp({sub!r}))
            """)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(out) as f:
                self.assertEqual(f.read(), "Interpreter change detected - this module can only be loaded into "
                                           "one interpreter per process.")

    def test_import_starts_no_thread_and_publishes_its_attributes(self):
        result = run_python("""
            import threading, sys
            before = threading.active_count()
            import tovik.tovik_native as t
            print(threading.active_count() == before, t.__name__, t.__package__, t.__spec__.name)
            print(t.__dict__["__builtins__"] is __import__("builtins"))
            print(sys.modules["tovik.tovik_native"] is t)
        """)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(),
                         ["True", "tovik.tovik_native", "tovik", "tovik.tovik_native", "True", "True"])


P = inspect.Parameter


def sig(*params):
    return inspect.Signature([P(name, kind, default=default) for name, kind, default in params])


POS, KW, REQ = P.POSITIONAL_OR_KEYWORD, P.KEYWORD_ONLY, P.empty

# Every callable of the module: (attribute path, qualified name, signature).
CALLABLES = [
    ("TovikError.__init__", "TovikError.__init__", sig(("self", POS, REQ), ("code", POS, REQ),
                                                       ("message", POS, REQ))),
    ("probe_version", "probe_version", sig(("head", POS, REQ))),
    ("footer_extent", "footer_extent", sig(("tail", POS, REQ), ("file_bytes", POS, REQ))),
    ("read_metadata", "read_metadata", sig(("file", POS, REQ))),
    ("read_row_group_metadata", "read_row_group_metadata", sig(("file", POS, REQ), ("row_group", POS, REQ))),
    ("read_morsel", "read_morsel", sig(("file", POS, REQ), ("row_group", POS, REQ), ("columns", POS, None))),
    ("write_morsel", "write_morsel", sig(
        ("morsel", POS, REQ), ("read_acceleration", KW, False), ("codec", KW, "none"), ("zstd_level", KW, 0),
        ("bloom_columns", KW, None), ("bloom_false_positive_rate", KW, 0.05), ("field_ids", KW, None),
        ("created_at_unix_us", KW, 0), ("writer_tag", KW, ""))),
    ("migrate", "migrate", sig(("file", POS, REQ), ("read_acceleration", KW, True), ("codec", KW, "none"),
                               ("zstd_level", KW, 0))),
    ("TovikWriter", "TovikWriter", sig(
        ("read_acceleration", KW, False), ("codec", KW, "none"), ("zstd_level", KW, 0), ("bloom_columns", KW, None),
        ("bloom_false_positive_rate", KW, 0.05), ("field_ids", KW, None), ("created_at_unix_us", KW, 0),
        ("writer_tag", KW, ""), ("block_row_groups", KW, 4), ("path", KW, None), ("scratch_path", KW, None))),
    ("TovikWriter.add_row_group", "TovikWriter.add_row_group", sig(("self", POS, REQ), ("morsel", POS, REQ))),
    ("TovikWriter.finish", "TovikWriter.finish", sig(("self", POS, REQ))),
    ("TovikWriter.write_to", "TovikWriter.write_to", sig(("self", POS, REQ), ("path", POS, REQ))),
]


class PublishedCallables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import tovik.tovik_native
        cls.module = tovik.tovik_native

    def resolve(self, path):
        obj = self.module
        for part in path.split("."):
            obj = getattr(obj, part, None)
            if obj is None:
                return None
        return obj

    def test_names_and_signatures(self):
        for path, qualname, expected in CALLABLES:
            with self.subTest(path):
                fn = self.resolve(path)
                if fn is None:
                    self.skipTest(f"{path} is not part of the module yet")
                self.assertEqual(fn.__name__, path.split(".")[-1])
                self.assertEqual(fn.__qualname__, qualname)
                self.assertEqual(fn.__module__, "tovik.tovik_native")
                if expected is not None:
                    self.assertEqual(inspect.signature(fn), expected)
                    self.assertEqual([(p.name, p.kind, p.default) for p in inspect.signature(fn).parameters.values()],
                                     [(p.name, p.kind, p.default) for p in expected.parameters.values()])

    def test_every_public_callable_has_a_docstring_and_a_signature(self):
        def public(namespace):
            return [(name, value) for name, value in vars(namespace).items()
                    if not name.startswith("_") and callable(value)]

        found = []
        for name, value in public(self.module):
            found.append((name, value))
            if isinstance(value, type):
                found += [(name + "." + member, getattr(value, member)) for member, _ in public(value)]
        self.assertEqual(sorted(name for name, _ in found),
                         ["TovikError", "TovikWriter", "TovikWriter.add_row_group", "TovikWriter.finish",
                          "TovikWriter.write_to", "footer_extent", "migrate", "probe_version", "read_metadata",
                          "read_morsel", "read_row_group_metadata", "write_morsel"])
        for name, value in found:
            with self.subTest(name):
                self.assertTrue(value.__doc__ and value.__doc__.strip())
                self.assertFalse(value.__doc__.startswith(name.split(".")[-1] + "("))  # no signature left in it
                inspect.signature(value)
                self.assertIn(name.split(".")[-1], pydoc.render_doc(value, renderer=pydoc.plaintext))
        self.assertEqual(str(inspect.signature(self.module.TovikError)), "(code, message)")
        for prop in ("row_group_count", "nbytes"):
            self.assertTrue(getattr(self.module.TovikWriter, prop).__doc__)

    def test_the_module_says_what_it_offers(self):
        doc = self.module.__doc__
        self.assertTrue(doc and doc.strip())
        for name in ("probe_version", "footer_extent", "read_metadata", "read_row_group_metadata", "read_morsel",
                     "write_morsel", "TovikWriter", "migrate", "TovikError"):
            self.assertIn(name, doc)

    def test_every_published_function_is_listed(self):
        listed = {path for path, _, _ in CALLABLES}
        for name, value in vars(self.module).items():
            if callable(value) and not isinstance(value, type):
                self.assertIn(name, listed)

    def test_code_names(self):
        names = self.module._CODE_NAMES
        self.assertIs(type(names), dict)
        self.assertEqual(list(names.items()), [
            (1, "NotTovik"), (2, "Truncated"), (3, "UnsupportedVersion"), (4, "WrongEndianness"),
            (5, "UnknownChecksum"), (6, "ChecksumMismatch"), (7, "Malformed"), (8, "UnsupportedSection"),
            (9, "UnsupportedEncoding"), (10, "UnsupportedType"), (11, "OutOfMemory")])
        self.assertIsNone(names.get(0))


if __name__ == "__main__":
    unittest.main()
