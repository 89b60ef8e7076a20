#!/usr/bin/env python3
"""The catalog checker over small trees made for each rule: two languages, a page and the C++
sources of a front end, each case changing one thing of a tree that passes."""
import json
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parent.parent / 'check_catalogs.py'

ENGLISH = {'app.title': 'Transfer files', 'plan.line': 'Plan: {plan}', 'web.go': 'Go'}
GERMAN = {'app.title': 'Dateien übertragen', 'plan.line': 'Tarif: {plan}', 'web.go': 'Los'}
PAGE = '<button data-i18n="web.go"></button>\n'
SCRIPT = "function hello() { return t('app.title'); }\n"
VIEW = ('#include "gui/i18n.hpp"\n'
        'std::string title() { return tr("app.title"); }\n'
        'std::string stage(const std::string& s) { return tr("bench.stage." + s); }\n'
        'std::string root() { return tr_or("cloud.root", "Files"); }\n')


def stored(catalog):
    lines = [f'  {json.dumps(k, ensure_ascii=False)}: {json.dumps(v, ensure_ascii=False)}' for k, v in catalog.items()]
    return '{\n' + ',\n'.join(lines) + '\n}\n'


def run(tree, extra=()):
    args = [sys.executable, str(CHECKER), str(tree / 'locales'), str(tree / 'web'), '--cpp', str(tree / 'gui'), *extra]
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE='1')
    done = subprocess.run(args, capture_output=True, text=True, env=env, timeout=60)
    return done.returncode, done.stdout


def make_tree(root, en=None, de=None, page=PAGE, script=SCRIPT, sources=None):
    (root / 'locales').mkdir()
    (root / 'web' / 'app').mkdir(parents=True)
    (root / 'gui' / 'tests').mkdir(parents=True)
    index = [{'code': 'en', 'endonym': 'English'}, {'code': 'de', 'endonym': 'Deutsch'}]
    (root / 'locales' / 'index.json').write_text(json.dumps(index, ensure_ascii=False), encoding='utf-8')
    (root / 'locales' / 'en.json').write_text(stored(ENGLISH if en is None else en), encoding='utf-8')
    (root / 'locales' / 'de.json').write_text(stored(GERMAN if de is None else de), encoding='utf-8')
    (root / 'web' / 'index.html').write_text(page, encoding='utf-8')
    (root / 'web' / 'app' / 'view.js').write_text(script, encoding='utf-8')
    for rel, text in ({'main.cpp': VIEW} if sources is None else sources).items():
        (root / 'gui' / rel).write_text(text, encoding='utf-8')


class CheckCatalogs(unittest.TestCase):
    def check(self, want_ok, needle='', **tree):
        with tempfile.TemporaryDirectory() as tmp:
            make_tree(Path(tmp), **tree)
            rc, out = run(Path(tmp))
        if want_ok:
            self.assertEqual(rc, 0, out)
        else:
            self.assertEqual(rc, 1, out)
            self.assertIn(needle, out)

    def test_a_consistent_tree_passes(self):
        self.check(True)

    def test_catalog_rules(self):
        cases = [
            ('a text equal to its key', dict(de=dict(GERMAN, **{'web.go': 'web.go'})), 'de.json: the text of web.go is its own key'),
            ('the same in English', dict(en=dict(ENGLISH, **{'web.go': 'web.go'})), 'en.json: the text of web.go is its own key'),
            ('a key missing', dict(de={k: v for k, v in GERMAN.items() if k != 'web.go'}), 'de.json: keys differ'),
            ('a placeholder lost', dict(de=dict(GERMAN, **{'plan.line': 'Tarif'})), 'de.json: plan.line has placeholders'),
            ('markup in a text', dict(de=dict(GERMAN, **{'web.go': '<b>Los</b>'})), 'de.json: web.go holds "<"'),
            ('a key of the page missing', dict(page='<b data-i18n="web.stop"></b>\n'), 'the page names web.stop'),
            ('a key of a view file missing', dict(script="t('web.stop');\n"), 'the page names web.stop'),
        ]
        for what, tree, needle in cases:
            with self.subTest(what):
                self.check(False, needle, **tree)

    def test_keys_of_the_cpp_sources(self):
        cases = [
            ('tr of a key the catalog lacks', {'main.cpp': 'auto x = tr("web.stop");\n'}, False, 'gui/main.cpp:1: tr("web.stop")'),
            ('tr with spaces, on a later line', {'main.cpp': '\n\nauto x = tr( "web.stop" );\n'}, False, 'gui/main.cpp:3'),
            ('a literal that is no key', {'view.hpp': 'auto x = tr("Cancel");\n'}, False, '"Cancel" is not a translation key'),
            ('tr_or of a literal that is no key', {'main.cpp': 'auto x = tr_or("Cancel", "Cancel");\n'}, False, 'not a translation key'),
            ('tr_or of a key the catalog lacks', {'main.cpp': 'auto x = tr_or("cloud.root", "Files");\n'}, True, ''),
            ('a key formed at run time', {'main.cpp': 'auto x = tr("bn." + name);\n'}, True, ''),
            ('a test asking for a missing key', {'tests/i18n_test.cpp': 'EXPECT_EQ(tr("cloud.root"), "cloud.root");\n'}, True, ''),
            ('a name that only ends in tr', {'main.cpp': 'auto x = str("Cancel");\n'}, True, ''),
        ]
        for what, sources, ok, needle in cases:
            with self.subTest(what):
                self.check(ok, needle, sources=sources)

    def test_usage(self):
        with tempfile.TemporaryDirectory() as tmp:
            make_tree(Path(tmp))
            rc, out = run(Path(tmp), extra=['--cpp', str(Path(tmp) / 'no-such-folder')])
        self.assertEqual(rc, 2, out)


if __name__ == '__main__':
    unittest.main(verbosity=2)
