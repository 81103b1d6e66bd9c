#!/usr/bin/env python3
"""Tests of extract_texts.py and check_catalogue.py on a small source tree."""

import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_catalogue  # noqa: E402
import extract_texts  # noqa: E402

SOURCES = {
    "src/foundation/message.h": """
std::string trUtf8(const char* id);
std::wstring translateWide(const char* id);
""",
    "src/views/panel.cpp": r'''
#include "foundation/message.h"
namespace {
wxString tr(const char* id) { return wxString::FromUTF8(trUtf8(id)); }
const char* const kDays[] = {"Sunday", "Monday"};
constexpr const char* kNotSaved = "The file was not saved.";
struct Row { const char* key; const char* label; };
constexpr Row kRows[] = {{"a", "First row"}, {"b", "Second row"}};
}
wxButton* Panel::button(wxWindow* parent, const char* label, const char* tip) {
    auto* b = new wxButton(parent, wxID_ANY, tr(label));
    if (tip) b->SetToolTip(tr(tip));
    return b;
}
void Panel::build() {
    button(this, "Save", "Saves the file.");
    SetLabel(tr(busy ? "Working..." : "Ready."));
    const wxString s = wxString::Format(tr("%zu of %zu files, %s"), a, b, c);
    for (const char* d : kDays) days.Add(tr(d));
    for (const char* a : {"All", "Some"}) areas.Add(tr(a));
    status = trUtf8(kNotSaved);
    long_ = tr("A text in "
               "two pieces.\n");
    label = tr(row->label);
    if (name == "skip") translateWide(std::string("not a literal") + x);
}
''',
    "src/txn/category.cpp": """
Category::Category()
    : TableCategory("tx", {
          {1, "the change is empty", true},
          {2, "an untranslated message", false},
      }) {}
""",
    "src/diagnostics/diagnostic_rules.cpp": r'''
const char* const kBuiltinRules = R"json({"rules": [
  {"id": "x", "category": "Memory", "title": "Out of memory in $1", "detail": "", "advice": "Close $1 and $2."}
]})json";
''',
}

EXPECTED = {
    "Sunday", "Monday", "The file was not saved.", "Save", "Saves the file.", "Working...", "Ready.",
    "%zu of %zu files, %s", "All", "Some", "A text in two pieces.\n", "First row", "Second row",
    "the change is empty", "Memory", "Out of memory in $1", "Close $1 and $2.",
}


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def po(entries, header=True):
    out = []
    if header:
        out.append('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: xx\\n"\n')
    for mid, mstr in entries:
        out.append("msgid %s\nmsgstr %s\n" % (extract_texts.po_quote(mid), extract_texts.po_quote(mstr)))
    return "\n".join(out)


class Tools(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        write_tree(self.root, SOURCES)
        old = dict(extract_texts.TABLES)
        extract_texts.TABLES[("src/views/panel.cpp", "row->label")] = ("src/views/panel.cpp", "kRows", 1)
        self.addCleanup(lambda: (extract_texts.TABLES.clear(), extract_texts.TABLES.update(old)))
        self.addCleanup(shutil.rmtree, self.root)

    def extract(self):
        return extract_texts.extract(self.root)

    def check(self, text, stub=None):
        path = os.path.join(self.root, "lang", "xx.po")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            code = check_catalogue.main(["--root", self.root] + (["--stub", stub] if stub else []))
        return code, out.getvalue()

    def complete(self):
        return [(t, "<" + t.rstrip("\n") + ">" + ("\n" if t.endswith("\n") else "")) for t in sorted(EXPECTED)]

    def test_every_kind_of_lookup_is_found_and_nothing_else(self):
        ex = self.extract()
        self.assertEqual(set(ex.texts), EXPECTED)
        self.assertEqual(ex.problems, [])
        self.assertEqual(extract_texts.placeholders("%zu of %zu files, %s"), ["zu", "zu", "s"])

    def test_a_complete_catalogue_passes(self):
        code, out = self.check(po(self.complete()))
        self.assertEqual(code, 0, out)
        self.assertIn("1 passed, 0 failed", out)

    def test_faults_fail_the_check(self):
        base = dict(self.complete())
        cases = [
            ("missing text", {"Save": None}, "missing 'Save'"),
            ("printf order", {"%zu of %zu files, %s": "%s: %zu av %zu filer"}, "printf placeholders"),
            ("printf lost", {"%zu of %zu files, %s": "%zu av filer, %s"}, "printf placeholders"),
            ("group lost", {"Close $1 and $2.": "Stäng $1."}, "groups"),
            ("line break lost", {"A text in two pieces.\n": "En text i två delar."}, "line breaks"),
            ("blank lost", {"Saves the file.": " Sparar filen."}, "leading/trailing blanks"),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                entries = dict(base)
                for k, v in change.items():
                    if v is None:
                        del entries[k]
                    else:
                        entries[k] = v
                code, out = self.check(po(sorted(entries.items())))
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_fuzzy_plural_and_broken_entries_fail(self):
        text = po(self.complete())
        cases = [
            ("fuzzy", text.replace('msgid "Ready."', '#, fuzzy\nmsgid "Ready."'), "missing 'Ready.'"),
            ("plural", text + '\nmsgid "One"\nmsgid_plural "Many"\nmsgstr[0] "En"\nmsgstr[1] "Flera"\n',
             "plural entry"),
            ("context", text + '\nmsgctxt "menu"\nmsgid "Ready."\nmsgstr "Klar."\n', "context entry"),
            ("duplicate", text + '\nmsgid "Ready."\nmsgstr "Klar."\n', "msgfmt --check"),
        ]
        for name, catalogue, expected in cases:
            with self.subTest(name):
                code, out = self.check(catalogue)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_stub_lists_the_missing_entries(self):
        stub = os.path.join(self.root, "stub")
        entries = [e for e in self.complete() if e[0] not in ("Save", "A text in two pieces.\n")]
        code, out = self.check(po(entries), stub)
        self.assertEqual(code, 1)
        with open(os.path.join(stub, "xx.missing.po"), encoding="utf-8") as f:
            written = check_catalogue.parse_po(f.name)
        self.assertEqual(sorted(e.msgid for e in written), ["A text in two pieces.\n", "Save"])
        self.assertTrue(all(e.msgstr == "" for e in written))


if __name__ == "__main__":
    unittest.main()
