"""Starts QUORVEL in each language and reads its views over AT-SPI.

Usage: languages.py QUORVEL PORT BOARD_PID WORK_DIR
WORK_DIR holds reply.txt, the board's reply; each run's output goes there.
"""
import os
import signal
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

quorvel, port, board_pid, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
with open(os.path.join(work, "reply.txt"), encoding="utf-8") as f:
    reply = f.read()

ENGLISH = {"connection": ["ip", "port (deafult 1000)", "Connect"],
           "main": ["QUORVEL", "Home", "Search", "Post"]}
GERMAN = {"connection": ["Host", "Port (Standard: 1000)", "Verbinden"],
          "main": ["QUORVEL", "Startseite", "Suchen", "Verfassen"]}
FRENCH = {"connection": ["Hôte", "Port (par défaut\u00a0: 1000)", "Se connecter"],
          "main": ["QUORVEL", "Accueil", "Rechercher", "Rédiger"]}
SPANISH = {"connection": ["Servidor", "Puerto (predeterminado: 1000)", "Conectar"],
           "main": ["QUORVEL", "Inicio", "Buscar", "Redactar"]}
ARABIC = {"connection": ["المضيف", "المنفذ (الافتراضي: 1000)", "اتصال"],
          "main": ["QUORVEL", "الرئيسية", "بحث", "منشور جديد"]}
JAPANESE = {"connection": ["ホスト", "ポート (既定値: 1000)", "接続"],
            "main": ["QUORVEL", "ホーム", "検索", "投稿"]}

# The environment each run gets (and nothing else of the language's
# variables), and the captions that it must show.
CASES = [
    ({"LC_ALL": "C"}, ENGLISH),
    ({"LANG": "POSIX", "LANGUAGE": "de"}, ENGLISH),  # LANGUAGE counts for no C locale
    ({"LANG": "en_US.UTF-8"}, ENGLISH),
    ({"LANG": "en_GB.UTF-8", "LANGUAGE": "en_GB:de"}, ENGLISH),
    ({"LC_ALL": "de_DE.UTF-8"}, GERMAN),
    ({"LANG": "en_US.UTF-8", "LANGUAGE": "fr_FR:en"}, FRENCH),
    ({"LANG": "C.UTF-8", "LC_MESSAGES": "es_ES.UTF-8"}, SPANISH),
    ({"LANG": "ja_JP.UTF-8"}, JAPANESE),
    ({"LANG": "pt_BR.UTF-8", "LANGUAGE": "pt_BR:de"}, GERMAN),  # the first that it speaks
    ({"LANG": "ar_EG.UTF-8"}, ARABIC),  # last: it stops the board
]


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def pump(seconds, done):
    """Lets AT-SPI's events in until `done()` or `seconds` have passed."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        if done():
            return True
        time.sleep(0.05)
    return done()


def application(pid):
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:  # an application that has just left
            continue
    return None


def shown(app, roles=(pyatspi.ROLE_LABEL, pyatspi.ROLE_PUSH_BUTTON)):
    """The elements with `roles` that show, top to bottom, as (node, name)."""
    found = []

    def walk(node, depth):
        if node is None or depth > 12:
            return
        try:
            showing = node.getState().contains(pyatspi.STATE_SHOWING)
            if node.getRole() in roles and showing and node.name:
                y = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).y
                found.append((y, node, node.name))
            children = list(node)
        except Exception:  # gone while read
            return
        for child in children:
            walk(child, depth + 1)

    walk(app, 0)
    return [(node, name) for _, node, name in sorted(found, key=lambda f: f[0])]


def captions(app):
    return [name for _, name in shown(app)]


def xdotool(*arguments):
    subprocess.run(["xdotool", *arguments], check=True, stdout=subprocess.DEVNULL)


def extents(node):
    return node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)


def check_arabic(app, label):
    """The layout runs right to left; the reply reads as the board sent it."""
    text = label.queryText()
    if text.getText(0, -1) != reply:
        fail("under Arabic the reply reads %r" % text.getText(0, -1))
    # Left to right on the screen, as its Latin letters run: the first
    # line's "!" stands right of its "W", not before it at the left.
    first = text.getCharacterExtents(0, pyatspi.DESKTOP_COORDS)
    mark = text.getCharacterExtents(reply.index("!"), pyatspi.DESKTOP_COORDS)
    if not mark[0] > first[0]:
        fail("under Arabic the reply's first line does not read left to right: "
             "W at %d, ! at %d" % (first[0], mark[0]))
    # A notice's Dismiss button stands at its left, as its text's end.
    os.kill(board_pid, signal.SIGTERM)
    time.sleep(0.5)
    xdotool("key", "Return")

    def notice():
        for node, name in shown(app):
            if name == "إغلاق":
                return node
        return None

    if not pump(20, lambda: notice() is not None):
        fail("under Arabic no notice showed with its Dismiss button: %r" % captions(app))
    dismiss = notice()
    words = [node for node, name in shown(app, (pyatspi.ROLE_LABEL,))
             if name.startswith("لا ردّ من")]
    if not words:
        fail("under Arabic the notice does not say it in Arabic: %r" % captions(app))
    if not extents(dismiss).x < extents(words[0]).x:
        fail("under Arabic the layout does not run right to left: Dismiss at %d, the "
             "notice's text at %d" % (extents(dismiss).x, extents(words[0]).x))


def run(environment, expected, number):
    env = {k: v for k, v in os.environ.items()
           if k not in ("LANG", "LANGUAGE") and not k.startswith("LC_")}
    env.update(environment)
    out_path = os.path.join(work, "stdout%d.txt" % number)
    with open(out_path, "wb") as out, open(os.path.join(work, "stderr%d.txt" % number),
                                           "wb") as err:
        client = subprocess.Popen([quorvel], stdout=out, stderr=err, env=env)
    try:
        if not pump(30, lambda: application(client.pid) is not None and
                    captions(application(client.pid)) == expected["connection"]):
            app = application(client.pid)
            fail("%s: the connection view reads %r, not %r" % (
                environment, app and captions(app), expected["connection"]))
        app = application(client.pid)
        xdotool("search", "--sync", "--pid", str(client.pid), "--name", "^QUORVEL$")
        time.sleep(0.3)
        xdotool("type", "--delay", "20", "127.0.0.1")
        xdotool("key", "Tab")
        xdotool("type", "--delay", "20", port)
        xdotool("key", "Return")

        def main_view():
            return captions(app)[:len(expected["main"])] == expected["main"]

        if not pump(20, main_view):
            fail("%s: the main view reads %r, not %r" % (environment, captions(app),
                                                         expected["main"]))
        with open(out_path, "rb") as out:
            written = out.read()
        said = ("Succesfully connected to ('127.0.0.1', %s)\nKilling connection...\n" %
                port).encode()
        if written != said:
            fail("%s: standard output holds %r, not %r" % (environment, written, said))
        if expected is ARABIC:
            reply_labels = [node for node in all_labels(app) if reads(node) == reply]
            if not reply_labels:
                fail("under Arabic no label reads the reply")
            check_arabic(app, reply_labels[0])
    finally:
        client.kill()
        client.wait()


def all_labels(app):
    found = []

    def walk(node, depth):
        if node is None or depth > 12:
            return
        if node.getRole() == pyatspi.ROLE_LABEL:
            found.append(node)
        for child in node:
            walk(child, depth + 1)

    walk(app, 0)
    return found


def reads(node):
    try:
        return node.queryText().getText(0, -1)
    except NotImplementedError:
        return None


pyatspi.Registry.registerEventListener(lambda event: None, "object:state-changed:showing")
pump(0.5, lambda: False)
for number, (environment, expected) in enumerate(CASES):
    run(environment, expected, number)
print("languages: passed")
