"""Starts QUORVEL and listens to it over AT-SPI while xdotool drives its window.

Usage: screen_reader.py QUORVEL PORT BOARD_PID WORK_DIR
WORK_DIR holds reply.txt, the board's reply; QUORVEL's output goes there.
"""
import atexit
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
heard = []  # (event type, role of its source, its text or its children's names)


def described(accessible):
    """The role of `accessible` and what a reader would say of it."""
    try:
        role = accessible.getRoleName()
        words = [accessible.name or ""]
        words += [child.name or "" for child in accessible if child is not None]
        return role, " ".join(w for w in words if w)
    except Exception:  # the object may be gone by now
        return "gone", ""


def listen(event):
    role, words = described(event.source)
    if event.type.startswith("object:text-changed"):
        words = str(event.any_data)
    elif not event.detail1:
        return
    heard.append((event.type, role, words))


def pump(seconds, done):
    """Lets AT-SPI's events in until `done()` or `seconds` have passed."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        if done():
            return True
        time.sleep(0.02)
    return done()


def application():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "quorvel":
            return app
    return None


def reply_labels(app):
    found = []

    def walk(node, depth):
        if node is None or depth > 12:
            return
        if node.getRole() == pyatspi.ROLE_LABEL:
            try:
                found.append((node, node.queryText()))
            except NotImplementedError:
                found.append((node, None))
        for child in node:
            walk(child, depth + 1)

    walk(app, 0)
    return found


def xdotool(*arguments):
    subprocess.run(["xdotool", *arguments], check=True, stdout=subprocess.DEVNULL)


def fail(message):
    print("FAIL:", message)
    print("heard:", *heard, sep="\n  ")
    sys.exit(1)


# Listening before the program starts: Qt asks which events are listened
# to as it joins the bus, and one registered while it joins can be missed.
pyatspi.Registry.registerEventListener(
    listen, "object:state-changed:showing", "object:text-changed:insert")
pump(0.5, lambda: False)
with open(os.path.join(work, "stdout.txt"), "w") as out, \
        open(os.path.join(work, "stderr.txt"), "w") as err:
    client = subprocess.Popen([quorvel], stdout=out, stderr=err)
atexit.register(client.kill)
if not pump(30, lambda: application() is not None):
    fail("quorvel never appeared on the accessibility bus")
xdotool("search", "--sync", "--name", "^QUORVEL$")
# The window is a frame with the title as its name, which Orca reads as the
# window's title.
if not pump(10, lambda: any(w is not None and w.getRoleName() == "frame" and w.name == "QUORVEL"
                            for w in application())):
    fail("the window is not a frame named QUORVEL: " +
         repr([(w.getRoleName(), w.name) for w in application() if w is not None]))
time.sleep(0.5)
xdotool("type", "--delay", "20", "127.0.0.1")
xdotool("key", "Tab")
xdotool("type", "--delay", "20", port)
xdotool("key", "Return")


def reply_read():
    for label, text in reply_labels(application()):
        if text is not None and text.getText(0, -1) == reply:
            return label
    return None


if not pump(20, lambda: reply_read() is not None):
    fail("no label's Text interface reads the reply: " +
         repr([(l.name, t and t.getText(0, -1)) for l, t in reply_labels(application())]))
reply_label = reply_read()
if reply_label.name == "Reply" or (reply_label.name and reply_label.name != reply):
    fail("the reply's name would be read instead of its text: " + repr(reply_label.name))

# The Text interface counts whole characters (code points) as Python does:
# each one, an emoji's, a joiner's and a combining mark's too, is read at
# its own offset, and the caret and a line are where a screen reader looks.
text = reply_label.queryText()
if text.characterCount != len(reply):
    fail(f"{text.characterCount} characters counted for {len(reply)}")
read = [text.getText(i, i + 1) for i in range(len(reply))]
if read != list(reply):
    fail("characters read one at a time: " + repr(read))
second = reply.index("second")
line = text.getTextAtOffset(second + 8, pyatspi.TEXT_BOUNDARY_LINE_START)
if tuple(line) != (reply[second:], second, len(reply)):
    fail("the second line: " + repr(line))
emoji = reply.index("\U0001F600")
text.setCaretOffset(emoji + 1)
if text.caretOffset != emoji + 1 or text.getText(text.caretOffset, -1) != reply[emoji + 1:]:
    fail(f"the caret after the emoji: {text.caretOffset}")

# The request field has the keyboard: Return searches, and the new reply is
# announced as changed text.
xdotool("key", "Return")
if not pump(20, lambda: any(t.startswith("object:text-changed:insert") and "result:" in w
                            for t, _, w in heard)):
    fail("the new reply was not announced")

# With the board gone, the next search fails, and the notice says so as a
# notification.
os.kill(board_pid, signal.SIGTERM)
time.sleep(0.5)
xdotool("key", "Return")
if not pump(20, lambda: any(t == "object:state-changed:showing" and r == "notification" and
                            "No answer from" in w for t, r, w in heard)):
    fail("the notice did not show as a notification")

# A notice that comes while one is still shown is heard too.
def notifications():
    return sum(1 for t, r, w in heard if t == "object:state-changed:showing" and
               r == "notification" and "No answer from" in w)


xdotool("key", "Return")
if not pump(20, lambda: notifications() >= 2):
    fail("the notice over a notice was not heard as a notification")
print("screen reader: passed")
