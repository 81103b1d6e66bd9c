#!/usr/bin/env python3
"""Checks the shipped translation catalogues (lang/*.po) against the texts of
the sources (scripts/extract_texts.py).

A catalogue fails when
  * a text of the sources has no usable entry (none, an empty translation, or
    a fuzzy one: the program shows such texts in English);
  * an entry's placeholders differ from its text's: the printf conversions in
    order (the program drops such an entry), the "$1".."$9" groups of the
    diagnostic rules as a set;
  * an entry's line breaks, leading or trailing blanks, or "&" mnemonic differ
    from its text's;
  * it has plural or context entries (the program ignores them);
  * "msgfmt --check" rejects it.
Entries for texts that the sources no longer have are listed, not failed.

Usage:
  check_catalogue.py [--root DIR] [--stub DIR] [--verbose] [lang/xx.po ...]

--stub DIR writes DIR/<code>.missing.po for each catalogue with missing texts:
the missing entries with empty translations and where they are used, ready to
translate and append to lang/<code>.po.
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import extract_texts  # noqa: E402


class Entry:
    def __init__(self):
        self.msgid = None
        self.msgstr = None
        self.fuzzy = False
        self.plural = False
        self.context = False
        self.line = 0


def _po_string(text, line_no, path):
    m = re.match(r'^"(.*)"\s*$', text)
    if not m:
        raise ValueError("%s:%d: not a quoted string: %s" % (path, line_no, text))
    body = m.group(1)
    out = []
    i = 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            n = body[i + 1]
            out.append({"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"'}.get(n, n))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def parse_po(path):
    """The entries of a .po file (obsolete "#~" entries left out)."""
    entries = []
    cur = None
    field = None
    flags_pending = set()
    with open(path, encoding="utf-8-sig") as f:
        lines = f.read().split("\n")

    def close():
        nonlocal cur
        if cur is not None and cur.msgid is not None:
            entries.append(cur)
        cur = None

    for no, raw in enumerate(lines, 1):
        line = raw.strip()
        if not line:
            close()
            field = None
            continue
        if line.startswith("#~"):
            continue
        if line.startswith("#,"):
            if cur is not None and cur.msgstr is not None:
                close()
            flags_pending |= {x.strip() for x in line[2:].split(",")}
            continue
        if line.startswith("#"):
            continue
        if line.startswith("msgctxt"):
            close()
            cur = Entry()
            cur.line = no
            cur.context = True
            field = "ctx"
            continue
        if line.startswith("msgid_plural"):
            cur.plural = True
            field = "plural"
            continue
        if line.startswith("msgid"):
            if cur is None or cur.msgid is not None:
                close()
                cur = Entry()
                cur.line = no
            cur.fuzzy = "fuzzy" in flags_pending
            flags_pending = set()
            cur.msgid = _po_string(line[5:].strip(), no, path)
            field = "id"
            continue
        if line.startswith("msgstr["):
            cur.plural = True
            field = "plural"
            continue
        if line.startswith("msgstr"):
            cur.msgstr = _po_string(line[6:].strip(), no, path)
            field = "str"
            continue
        if line.startswith('"'):
            s = _po_string(line, no, path)
            if field == "id":
                cur.msgid += s
            elif field == "str":
                cur.msgstr += s
            continue
        raise ValueError("%s:%d: cannot read this line: %s" % (path, no, raw))
    close()
    return entries


def _edges(text):
    lead = re.match(r"^[ \t\n]*", text).group(0)
    trail = re.search(r"[ \t\n]*$", text).group(0)
    return lead, trail


def _has_mnemonic(text):
    return re.search(r"&(?!&)[^\s&]", text.replace("&&", "")) is not None


def entry_problems(msgid, msgstr):
    """What is wrong with a translation of msgid, as a list of sentences."""
    out = []
    a, b = extract_texts.printf_placeholders(msgid), extract_texts.printf_placeholders(msgstr)
    if a != b:
        out.append("printf placeholders %s, the text has %s" % (" ".join(b) or "none", " ".join(a) or "none"))
    a, b = extract_texts.group_placeholders(msgid), extract_texts.group_placeholders(msgstr)
    if a != b:
        out.append("groups %s, the text has %s" % (" ".join(b) or "none", " ".join(a) or "none"))
    if msgid.count("\n") != msgstr.count("\n"):
        out.append("%d line breaks, the text has %d" % (msgstr.count("\n"), msgid.count("\n")))
    if _edges(msgid) != _edges(msgstr):
        out.append("leading/trailing blanks %r, the text has %r" % (_edges(msgstr), _edges(msgid)))
    if _has_mnemonic(msgid) != _has_mnemonic(msgstr):
        out.append("the text %s an & mnemonic, the translation %s" %
                   ("has" if _has_mnemonic(msgid) else "has no", "has" if _has_mnemonic(msgstr) else "has none"))
    return out


def msgfmt_check(path):
    tool = shutil.which("msgfmt")
    if not tool:
        return ["msgfmt was not found (Debian package gettext)"]
    r = subprocess.run([tool, "--check", "-o", os.devnull, path], capture_output=True, text=True)
    if r.returncode != 0:
        return ["msgfmt --check: " + line for line in (r.stderr.strip() or "failed").splitlines()]
    return []


def check(path, texts, stub_dir=None, verbose=False):
    errors = []
    code = os.path.splitext(os.path.basename(path))[0]
    try:
        entries = parse_po(path)
    except (ValueError, UnicodeDecodeError) as e:
        return ["%s: %s" % (path, e)], 0, 0
    errors += ["%s: %s" % (path, m) for m in msgfmt_check(path)]
    usable = {}
    for e in entries:
        where = "%s:%d" % (path, e.line)
        if e.msgid == "":
            continue
        if e.plural or e.context:
            errors.append("%s: %s entry, which the program ignores: %r" %
                          (where, "plural" if e.plural else "context", e.msgid))
            continue
        if e.fuzzy or not e.msgstr:
            continue
        for p in entry_problems(e.msgid, e.msgstr):
            errors.append("%s: %r: %s" % (where, e.msgid, p))
        usable[e.msgid] = e
    missing = [t for t in sorted(texts) if t not in usable]
    for t in missing:
        errors.append("%s: missing %r (%s)" % (path, t, texts[t].places[0]))
    stale = sorted(m for m in usable if m not in texts)
    if stale:
        print("%s: %d entries for texts the sources no longer have%s" %
              (path, len(stale), ":" if verbose else " (--verbose lists them)"))
        if verbose:
            for m in stale:
                print("  %r" % m)
    if stub_dir and missing:
        os.makedirs(stub_dir, exist_ok=True)
        stub = os.path.join(stub_dir, code + ".missing.po")
        with open(stub, "w", encoding="utf-8") as f:
            for t in missing:
                f.write("#: %s\n" % " ".join(p.replace(" ", "") for p in texts[t].places[:3]))
                f.write("msgid %s\nmsgstr \"\"\n\n" % extract_texts.po_quote(t))
        print("%s: %d missing entries written to %s" % (path, len(missing), stub))
    return errors, len(missing), len(texts) - len(missing)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--root", default=os.path.join(here, ".."))
    ap.add_argument("--stub", metavar="DIR", help="write DIR/<code>.missing.po with the missing entries")
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("catalogues", nargs="*")
    args = ap.parse_args(argv)
    root = os.path.abspath(args.root)
    ex = extract_texts.extract(root)
    failed = False
    for p in ex.problems:
        print("extract_texts: " + p)
        failed = True
    if not ex.texts:
        print("no translatable texts were found in %s/src" % root)
        return 1
    catalogues = args.catalogues or sorted(glob.glob(os.path.join(root, "lang", "*.po")))
    if not catalogues:
        print("no catalogues in %s/lang" % root)
        return 1
    passed = 0
    for path in catalogues:
        errors, missing, present = check(path, ex.texts, args.stub, args.verbose)
        for e in errors:
            print(e)
        print("%s: %d of %d texts translated, %d missing, %d problems" %
              (path, present, len(ex.texts), missing, len(errors)))
        if errors:
            failed = True
        else:
            passed += 1
    print("%d passed, %d failed" % (passed, len(catalogues) - passed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
