"""Both halves of the layer rule against small trees made to break them: the include
check (scripts/check-includes) and halvane_area's configure-time check of DEPS; and the
check of the house map's area list against the build's area table (scripts/check-map);
and the check that keeps the inherited names in core/legacy_names.h
(scripts/check-legacy-names).

    layer_checks_test.py <check-includes> <halvane.cmake> <cmake> <check-map> <check-legacy-names>
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECK, HALVANE_CMAKE = (os.path.abspath(p) for p in sys.argv[1:3])
CMAKE = sys.argv[3]
CHECK_MAP = os.path.abspath(sys.argv[4])
CHECK_LEGACY = os.path.abspath(sys.argv[5])

# bottom first: base <- mid <- top, and "side" beside mid; "base/deep" is an area of
# its own inside base's folder.
AREAS = """\
base base
deep base/deep base
mid mid base
side side base
top top mid deep
"""


def write(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


class IncludeCheck(unittest.TestCase):
    def run_check(self, files):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "src")
            write(src, {"base/b.h": "", "base/deep/d.h": "", "mid/m.h": "", "side/s.h": "", "top/t.h": "", **files})
            write(tmp, {"areas.txt": AREAS})
            run = subprocess.run([sys.executable, CHECK, os.path.join(tmp, "areas.txt"), src],
                                 capture_output=True, text=True, cwd=tmp)
            return run.returncode, run.stdout

    def test_includes_of_the_area_and_what_is_below_it_pass(self):
        cases = {
            "own area": ("mid/a.cpp", '#include "mid/m.h"\n'),
            "declared dependency": ("mid/a.cpp", '#include "base/b.h"\n'),
            "dependency of a dependency": ("top/a.cpp", '#include "base/b.h"\n'),
            "nested area, declared": ("top/a.cpp", '#include "base/deep/d.h"\n'),
            "nested area reads its parent": ("base/deep/a.cpp", '#include "base/b.h"\n'),
            "library header": ("base/a.cpp", "#include <mid/not_ours.h>\n#include <vector>\n"),
            "no area folder": ("base/a.cpp", '#include "support/x.h"\n#include "b.h"\n'),
            "indented, spaced": ("top/a.h", '  #  include "mid/m.h"\n'),
        }
        for name, (path, text) in cases.items():
            with self.subTest(name):
                self.assertEqual(self.run_check({path: text}), (0, ""))

    def test_each_upward_include_is_named_with_its_line_and_edge(self):
        cases = {
            "upward": ("base/a.cpp", '\n#include "mid/m.h"\n', "base/a.cpp:2: base -> mid:"),
            "sideways": ("mid/a.h", '#include "side/s.h"\n', "mid/a.h:1: mid -> side:"),
            "into a nested area not declared": ("mid/a.cpp", '#include "base/deep/d.h"\n', "mid/a.cpp:1: mid -> deep:"),
            "parent into its nested area": ("base/a.cpp", '#include "base/deep/d.h"\n', "base/a.cpp:1: base -> deep:"),
            "nested area upward": ("base/deep/a.cpp", '#include "top/t.h"\n', "base/deep/a.cpp:1: deep -> top:"),
            "ours in angle brackets": ("mid/a.cpp", "#include <top/t.h>\n", "mid/a.cpp:1: mid -> top:"),
            "in a sub-folder": ("base/x/y.inc", '#include "top/t.h"\n', "base/x/y.inc:1: base -> top:"),
        }
        for name, (path, text, expected) in cases.items():
            with self.subTest(name):
                code, out = self.run_check({path: text})
                self.assertEqual(code, 1, out)
                self.assertEqual(len(out.splitlines()), 1, out)
                self.assertTrue(out.startswith(os.path.join("src", expected)), out)

    def test_every_offence_is_listed(self):
        code, out = self.run_check({"base/a.cpp": '#include "mid/m.h"\n#include "top/t.h"\n',
                                    "side/a.cpp": '#include "mid/m.h"\n'})
        self.assertEqual(code, 1)
        self.assertEqual([line.split(": ")[1] for line in out.splitlines()],
                         ["base -> mid", "base -> top", "side -> mid"])

    def test_a_table_that_cannot_be_read_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            run = subprocess.run([sys.executable, CHECK, os.path.join(tmp, "missing.txt"), tmp],
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 2, run.stderr)


class ConfigureCheck(unittest.TestCase):
    def configure(self, calls):
        with tempfile.TemporaryDirectory() as tmp:
            write(tmp, {"CMakeLists.txt": textwrap.dedent(f"""\
                cmake_minimum_required(VERSION 3.25)
                project(layers NONE)
                set(HALVANE_AREAS core mid top)
                include({HALVANE_CMAKE})
                {calls}
                """)})
            run = subprocess.run([CMAKE, "-S", tmp, "-B", os.path.join(tmp, "build")],
                                 capture_output=True, text=True)
            return run.returncode, run.stdout + run.stderr

    def test_a_dependency_that_is_not_below_stops_the_configure_naming_both(self):
        cases = {
            "defined later": "halvane_area(core)\nhalvane_area(mid DEPS core top)\nhalvane_area(top DEPS mid)",
            "no area at all": "halvane_area(core)\nhalvane_area(mid DEPS core)\nhalvane_area(top DEPS mid nowhere)",
            "itself": "halvane_area(core)\nhalvane_area(mid DEPS mid)",
        }
        named = {"defined later": ("mid", "top"), "no area at all": ("top", "nowhere"), "itself": ("mid", "mid")}
        for name, calls in cases.items():
            with self.subTest(name):
                code, out = self.configure(calls)
                self.assertNotEqual(code, 0, out)
                area, dep = named[name]
                self.assertIn(f"area '{area}' depends on '{dep}', which is not an area below it", " ".join(out.split()))

    def test_dependencies_below_pass_the_check(self):
        # The fixture has no sources to build, so only the check's verdict is looked at.
        code, out = self.configure("halvane_area(core)\nhalvane_area(mid DEPS core)\nhalvane_area(top DEPS core mid)")
        self.assertNotIn("depends on", out)


class MapCheck(unittest.TestCase):
    DOC = textwrap.dedent("""\
        # Map

        ## Areas, bottom to top

        - `base` — the bottom
        - `deep` — inside base
        {middle}
        - `top` — the top

        ## Test peers

        - `sshd` — not an area
        """)

    def run_check(self, middle):
        with tempfile.TemporaryDirectory() as tmp:
            write(tmp, {"areas.txt": AREAS, "map.md": self.DOC.format(middle=middle)})
            run = subprocess.run([sys.executable, CHECK_MAP, os.path.join(tmp, "areas.txt"),
                                  os.path.join(tmp, "map.md")], capture_output=True, text=True)
            return run.returncode, run.stdout

    def test_the_map_in_the_build_order_passes(self):
        self.assertEqual(self.run_check("- `mid` — middle\n- `side` — beside"), (0, ""))

    def test_a_map_that_differs_from_the_build_fails_naming_the_difference(self):
        cases = {
            "two areas swapped": ("- `side` — beside\n- `mid` — middle", "area 3 is `side` on the map but `mid`"),
            "an area left out": ("- `mid` — middle", "area 4 is `top` on the map but `side`"),
            "an area the build lacks": ("- `mid` — middle\n- `side` — beside\n- `gone` — old",
                                        "area 5 is `gone` on the map but `top`"),
        }
        for name, (middle, expected) in cases.items():
            with self.subTest(name):
                code, out = self.run_check(middle)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_an_area_missing_at_the_end_is_named(self):
        with tempfile.TemporaryDirectory() as tmp:
            write(tmp, {"areas.txt": AREAS + "extra extra top\n", "map.md": self.DOC.format(middle="- `mid` — m\n- `side` — s")})
            run = subprocess.run([sys.executable, CHECK_MAP, os.path.join(tmp, "areas.txt"),
                                  os.path.join(tmp, "map.md")], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1, run.stdout)
            self.assertIn("extra missing from the map", run.stdout)


class LegacyNameCheck(unittest.TestCase):
    def run_check(self, files):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "src")
            write(src, {"core/legacy_names.h": 'inline constexpr char kRootLog[] = "tidewell_lib";\n', **files})
            run = subprocess.run([sys.executable, CHECK_LEGACY, src], capture_output=True, text=True)
            return run.returncode, run.stdout

    def test_the_header_and_comments_may_name_it(self):
        cases = {
            "the constant in use": ("ssh/a.cpp", "constexpr auto& kLog = legacy::kRootLog;\n"),
            "line comment": ("ssh/a.h", '// logged under "tidewell_lib::ssh"\n'),
            "comment after code": ("ssh/a.cpp", 'int x = 1;  // "tidewell_lib"\n'),
            "block comment over lines": ("ssh/a.h", '/* the folder\n   "<profile>/.tidewell" */\nint y;\n'),
            "build file comment": ("ssh/CMakeLists.txt", '# "tidewell.example" was the default\n'),
            "unquoted path in a comment": ("app/a.h", "// <profile>/.tidewell/app.log\n"),
            "other quoted texts": ("ssh/a.cpp", 'auto u = "http://halvane.example/x"; auto t = "tide well";\n'),
        }
        for name, (path, text) in cases.items():
            with self.subTest(name):
                self.assertEqual(self.run_check({path: text}), (0, ""))

    def test_each_quoted_inherited_name_elsewhere_is_listed(self):
        cases = {
            "log target": ("connector/a.cpp", 'constexpr std::string_view kLog = "tidewell_lib::connector";\n',
                           "src/connector/a.cpp:1:"),
            "other letter case": ("diag/a.h", '\nauto n = "TideWell";\n', "src/diag/a.h:2:"),
            "after a url's slashes": ("ai/a.h", 'auto u = "http://x/"; auto h = "llm-proxy.tidewell.internal";\n',
                                      "src/ai/a.h:1:"),
            "after a block comment closes": ("sftp/a.h", '/* note\n */ auto t = "tidewell_lib::sftp";\n',
                                             "src/sftp/a.h:2:"),
            "text continued over lines": ("bridge/a.h", 'auto t =\n    "see the "\n    ".tidewell/bridge-auth";\n',
                                          "src/bridge/a.h:3:"),
            "build file default": ("shell/CMakeLists.txt", 'set(D "tidewell.example" CACHE STRING "d")\n',
                                   "src/shell/CMakeLists.txt:1:"),
            "header of the same name elsewhere": ("ssh/legacy_names.h", 'auto t = "tidewell";\n',
                                                  "src/ssh/legacy_names.h:1:"),
        }
        for name, (path, text, expected) in cases.items():
            with self.subTest(name):
                code, out = self.run_check({path: text})
                self.assertEqual(code, 1, out)
                lines = out.splitlines()
                self.assertEqual(len(lines), 2, out)
                self.assertTrue(lines[0].startswith(expected), out)

    def test_every_offence_is_listed(self):
        code, out = self.run_check({"a/x.cpp": 'auto a = "tidewell_lib::a";\n',
                                    "b/y.h": 'auto b = "com.tidewell.app";\nauto c = ".tidewell";\n'})
        self.assertEqual(code, 1, out)
        self.assertEqual([line.split(": ")[0] for line in out.splitlines()[:-1]],
                         ["src/a/x.cpp:1", "src/b/y.h:1", "src/b/y.h:2"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)
