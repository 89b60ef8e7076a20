#!/usr/bin/env python3
"""Checks the translation catalogs of locales/ against each other, against the web page and
against the keys the front ends' C++ sources look up.

  check_catalogs.py LOCALES_DIR WEB_DIR [--cpp SOURCE_DIR]... [--allow-missing]

- index.json lists the languages: an array of {"code", "endonym"}, codes of two lower-case
  letters, no code twice, English first.
- Every listed catalog is a flat JSON object of texts in the stored layout ("{", one
  `  "key": "text",` line per member, "}", a final line feed; characters as themselves, only the
  quotation mark, the backslash and the line feed escaped).
- English gives the key set: every other catalog has exactly its keys, and each key's text has
  the same placeholders ({name}) in every language. No text is empty, none equals its own key
  (a lookup that finds no text answers the key, so such a text would read as missing), and none
  holds "<" (texts are plain text; the page inserts them as text).
- Every key the page names (data-i18n* attributes, data-title-key, and key literals in the page's
  scripts, the .js files below WEB_DIR) is in the English catalog.
- In the C++ sources below each --cpp folder (tests and fuzz targets left out), every key written
  as the whole argument of tr("...") is in the English catalog, and every literal given to tr or
  tr_or is a key. A tr_or key may be absent: its call brings the text to show instead.

--allow-missing skips a listed language whose catalog file is absent (a tree whose
translations are still being written); every present catalog is checked in full.
"""
import json
import re
import sys
from pathlib import Path

KEY = re.compile(r'^[a-z0-9_]+\.[a-z0-9_.\-]+$')
# tr("key") and tr_or("key", fallback); a literal followed by anything else (a prefix the call
# completes at run time, "bench.stage." + name) is not a key.
CPP_TR = re.compile(r'\btr\s*\(\s*"((?:[^"\\\n]|\\.)*)"\s*\)')
CPP_TR_OR = re.compile(r'\btr_or\s*\(\s*"((?:[^"\\\n]|\\.)*)"\s*,')
CPP_SUFFIXES = {'.cpp', '.cc', '.hpp', '.h'}
PLACEHOLDER = re.compile(r'\{([A-Za-z_]+)\}')
LINE = re.compile(r'^  ("(?:[^"\\]|\\["\\n])*"): ("(?:[^"\\]|\\["\\n])*")(,?)$')

errors = []


def fail(msg):
    errors.append(msg)


def read_catalog(path):
    text = path.read_text(encoding='utf-8')
    lines = text.split('\n')
    if not text.endswith('}\n') or lines[0] != '{' or lines[-1] != '' or lines[-2] != '}':
        fail(f'{path.name}: not in the stored layout ("{{" line, member lines, "}}" and a final line feed)')
    members = lines[1:-2]
    seen = {}
    for i, line in enumerate(members):
        m = LINE.match(line)
        if not m:
            fail(f'{path.name}:{i + 2}: not a `  "key": "text"` member line')
            continue
        last = i == len(members) - 1
        if (m.group(3) == ',') == last:
            fail(f'{path.name}:{i + 2}: a comma must end every member line but the last')
        key, value = json.loads(m.group(1)), json.loads(m.group(2))
        if key in seen:
            fail(f'{path.name}: key {key} given twice')
        seen[key] = value
    try:
        parsed = json.loads(text)
    except ValueError as e:
        fail(f'{path.name}: not JSON: {e}')
        return seen
    if not isinstance(parsed, dict) or any(not isinstance(v, str) for v in parsed.values()):
        fail(f'{path.name}: not a flat object of texts')
    return seen


def page_keys(web, groups):
    keys = set()
    html = (web / 'index.html').read_text(encoding='utf-8')
    for m in re.finditer(r'data-(?:i18n(?:-html|-placeholder|-title|-aria-label)?|title-key)="([^"]+)"', html):
        keys.add(m.group(1))
    script = ''.join(f.read_text(encoding='utf-8') for f in sorted(web.glob('**/*.js')))
    for m in re.finditer(r"""['"]([a-z0-9_]+\.[a-z0-9_.\-]+)['"]""", script):
        if m.group(1).split('.')[0] in groups:
            keys.add(m.group(1))
    return keys


def cpp_keys(root):
    """(key, required, where) for each tr / tr_or literal in the C++ sources below `root`."""
    found = []
    for path in sorted(root.rglob('*')):
        rel = path.relative_to(root)
        if path.suffix not in CPP_SUFFIXES or not path.is_file() or {'tests', 'fuzz'} & set(rel.parts[:-1]):
            continue
        text = path.read_text(encoding='utf-8', errors='replace')
        for pattern, required in ((CPP_TR, True), (CPP_TR_OR, False)):
            for m in pattern.finditer(text):
                line = text.count('\n', 0, m.start()) + 1
                found.append((m.group(1), required, f'{root.name}/{rel}:{line}'))
    return found


def parse_args(argv):
    positional, cpp_dirs, allow_missing = [], [], False
    it = iter(argv)
    for arg in it:
        if arg == '--allow-missing':
            allow_missing = True
        elif arg == '--cpp':
            cpp_dirs.append(Path(next(it, '')))
        elif arg.startswith('--'):
            return None
        else:
            positional.append(arg)
    if len(positional) != 2 or any(not d.is_dir() for d in cpp_dirs):
        return None
    return Path(positional[0]), Path(positional[1]), cpp_dirs, allow_missing


def main():
    parsed = parse_args(sys.argv[1:])
    if parsed is None:
        print(__doc__)
        return 2
    locales, web, cpp_dirs, allow_missing = parsed
    index = json.loads((locales / 'index.json').read_text(encoding='utf-8'))
    codes = [row.get('code') for row in index] if isinstance(index, list) else []
    if not codes or codes[0] != 'en':
        fail('index.json: an array of {code, endonym} beginning with English')
    if len(set(codes)) != len(codes):
        fail('index.json: a language is listed twice')
    for row in index if isinstance(index, list) else []:
        if not re.fullmatch(r'[a-z]{2}', str(row.get('code'))) or not str(row.get('endonym', '')).strip():
            fail(f'index.json: bad entry {row}')
    english = read_catalog(locales / 'en.json')
    for key, text in english.items():
        if not KEY.match(key):
            fail(f'en.json: bad key {key}')
    listed = {f'{c}.json' for c in codes} | {'index.json'}
    for extra in sorted(p.name for p in locales.glob('*.json') if p.name not in listed):
        fail(f'{extra}: a catalog that index.json does not list')
    skipped = []
    for code in codes:
        path = locales / f'{code}.json'
        if not path.exists():
            if allow_missing:
                skipped.append(code)
            else:
                fail(f'{code}.json: missing')
            continue
        catalog = english if code == 'en' else read_catalog(path)
        if set(catalog) != set(english):
            missing = sorted(set(english) - set(catalog))
            extra = sorted(set(catalog) - set(english))
            fail(f'{code}.json: keys differ from English (missing {missing[:5]}..., extra {extra[:5]}...)'
                 if missing or extra else f'{code}.json: keys differ')
        for key, text in catalog.items():
            if not text.strip():
                fail(f'{code}.json: {key} is empty')
            if text == key:
                fail(f'{code}.json: the text of {key} is its own key')
            if '<' in text:
                fail(f'{code}.json: {key} holds "<"')
            if key in english and set(PLACEHOLDER.findall(text)) != set(PLACEHOLDER.findall(english[key])):
                fail(f'{code}.json: {key} has placeholders {sorted(set(PLACEHOLDER.findall(text)))}, '
                     f'English {sorted(set(PLACEHOLDER.findall(english[key])))}')
    groups = {k.split('.')[0] for k in english}
    for key in sorted(page_keys(web, groups) - set(english)):
        fail(f'the page names {key}, which en.json does not hold')
    for root in cpp_dirs:
        for key, required, where in cpp_keys(root):
            if not KEY.match(key):
                fail(f'{where}: "{key}" is not a translation key')
            elif required and key not in english:
                fail(f'{where}: tr("{key}"), which en.json does not hold')
    for e in errors:
        print('locales: ' + e)
    if skipped:
        print('locales: skipped (no catalog yet): ' + ', '.join(skipped))
    if not errors:
        print(f'locales: {len(codes) - len(skipped)} catalog(s), {len(english)} keys each: ok')
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
