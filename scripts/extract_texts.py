#!/usr/bin/env python3
"""Lists every text of Vintrel's sources that is shown through the translation
lookup, with its placeholders and where it is used.

A text is translatable when it reaches one of the lookups (tr, trUtf8,
translateWide, DiagnosticEngine::translate, or a function of the program that
hands one of its parameters to a lookup, found here by itself):

  * a string literal (adjacent literals joined, both arms of a "?:");
  * a named constant or a local variable given a literal in the same file
    (or a constant declared in a header);
  * the loop variable of a range-for over a named array or a braced list;
  * a row field of a table (see TABLES below, for "row.text"-like arguments);
  * a message row "{N, "text", true}" of an error category;
  * category, title, detail and advice of the built-in diagnostic rules.

Usage:
  extract_texts.py [--src DIR] [--format text|pot|json] [--unresolved]

--unresolved lists lookups whose argument the extractor could not follow;
each of them is either a text passed through a variable it cannot see or a
place to teach it (TABLES, SKIP_ARGS).
"""

import argparse
import json
import os
import re
import sys

# Lookups of the program: name -> argument positions that are message ids.
LOOKUPS = {
    "tr": {0},
    "trUtf8": {0},
    "translateWide": {0},
    "translate": {0},
    "_": {0},
    "wxGetTranslation": {0},
    "wxTRANSLATE": {0},
}

# Arguments that look like a lookup of a variable but are message ids
# already listed elsewhere (or not user texts); "file: argument text".
SKIP_ARGS = {
    # Test drivers look labels up that the views define.
    "src/selftest/*: *",
    # The diagnostic rules are read from the built-in rules document.
    "src/diagnostics/diagnostic_rules.cpp: rule->title",
    "src/diagnostics/diagnostic_rules.cpp: rule->detail",
    "src/diagnostics/diagnostic_rules.cpp: rule->advice",
    "src/diagnostics/diagnostic_rules.cpp: rule->category",
    "src/diagnostics/diagnostic_rules.cpp: text",
    # The message rows of the error categories ({N, "text", true}).
    "src/foundation/status.cpp: row.text",
}

# Row fields of tables: (file of the lookup, argument) -> (file of the table,
# name of the table, position of the text in a row[, (position, value) of a
# field that must hold that value for the row's text to be translated]).
# A table that is not found, or gives no texts, is reported.
TABLES = {
    ("src/views/hotkey_texts.cpp", "row->second"): ("src/views/hotkey_texts.cpp", "table", 1),
    ("src/views/snapshot_texts.cpp", "rule.reason"): ("src/snapshots/ignore_rules.cpp", "table", 1),
    ("src/views/plugin_panel.cpp", "c.choice"): ("src/views/plugin_texts.cpp", "categories", 0, (1, "true")),
    ("src/game/install_type.cpp", "row->label"): ("src/game/install_type.cpp", "kTypes", 1),
    ("src/install/conflict_checker.cpp", "steps[i].text"): ("src/install/conflict_checker.cpp", "steps", 0),
    ("src/repair/run_result.cpp", "kIssues[issue.code].text"): ("src/repair/run_result.cpp", "kIssues", 1),
}

DIAGNOSTIC_RULES = ("src/diagnostics/diagnostic_rules.cpp", "kBuiltinRules", ("category", "title", "detail", "advice"))

# ---- tokens -----------------------------------------------------------------

_PUNCT = [
    "->*", "<<=", ">>=", "...", "::", "->", "++", "--", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||",
    "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", ".*",
]
_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'", "?": "?", "a": "\a",
            "b": "\b", "f": "\f", "v": "\v"}


_INCLUDE = re.compile(r"#\s*include[^\n]*")
_RAW = re.compile(r'(u8|u|U|L)?R"([^(\s]{0,16})\(')
_STR = re.compile(r'(u8|u|U|L)?"')
_CHR = re.compile(r"(u8|u|U|L)?'")
_NUM = re.compile(r"[0-9.][0-9a-zA-Z_.']*")
_KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof", "decltype", "static_assert",
             "noexcept", "throw", "case", "do", "else", "new", "delete", "defined", "operator"}


_CALL_BEFORE = {"return", "else", "case", "new", "throw", "co_return", "co_yield", "do"}


class Tok:
    __slots__ = ("kind", "text", "value", "line")

    def __init__(self, kind, text, value, line):
        self.kind = kind  # "id", "str", "num", "chr", "p"
        self.text = text
        self.value = value
        self.line = line

    def __repr__(self):
        return "%s(%r)" % (self.kind, self.text)


def _unescape(body):
    out = []
    i = 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            n = body[i + 1]
            if n in "01234567" and n != "0" or (n == "0" and i + 2 < len(body) and body[i + 2] in "01234567"):
                j = i + 1
                while j < len(body) and j < i + 4 and body[j] in "01234567":
                    j += 1
                out.append(chr(int(body[i + 1:j], 8)))
                i = j
                continue
            if n == "x":
                j = i + 2
                while j < len(body) and body[j] in "0123456789abcdefABCDEF":
                    j += 1
                out.append(chr(int(body[i + 2:j], 16)))
                i = j
                continue
            out.append(_ESCAPES.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def tokenize(src):
    toks = []
    i = 0
    n = len(src)
    line = 1
    at_line_start = True
    while i < n:
        c = src[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if src.startswith("//", i):
            j = src.find("\n", i)
            i = n if j < 0 else j
            continue
        if src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            line += src.count("\n", i, j)
            i = j
            continue
        if c == "#" and at_line_start:
            # A directive: #include lines are skipped, others are read as code.
            m = _INCLUDE.match(src, i)
            if m:
                i = m.end()
                continue
        at_line_start = False
        m = _RAW.match(src, i)
        if m:
            end = ")" + m.group(2) + '"'
            j = src.find(end, m.end())
            j = n if j < 0 else j
            value = src[m.end():j]
            toks.append(Tok("str", src[i:j + len(end)], value, line))
            line += src.count("\n", i, j)
            i = j + len(end)
            continue
        m = _STR.match(src, i)
        if m:
            j = m.end()
            while j < n and src[j] != '"':
                if src[j] == "\\":
                    j += 1
                j += 1
            toks.append(Tok("str", src[i:j + 1], _unescape(src[m.end():j]), line))
            i = j + 1
            continue
        m = _CHR.match(src, i)
        if m and not (i > 0 and (src[i - 1].isalnum())):
            j = m.end()
            while j < n and src[j] != "'":
                if src[j] == "\\":
                    j += 1
                j += 1
            toks.append(Tok("chr", src[i:j + 1], None, line))
            i = j + 1
            continue
        if c.isalpha() or c == "_":
            j = i + 1
            while j < n and (src[j].isalnum() or src[j] == "_"):
                j += 1
            toks.append(Tok("id", src[i:j], None, line))
            i = j
            continue
        if c.isdigit() or (c == "." and i + 1 < n and src[i + 1].isdigit()):
            m = _NUM.match(src, i)
            toks.append(Tok("num", m.group(0), None, line))
            i = m.end()
            continue
        for p in _PUNCT:
            if src.startswith(p, i):
                toks.append(Tok("p", p, None, line))
                i += len(p)
                break
        else:
            toks.append(Tok("p", c, None, line))
            i += 1
    # Adjacent literals are one literal.
    out = []
    for t in toks:
        if t.kind == "str" and out and out[-1].kind == "str":
            prev = out[-1]
            out[-1] = Tok("str", prev.text + " " + t.text, prev.value + t.value, prev.line)
        else:
            out.append(t)
    return out


_OPEN = {"(": ")", "[": "]", "{": "}"}


def match_close(toks, i):
    """Index of the bracket closing toks[i]."""
    depth = 0
    for j in range(i, len(toks)):
        t = toks[j]
        if t.kind != "p":
            continue
        if t.text in _OPEN:
            depth += 1
        elif t.text in (")", "]", "}"):
            depth -= 1
            if depth == 0:
                return j
    return len(toks) - 1


def split_args(toks, open_index):
    """The arguments of the call whose "(" is at open_index: lists of tokens."""
    close = match_close(toks, open_index)
    args = []
    cur = []
    depth = 0
    for t in toks[open_index + 1:close]:
        if t.kind == "p" and t.text in _OPEN:
            depth += 1
        elif t.kind == "p" and t.text in (")", "]", "}"):
            depth -= 1
        if depth == 0 and t.kind == "p" and t.text == ",":
            args.append(cur)
            cur = []
            continue
        cur.append(t)
    if cur or args:
        args.append(cur)
    return args


def arg_text(tokens):
    out = ""
    for t in tokens:
        if out and (t.kind in ("id", "num") and (out[-1].isalnum() or out[-1] == "_")):
            out += " "
        out += t.text
    return out


# ---- texts ----------------------------------------------------------------------


class Text:
    def __init__(self, msgid):
        self.msgid = msgid
        self.places = []  # "file:line"
        self.flags = set()


class Extractor:
    def __init__(self, root):
        self.root = root
        self.files = {}
        for base in ("src",):
            for dirpath, _, names in os.walk(os.path.join(root, base)):
                for name in sorted(names):
                    if name.endswith((".cpp", ".h", ".hpp", ".cc")):
                        path = os.path.join(dirpath, name)
                        rel = os.path.relpath(path, root).replace(os.sep, "/")
                        with open(path, encoding="utf-8", errors="replace") as f:
                            self.files[rel] = tokenize(f.read())
        self.texts = {}
        self.unresolved = []
        self.problems = []
        self.lookups = {k: set(v) for k, v in LOOKUPS.items()}
        # Functions defined in a .cpp and never named in a header are local to their file.
        self.local_lookups = {}  # file -> {name: positions}

    # -- helpers

    def add(self, msgid, where, flag=None):
        if not msgid:
            return
        t = self.texts.get(msgid)
        if t is None:
            t = self.texts[msgid] = Text(msgid)
        if where not in t.places:
            t.places.append(where)
        if flag:
            t.flags.add(flag)

    def lookup_positions(self, fname, name):
        pos = set(self.lookups.get(name, ()))
        pos |= self.local_lookups.get(fname, {}).get(name, set())
        return pos

    def _header_names(self):
        names = set()
        for fname, toks in self.files.items():
            if fname.endswith((".h", ".hpp")):
                for t in toks:
                    if t.kind == "id":
                        names.add(t.text)
        return names

    # -- wrappers: functions and named lambdas that hand a parameter to a lookup

    def _functions(self, toks):
        """(name, [param names], body_start, body_end) of definitions and named lambdas."""
        out = []
        i = 0
        n = len(toks)
        while i < n:
            t = toks[i]
            if t.kind == "p" and t.text == "(" and i > 0:
                prev = toks[i - 1]
                name = None
                if prev.kind == "id":
                    name = prev.text
                elif prev.kind == "p" and prev.text == "]":
                    # a lambda "name = [...](...)"
                    k = i - 1
                    depth = 0
                    while k >= 0:
                        if toks[k].text == "]":
                            depth += 1
                        elif toks[k].text == "[":
                            depth -= 1
                            if depth == 0:
                                break
                        k -= 1
                    if k >= 2 and toks[k - 1].text == "=" and toks[k - 2].kind == "id":
                        name = toks[k - 2].text
                if name and name not in _KEYWORDS:
                    close = match_close(toks, i)
                    j = close + 1
                    while j < n and (toks[j].kind == "id" and toks[j].text in ("const", "noexcept", "override",
                                                                                 "final", "mutable")):
                        j += 1
                    if j < n and toks[j].text == "->":
                        while j < n and toks[j].text != "{" and toks[j].text != ";":
                            j += 1
                    elif j < n and toks[j].text == ":" and prev.kind == "id":
                        # a constructor's member initializers
                        j += 1
                        while j < n:
                            while j < n and (toks[j].kind == "id" or toks[j].text in ("::", "<", ">")):
                                j += 1
                            if j < n and toks[j].text in ("(", "{"):
                                j = match_close(toks, j) + 1
                            else:
                                break
                            if j < n and toks[j].text == ",":
                                j += 1
                                continue
                            break
                    if j < n and toks[j].text == "{":
                        params = []
                        for a in split_args(toks, i):
                            names = [x.text for x in a if x.kind == "id"]
                            if "=" in [x.text for x in a]:
                                names = [x.text for x in a[:[x.text for x in a].index("=")] if x.kind == "id"]
                            params.append(names[-1] if len(names) >= 2 else None)
                        end = match_close(toks, j)
                        out.append((name, params, j, end))
            i += 1
        return out

    def _declared_in_own_header(self, fname, name):
        stem = fname.rsplit(".", 1)[0]
        for ext in (".h", ".hpp"):
            toks = self.files.get(stem + ext)
            if toks and any(t.kind == "id" and t.text == name and k + 1 < len(toks) and toks[k + 1].text == "("
                            for k, t in enumerate(toks)):
                return True
        return False

    def find_wrappers(self):
        """Functions (and named lambdas) that hand a parameter to a lookup become lookups
        themselves: in their own file, and everywhere when their header declares them."""
        funcs = {f: self._functions(toks) for f, toks in self.files.items()}
        self.params = {}
        for fname, fl in funcs.items():
            for name, params, start, end in fl:
                self.params.setdefault(fname, []).append((start, end, set(p for p in params if p)))
        changed = True
        while changed:
            changed = False
            for fname, toks in self.files.items():
                for name, params, start, end in funcs[fname]:
                    if name in LOOKUPS:
                        continue
                    for k in range(start, end):
                        t = toks[k]
                        if t.kind != "id" or k + 1 >= end or toks[k + 1].text != "(":
                            continue
                        if k > 0 and toks[k - 1].text in (".", "->"):
                            continue
                        positions = self.lookup_positions(fname, t.text)
                        if not positions:
                            continue
                        args = split_args(toks, k + 1)
                        for p in positions:
                            if p >= len(args):
                                continue
                            ids = self.value_names(args[p]) + [self.element_base(args[p])]
                            for idx, pname in enumerate(params):
                                if pname and pname in ids:
                                    scope = fname.endswith((".h", ".hpp")) or self._declared_in_own_header(fname, name)
                                    table = self.lookups if scope else self.local_lookups.setdefault(fname, {})
                                    have = table.setdefault(name, set())
                                    if idx not in have:
                                        have.add(idx)
                                        changed = True

    @staticmethod
    def is_decl_param(tokens):
        """A parameter of a declaration, such as "const char* id"."""
        texts = [x.text for x in tokens]
        if "=" in texts:
            tokens = tokens[:texts.index("=")]
        ids = [x for x in tokens if x.kind == "id"]
        if len(ids) < 2 or any(x.kind in ("str", "num") for x in tokens):
            return False
        if tokens[-1].text == ")":
            return True  # a pointer to a function or member
        return tokens[-1].kind == "id" and (tokens[-2].kind == "id" or tokens[-2].text in ("*", "&", "&&", ">")) and \
            all(x.kind == "id" or x.text in ("*", "&", "::", "<", ">", ",", "&&") for x in tokens)

    def is_param_at(self, fname, index, name):
        """True when `name` is a parameter of a function whose body holds token `index`."""
        for start, end, params in self.params.get(fname, []):
            if start <= index <= end and name in params:
                return True
        return False

    @staticmethod
    def element_base(tokens):
        """The array of "name[i]", "name[i].field" or "name[i]->field"; else None."""
        if len(tokens) >= 3 and tokens[0].kind == "id" and tokens[1].text == "[":
            close = match_close(tokens, 1)
            rest = [x.text for x in tokens[close + 1:]]
            if rest == [] or (len(rest) == 2 and rest[0] in (".", "->") and tokens[-1].kind == "id"):
                return tokens[0].text
        return None

    @staticmethod
    def value_names(tokens):
        """Plain names that are the value of an expression (the whole, or an arm of "?:")."""
        out = []
        for idx, t in enumerate(tokens):
            if t.kind != "id":
                continue
            nxt = tokens[idx + 1].text if idx + 1 < len(tokens) else ":"
            prv = tokens[idx - 1].text if idx > 0 else "?"
            if t.text in ("nullptr", "NULL"):
                continue
            if nxt == ":" and prv in ("?", ":"):
                out.append(t.text)
            elif prv in ("?", ":") and nxt == "." and tokens[idx + 2:idx + 5] and \
                    [x.text for x in tokens[idx + 2:idx + 5]] == ["c_str", "(", ")"] and \
                    (idx + 5 == len(tokens) or tokens[idx + 5].text == ":"):
                out.append(t.text)
        return out

    # -- resolution of a lookup's argument

    def literals_of(self, tokens):
        """Literals of an expression that are its value: the whole, or the arms of "?:"."""
        out = []
        depth = 0
        for idx, t in enumerate(tokens):
            if t.kind == "p" and t.text in _OPEN:
                depth += 1
            elif t.kind == "p" and t.text in (")", "]", "}"):
                depth -= 1
            if depth != 0 or t.kind != "str":
                continue
            nxt = tokens[idx + 1].text if idx + 1 < len(tokens) else None
            prv = tokens[idx - 1].text if idx > 0 else None
            if nxt in ("==", "!=", "?", "<", ">") or prv in ("==", "!=", "<", ">"):
                continue
            out.append(t.value)
        return out

    def definition_values(self, fname, name, before=None):
        """Literals assigned to `name` in a file: "name = ...;", "name[] = {...}", "name{...}"."""
        toks = self.files.get(fname, [])
        found = []
        for i, t in enumerate(toks):
            if t.kind != "id" or t.text != name:
                continue
            if i > 0 and toks[i - 1].text in (".", "->", "::"):
                continue
            j = i + 1
            while j < len(toks) and toks[j].text == "[":
                j = match_close(toks, j) + 1
            if j >= len(toks):
                continue
            if toks[j].text == "=" and j + 1 < len(toks):
                k = j + 1
                if toks[k].text == "{":
                    found.append(("list", toks[k:match_close(toks, k) + 1]))
                else:
                    e = k
                    depth = 0
                    while e < len(toks):
                        x = toks[e]
                        if x.text in _OPEN:
                            depth += 1
                        elif x.text in (")", "]", "}"):
                            if depth == 0:
                                break
                            depth -= 1
                        elif depth == 0 and x.text in (";", ","):
                            break
                        e += 1
                    found.append(("expr", toks[k:e]))
            elif toks[j].text == "{" and i > 0 and toks[i - 1].kind in ("id", "p") and \
                    toks[i - 1].text not in ("return", "(", ",", "=", "{"):
                found.append(("list", toks[j:match_close(toks, j) + 1]))
        return found

    def rows_of(self, list_tokens):
        """The rows of a braced initializer: lists of element token lists."""
        inner = split_args(list_tokens, 0)
        rows = []
        for el in inner:
            if el and el[0].text == "{":
                rows.append(split_args(el, 0))
            else:
                rows.append([el])
        return rows

    def table_texts(self, fname, table, field, condition=None):
        texts = []
        for kind, tokens in self.definition_values(fname, table):
            if kind != "list":
                continue
            for row in self.rows_of(tokens):
                if condition and not (condition[0] < len(row) and arg_text(row[condition[0]]) == condition[1]):
                    continue
                if field < len(row):
                    texts.extend(self.literals_of(row[field]))
        return texts

    def resolve_name(self, fname, name, call_index):
        """Literals that a plain name used in a lookup may hold."""
        toks = self.files[fname]
        values = []
        # a range-for variable: "for (... name : range)" or "for (auto& [name, ...] : range)"
        for i in range(call_index, -1, -1):
            t = toks[i]
            if t.kind == "id" and t.text == "for" and i + 1 < len(toks) and toks[i + 1].text == "(":
                close = match_close(toks, i + 1)
                if close < call_index:
                    body = close + 1
                    body_end = match_close(toks, body) if toks[body].text == "{" else None
                    if body_end is None:
                        e = body
                        while e < len(toks) and toks[e].text != ";":
                            e += 1
                        body_end = e
                    if body_end < call_index:
                        continue
                head = toks[i + 2:close]
                colon = [k for k, x in enumerate(head) if x.text == ":"]
                if not colon:
                    continue
                decl, rng = head[:colon[0]], head[colon[0] + 1:]
                field = None
                if decl and decl[-1].text == "]":
                    b = [k for k, x in enumerate(decl) if x.text == "["][0]
                    names = [x.text for x in decl[b + 1:-1] if x.kind == "id"]
                    if name in names:
                        field = names.index(name)
                elif decl and decl[-1].text == name:
                    field = -1
                if field is None:
                    continue
                if rng and rng[0].text == "{":
                    rows = self.rows_of(rng[:match_close(rng, 0) + 1])
                    for row in rows:
                        values.extend(self.literals_of(row[field] if field >= 0 and field < len(row) else row[0]))
                    return values
                if len(rng) == 1 and rng[0].kind == "id":
                    src_files = [fname] + [f for f in self.files if f != fname]
                    for f in src_files:
                        for kind, tokens in self.definition_values(f, rng[0].text):
                            if kind == "list":
                                for row in self.rows_of(tokens):
                                    values.extend(self.literals_of(row[field] if 0 <= field < len(row) else row[0]))
                        if values:
                            return values
                return values
        # a name given a value in this file, else a constant of a header
        for kind, tokens in self.definition_values(fname, name):
            if kind == "expr":
                values.extend(self.literals_of(tokens))
            else:
                values.extend(self.literals_of(tokens[1:-1]))
        if values:
            return values
        if name.startswith("k") and name[1:2].isupper():
            for f in self.files:
                if f == fname:
                    continue
                for kind, tokens in self.definition_values(f, name):
                    values.extend(self.literals_of(tokens if kind == "expr" else tokens[1:-1]))
        return values

    def skipped(self, fname, text):
        for rule in SKIP_ARGS:
            pf, pa = rule.split(": ", 1)
            if (pf == fname or (pf.endswith("*") and fname.startswith(pf[:-1]))) and (pa == "*" or pa == text):
                return True
        return False

    def handle_arg(self, fname, tokens, call_index, where):
        for lit in self.literals_of(tokens):
            self.add(lit, where)
        text = arg_text(tokens)
        table = TABLES.get((fname, text))
        if table:
            got = self.table_texts(*table)
            if not got:
                self.problems.append("%s: the table %s of %s gives no texts for %s" % (where, table[1], table[0], text))
            for lit in got:
                self.add(lit, where)
            return
        if self.skipped(fname, text):
            return
        if tokens[0].text == "{":
            # a braced list handed to a function that looks its rows up: the first text of each row
            for row in self.rows_of(tokens[:match_close(tokens, 0) + 1]):
                for el in row:
                    lits = self.literals_of(el)
                    if lits:
                        self.add(lits[0], where)
                        break
            return
        names = self.value_names(tokens)
        base = self.element_base(tokens)
        if base and self.is_param_at(fname, call_index, base):
            return
        if base and len(tokens) == match_close(tokens, 1) + 1:
            # an element of a named array: "kNames[i]"
            names = [base]
        if not names and not self.literals_of(tokens) and tokens[0].kind == "id" and \
                tokens[0].text not in ("nullptr", "NULL") and \
                not any(x.kind == "p" and x.text == "(" for x in tokens):
            # a member or an element: "row.text", "table[i]"
            self.unresolved.append("%s: %s" % (where, text))
        for name in names:
            if self.is_param_at(fname, call_index, name):
                continue
            vals = self.resolve_name(fname, name, call_index)
            if not vals:
                self.unresolved.append("%s: %s" % (where, text))
            for v in vals:
                self.add(v, where)

    def scan_calls(self):
        for fname, toks in self.files.items():
            for i, t in enumerate(toks):
                if t.kind != "id" or i + 1 >= len(toks) or toks[i + 1].text != "(":
                    continue
                if i > 0 and toks[i - 1].text in (".", "->"):
                    continue
                positions = self.lookup_positions(fname, t.text)
                if not positions:
                    continue
                # a definition or declaration of the lookup itself
                k = i - 1
                while k >= 1 and toks[k].text == "::" and toks[k - 1].kind == "id":
                    k -= 2
                if k >= 0 and (toks[k].kind == "id" and toks[k].text not in _CALL_BEFORE or
                               toks[k].text in ("*", "&", ">") and k >= 1 and toks[k - 1].kind == "id" and
                               toks[k - 1].text not in _CALL_BEFORE):
                    continue
                args = split_args(toks, i + 1)
                where = "%s:%d" % (fname, t.line)
                if len(args) > 0 and all(self.is_decl_param(a) for a in args):
                    continue
                for p in positions:
                    if p < len(args) and args[p]:
                        self.handle_arg(fname, args[p], i, where)

    def scan_message_rows(self):
        for fname, toks in self.files.items():
            for i in range(len(toks) - 6):
                if toks[i].text == "{" and toks[i + 1].kind in ("num", "id") and toks[i + 2].text == "," and \
                        toks[i + 3].kind == "str" and toks[i + 4].text == "," and toks[i + 5].text == "true" and \
                        toks[i + 6].text == "}":
                    self.add(toks[i + 3].value, "%s:%d" % (fname, toks[i + 3].line))

    def scan_rules(self):
        fname, name, fields = DIAGNOSTIC_RULES
        values = self.definition_values(fname, name) if fname in self.files else []
        docs = [tokens[0].value for kind, tokens in values if kind == "expr" and tokens and tokens[0].kind == "str"]
        if not docs:
            self.problems.append("%s: the built-in rules %s were not found" % (fname, name))
            return
        try:
            doc = json.loads(docs[0])
        except ValueError as e:
            self.problems.append("%s: the built-in rules do not parse: %s" % (fname, e))
            return
        for rule in doc.get("rules", []):
            for field in fields:
                value = rule.get(field)
                if isinstance(value, str) and value:
                    self.add(value, "%s: rule %s" % (fname, rule.get("id", "?")), "rule")

    def run(self):
        self.find_wrappers()
        self.scan_calls()
        self.scan_message_rows()
        self.scan_rules()
        return self


# ---- placeholders --------------------------------------------------------------


def printf_placeholders(text):
    """The printf conversions of a text, as the program's catalogue loader sees them."""
    out = []
    n = len(text)
    i = 0
    while i < n:
        if text[i] != "%":
            i += 1
            continue
        if i + 1 < n and text[i + 1] == "%":
            i += 2
            continue
        j = i + 1
        stars = []
        while j < n and text[j] in "-+ #0":
            j += 1
        if j < n and text[j] == "*":
            stars.append("*")
            j += 1
        else:
            while j < n and text[j].isdigit():
                j += 1
        if j < n and text[j] == ".":
            j += 1
            if j < n and text[j] == "*":
                stars.append("*")
                j += 1
            else:
                while j < n and text[j].isdigit():
                    j += 1
        mods = ""
        while j < n and text[j] in "hlzjtLqI":
            mods += text[j]
            j += 1
        if j < n and text[j] in "diouxXeEfgGaAcspn":
            out.extend(stars)
            out.append(mods + text[j])
            i = j + 1
        else:
            out.append("?")
            i += 1
    return out


def group_placeholders(text):
    """The "$1".."$9" groups of a diagnostic rule's text, sorted (they are filled by number)."""
    return sorted(re.findall(r"\$[1-9]", text))


def placeholders(text):
    return printf_placeholders(text) + group_placeholders(text)


# ---- output ----------------------------------------------------------------------


def po_quote(text):
    s = text.replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\t").replace("\r", "\\r")
    parts = s.split("\n")
    if len(parts) == 1:
        return '"%s"' % s
    lines = ['""']
    for k, p in enumerate(parts):
        if k < len(parts) - 1:
            lines.append('"%s\\n"' % p)
        elif p:
            lines.append('"%s"' % p)
    return "\n".join(lines)


def extract(root):
    return Extractor(root).run()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    ap.add_argument("--format", choices=("text", "pot", "json"), default="text")
    ap.add_argument("--unresolved", action="store_true", help="list lookups whose argument was not followed")
    args = ap.parse_args(argv)
    ex = extract(os.path.abspath(args.root))
    if args.unresolved:
        for u in sorted(set(ex.unresolved)):
            print(u)
        return 0
    texts = sorted(ex.texts.values(), key=lambda t: t.msgid)
    if args.format == "json":
        json.dump([{"msgid": t.msgid, "placeholders": placeholders(t.msgid), "places": t.places} for t in texts],
                  sys.stdout, ensure_ascii=False, indent=1)
        print()
    elif args.format == "pot":
        print('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n')
        for t in texts:
            print("#: " + " ".join(p.replace(" ", "") for p in t.places[:4]))
            if printf_placeholders(t.msgid):
                print("#, c-format")
            print("msgid " + po_quote(t.msgid))
            print('msgstr ""\n')
    else:
        for t in texts:
            ph = placeholders(t.msgid)
            print("%s\t%s\t%s" % (json.dumps(t.msgid, ensure_ascii=False), " ".join(ph), t.places[0]))
    for p in ex.problems:
        print("extract_texts: " + p, file=sys.stderr)
    return 1 if ex.problems else 0


if __name__ == "__main__":
    sys.exit(main())
