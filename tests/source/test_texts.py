"""tests/e2e/texts.py against src/console/texts.hpp: the black-box tests take every console
text from the former, the service from the latter, so a text changed in one and not in the
other would let the tests pass against words the service no longer prints."""
import ast
import os
import re
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = os.path.join(HERE, "..", "..", "src", "console", "texts.hpp")
E2E = os.path.join(HERE, "..", "e2e")

# (A long text may stand on the line after its name.)
CONSTANT = re.compile(r'^inline constexpr std::string_view (\w+) =\s*("(?:[^"\\]|\\.)*");', re.M)
# Texts of the tests' own making, from the service's ones.
TESTS_OWN = {"BANNER_PREFIX"}


def python_name(name):
    """noSettingsFile -> NO_SETTINGS_FILE"""
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", name).upper()


def header_texts():
    with open(HEADER, encoding="utf-8") as f:
        source = f.read()
    return {python_name(name): ast.literal_eval(literal) for name, literal in CONSTANT.findall(source)}


def test_texts():
    namespace = {}
    with open(os.path.join(E2E, "texts.py"), encoding="utf-8") as f:
        exec(compile(f.read(), "texts.py", "exec"), namespace)
    return {k: v for k, v in namespace.items() if k.isupper() and isinstance(v, str)}


class TextsMatch(unittest.TestCase):
    def test_every_text_of_the_service_is_in_the_tests_word_for_word(self):
        service, tests = header_texts(), test_texts()
        self.assertGreater(len(service), 30, "texts.hpp no longer reads as expected")
        for name, text in sorted(service.items()):
            with self.subTest(name=name):
                self.assertIn(name, tests, "texts.py lacks it")
                self.assertEqual(tests[name], text)

    def test_the_tests_have_no_text_the_service_lacks(self):
        service, tests = header_texts(), test_texts()
        self.assertEqual(sorted(set(tests) - set(service) - TESTS_OWN), [])
        self.assertTrue(tests["BANNER"].startswith(tests["BANNER_PREFIX"]))

    def test_names_are_made_as_the_tests_spell_them(self):
        # (name in texts.hpp, name in texts.py)
        for cpp, py in (("banner", "BANNER"), ("noSettingsFile", "NO_SETTINGS_FILE"),
                        ("spoolNotKeptEnd", "SPOOL_NOT_KEPT_END"), ("stoppedKept", "STOPPED_KEPT")):
            self.assertEqual(python_name(cpp), py)


if __name__ == "__main__":
    unittest.main()
