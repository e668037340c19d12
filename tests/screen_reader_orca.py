"""Drives QUORVEL by keys alone under Orca and checks what Orca spoke.

Usage: screen_reader_orca.py QUORVEL BOARD SLOW_BOARD WORK_DIR SD_GENERIC
Runs on a display with an AT-SPI bus (with-accessibility-bus.sh). Starts
openbox, a speech-dispatcher of its own whose one output module appends each
utterance to WORK_DIR/speech.txt, an Orca of its own speaking through it
(beside any other Orca, which it leaves alone), a real board on an ephemeral
port, a scripted board (SLOW_BOARD) that answers late, and QUORVEL;
everything they write goes to WORK_DIR.
"""
import atexit
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

quorvel, board, slow_board, work, generic = sys.argv[1:6]
speech = os.path.join(work, "speech.txt")
# How soon Orca must speak what a key brought: a user waits no longer.
SPEAKS_WITHIN = 3
# How long a program may take to start on a loaded machine.
STARTS_WITHIN = 30
started = []


def fail(message):
    print("FAIL:", message)
    print("Orca spoke:")
    print(heard(0))
    # What the screen showed then, where ImageMagick is there to take it.
    subprocess.run(["import", "-window", "root", os.path.join(work, "failed.png")],
                   stderr=subprocess.DEVNULL, check=False)
    sys.exit(1)


def start(name, command, **options):
    with open(os.path.join(work, name + ".log"), "w") as log:
        process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, **options)
    started.append(process)
    return process


def stop_all():
    for process in reversed(started):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


atexit.register(stop_all)


def wait_for(what, seconds, done, spoken_since=None):
    """Waits until `done()`; a failure says what Orca spoke since the size
    `spoken_since` of the speech file, when given."""
    end = time.monotonic() + seconds
    while not done():
        if time.monotonic() > end:
            said = "" if spoken_since is None else f"; Orca said: {heard(spoken_since)!r}"
            fail(f"{what}, within {seconds} s{said}")
        time.sleep(0.05)


def spoken_bytes():
    try:
        return os.path.getsize(speech)
    except FileNotFoundError:
        return 0


def heard(mark):
    """What Orca spoke since `mark` (a size of the speech file), on one line."""
    try:
        with open(speech, "rb") as f:
            f.seek(mark)
            text = f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""
    return " ".join(text.split())


def quiet():
    """Waits until Orca has stopped speaking for a moment: what it says as
    the keyboard lands somewhere must not be read as what the next key
    brought."""
    end = time.monotonic() + 10
    size, since = spoken_bytes(), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.1)
        if spoken_bytes() != size:
            size, since = spoken_bytes(), time.monotonic()
        elif time.monotonic() - since >= 0.7:
            return
    fail("Orca never stopped speaking")


def xdotool(*arguments):
    subprocess.run(["xdotool", *arguments], check=True, stdout=subprocess.DEVNULL)


def keys(*names):
    for name in names:
        xdotool("key", "--clearmodifiers", name)


def type_text(text):
    """Types `text` once Orca is quiet, at a typist's pace: Qt waits 100 ms
    for Orca to take or leave each key, and then hands the key on either
    way, so that keys typed faster than a busy Orca answers come out of
    step with its answers."""
    quiet()
    xdotool("type", "--delay", "100", text)


def hears(what, action, *expected, absent=()):
    """Does `action` and checks that Orca then speaks every one of
    `expected` (case-insensitive) and none of `absent`."""
    quiet()
    mark = spoken_bytes()
    action()

    def spoken():
        now = heard(mark).lower()
        return all(e.lower() in now for e in expected)

    wait_for(f"Orca did not speak {expected!r} {what}", SPEAKS_WITHIN, spoken, mark)
    quiet()
    now = heard(mark)
    for word in absent:
        if word.lower() in now.lower():
            fail(f"Orca spoke {word!r} {what}: {now!r}")
    print(f"{what}: {now}")


# The window manager, which gives the window the keyboard as a desktop does.
wm = start("openbox", ["openbox", "--sm-disable"])
wait_for("openbox did not take over the display", STARTS_WITHIN, lambda: subprocess.run(
    ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True,
    text=True).stdout.find("window id") >= 0)

# A speech-dispatcher of this test's own, with one output module that
# writes instead of speaking.
config = os.path.join(work, "speech-dispatcher")
os.makedirs(os.path.join(config, "modules"))
with open(os.path.join(config, "speechd.conf"), "w") as f:
    f.write('AddModule "capture" "sd_generic" "capture.conf"\n'
            'DefaultModule capture\n'
            'LanguageDefaultModule "en" "capture"\n'
            'DefaultLanguage "en"\n'
            # It plays nothing, but must open a device: ALSA's null one.
            'AudioOutputMethod "alsa"\n'
            'AudioALSADevice "null"\n')
with open(os.path.join(config, "modules", "capture.conf"), "w") as f:
    f.write('GenericExecuteSynth "printf %%s \\"$DATA\\" >> \'%s\' && echo >> \'%s\'"\n'
            'GenericLanguage "en" "en" "utf-8"\n'
            'AddVoice "en" "MALE1" "capture"\n' % (speech, speech))
speech_socket = os.path.join(work, "speechd.sock")
start("speech-dispatcher", [
    "speech-dispatcher", "--run-single", "--timeout", "0", "--config-dir", config,
    "--module-dir", os.path.dirname(generic), "--communication-method", "unix_socket",
    "--socket-path", speech_socket, "--log-dir", work, "--pid-file",
    os.path.join(work, "speech-dispatcher.pid")])
wait_for("speech-dispatcher did not open its socket", STARTS_WITHIN,
         lambda: os.path.exists(speech_socket))

# Orca, with a home of its own: default settings, and this speech-dispatcher.
home = os.path.join(work, "home")
os.makedirs(home)
orca_environment = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                        XDG_DATA_HOME=os.path.join(home, "data"),
                        XDG_CACHE_HOME=os.path.join(home, "cache"), GSETTINGS_BACKEND="memory",
                        SPEECHD_ADDRESS="unix_socket:" + speech_socket)
# Keys are not echoed: each echo is cut short by what the key brings, and
# speech-dispatcher's generic module, cut short that often, now and then
# runs a command made of whatever its buffer held.
orca_settings = os.path.join(home, "data", "orca")
os.makedirs(orca_settings)
with open(os.path.join(orca_settings, "user-settings.conf"), "w") as f:
    json.dump({"general": {"enableKeyEcho": False, "enableEchoByCharacter": False,
                           "enableEchoByWord": False},
               "profiles": {"default": {"profile": ["Default", "default"]}},
               "pronunciations": {}, "keybindings": {}}, f)
# Another Orca of the same user, such as a developer's own screen reader, as
# Orca's launcher finds it: a process named "orca". The test's Orca starts
# beside it, and leaves it running; it is checked, and stopped, once the
# test's Orca is on, as the launcher kills or refuses as it starts.
shutil.copy("/bin/sleep", os.path.join(work, "orca"))
other_orca = start("other-orca", [os.path.join(work, "orca"), "infinity"])
start("orca", [sys.executable, os.path.join(os.path.dirname(__file__), "orca_of_its_own.py")],
      env=orca_environment)
wait_for("Orca did not say it was on", STARTS_WITHIN,
         lambda: "screen reader on" in heard(0).lower())
if other_orca.poll() is not None:
    fail(f"the other Orca on the machine has gone (exit status {other_orca.returncode})")
other_orca.terminate()

# A real board, on a port of its own.
board_log = os.path.join(work, "board.log")
start("board", [board, "--listen", "127.0.0.1:0", "--db", os.path.join(work, "board.db"),
                "--min-free-space", "0", "--threads", "2"])


def board_port():
    with open(os.path.join(work, "board.log"), encoding="utf-8") as f:
        found = re.search(r"listening on 127\.0\.0\.1:(\d+)", f.read())
    return found and found.group(1)


wait_for("the board did not start", STARTS_WITHIN, board_port)
port = board_port()


def open_window(name, language=None, host_field="ip text"):
    """Starts QUORVEL, in the environment's language or under `language`
    (the variables that set it), and waits until Orca has spoken its host
    field."""
    environment = dict(os.environ)
    if language:
        environment = {k: v for k, v in environment.items()
                       if k not in ("LANG", "LANGUAGE") and not k.startswith("LC_")}
        environment.update(language)
    client = start(name, [quorvel], env=environment)

    def window():
        found = subprocess.run(["xdotool", "search", "--name", "^QUORVEL$"],
                               capture_output=True, text=True).stdout.split()
        return found[0] if found and client.poll() is None else None

    mark = spoken_bytes()
    wait_for("the window did not appear", STARTS_WITHIN, window)
    xdotool("windowactivate", window())
    wait_for("Orca did not speak the host field", STARTS_WITHIN,
             lambda: host_field.lower() in heard(mark).lower())
    return client


def caught_up(what, *expected):
    """Asks Orca where the keyboard is, and waits for the answer: Orca
    handles what the window tells it in order, so once it answers, it has
    handled all that came before, such as the text just typed, and what the
    next key brings is heard on time."""
    hears(f"where the keyboard is, {what}", lambda: keys("KP_Enter"), *expected)


def connect(to_port, port_field="port (deafult 1000) text", button="Connect push button"):
    """Types the address and goes to Connect, which Return then presses. On
    a fresh start, the first Tab into the port field is heard as any other."""
    type_text("127.0.0.1")
    hears("at the port field", lambda: keys("Tab"), port_field)
    type_text(to_port)
    hears("on Connect", lambda: keys("Tab"), button)


def board_requests():
    """The requests that the real board has logged so far."""
    with open(board_log, encoding="utf-8") as f:
        return re.findall(r"^\S+ (?:index|search|post) .*$", f.read(), re.MULTILINE)


def presses_nothing(button, *more_absent):
    """KP_Enter is Orca's where am I: on `button`, Orca says where the
    keyboard is, and the button is not pressed, so that the board gets no
    request and nothing that a press brings is heard."""
    before = board_requests()
    hears(f"at where am I on {button}", lambda: keys("KP_Enter"), f"{button} push button",
          absent=("notification", "Writing post", "Request text") + more_absent)
    if board_requests() != before:
        fail(f"where am I on {button} sent the board {board_requests()[len(before):]!r}")


open_window("quorvel")
connect(port)
presses_nothing("Connect", "ip text")
hears("after Connect", lambda: keys("Return"), "1 post on the board", "welcome",
      absent=("No answer",))
type_text("welcome")
caught_up("after typing", "welcome")
hears("after Search", lambda: keys("Return"), "Posts named")
# Tab after Post reaches the reply, which Orca reads from its first line.
hears("in the reply", lambda: keys("Tab", "Tab", "Tab", "Tab"), "result")
hears("at Down in the reply", lambda: keys("Down"), "Posts named", absent=("result",))
# Qt hands each key to Orca before it handles it, and a key that Orca is slow
# to hand back can come after the next: each key waits for what the one
# before it brought.
hears("back on Post", lambda: keys("shift+Tab"), "Post push button")
presses_nothing("Post")
hears("back on Search", lambda: keys("shift+Tab"), "Search push button")
presses_nothing("Search")
hears("back on Home", lambda: keys("shift+Tab"), "Home push button")
presses_nothing("Home")
hears("on to Post", lambda: keys("Tab", "Tab"), "Post push button")
hears("at Post", lambda: keys("Return"), "Writing post", "welcome")
type_text("heard by orca")
caught_up("after typing the article", "heard by orca")
hears("on Upload", lambda: keys("Tab"), "Upload push button")
presses_nothing("Upload")
hears("on Cancel", lambda: keys("Tab"), "Cancel push button")
presses_nothing("Cancel")
# Orca+KP_Enter reads the window's title: the composer stays open, and
# Shift+Tab goes back from Cancel to Upload.
hears("at Orca's read the title on Cancel", lambda: keys("Insert+KP_Enter"),
      absent=("Request text",))
hears("back on Upload", lambda: keys("shift+Tab"), "Upload push button")
hears("after Upload", lambda: keys("Return"), "Stored post")

# A Connect that fails does not sound like one that worked.
keys("alt+F4")
wait_for("the window did not close", STARTS_WITHIN, lambda: started[-1].poll() is not None)
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    nobody = str(s.getsockname()[1])
open_window("quorvel-refused")
connect(nobody)
hears("after a refused Connect", lambda: keys("Return"), "No answer from", "refused",
      absent=("Reply",))

# The same under German: the notice is the translation's, as Orca speaks it.
keys("alt+F4")
wait_for("the window did not close", STARTS_WITHIN, lambda: started[-1].poll() is not None)
open_window("quorvel-german", {"LANG": "de_DE.UTF-8", "LANGUAGE": "de"}, "Host text")
connect(nobody, "Port (Standard: 1000) text", "Verbinden push button")
hears("after a refused Connect under German", lambda: keys("Return"), "Keine Antwort von",
      "Port " + nobody, "Um eine andere Adresse zu verwenden, muss QUORVEL neu gestartet werden",
      absent=("No answer", "must be started again"))

# A board that answers only after a while: the wait is heard, then the reply.
keys("alt+F4")
wait_for("the window did not close", STARTS_WITHIN, lambda: started[-1].poll() is not None)
with open(os.path.join(work, "slow-reply.txt"), "w") as f:
    f.write("the slow board's index\nemoji\U0001F600 E\u0301lan \U0001F468\u200D\U0001F469"
            "\u200D\U0001F467 read whole\n\U0001F600xyz\n")
slow = subprocess.Popen([slow_board, os.path.join(work, "slow-reply.txt"),
                         os.path.join(work, "slow-requests.log"), "2500"],
                        stdout=subprocess.PIPE, text=True)
started.append(slow)
slow_port = slow.stdout.readline().strip()
open_window("quorvel-slow")
connect(slow_port)
mark = spoken_bytes()
hears("during a long wait", lambda: keys("Return"), f"Waiting for 127.0.0.1 port {slow_port}")
wait_for("Orca did not speak the slow board's index after the wait", 10,
         lambda: "the slow board" in heard(mark))
# Emoji, a joined sequence and a combining mark in the reply, which a
# screen reader counts in whole characters: Down reads each line whole.
hears("in the slow board's reply", lambda: keys("Tab", "Tab", "Tab", "Tab"), "slow board")
hears("at Down onto the emoji line", lambda: keys("Down"),
      "emoji\U0001F600 ", "lan \U0001F468\u200D\U0001F469\u200D\U0001F467 read whole")
hears("at Down onto the line that an emoji begins", lambda: keys("Down"), "\U0001F600xyz")
# An Upload whose answer cannot be read leaves the post unsure: the
# keyboard goes to the notice, the next Return dismisses it, and one in
# the article again sends nothing but says that Upload again sends the post
# a second time, which the next Upload does.
keys("alt+F4")
wait_for("the window did not close", STARTS_WITHIN, lambda: started[-1].poll() is not None)
unsure_reply = os.path.join(work, "unsure-reply.txt")
with open(unsure_reply, "w") as f:
    f.write("the scripted board's index\n")
unsure = subprocess.Popen([slow_board, unsure_reply, os.path.join(work, "unsure-requests.log")],
                          stdout=subprocess.PIPE, text=True)
started.append(unsure)
unsure_port = unsure.stdout.readline().strip()


def answer_posts(reply):
    """Has the scripted board answer `reply` (bytes) from now on."""
    with open(unsure_reply, "wb") as f:
        f.write(reply)
    unsure.send_signal(signal.SIGHUP)
    if unsure.stdout.readline().strip() != "reread":
        fail("the scripted board did not read its reply again")


open_window("quorvel-unsure")
connect(unsure_port)
hears("after Connect", lambda: keys("Return"), "the scripted board")
type_text("carol")
caught_up("after typing the name", "carol")
hears("on to Post", lambda: keys("Tab", "Tab", "Tab"), "Post push button")
hears("at Post", lambda: keys("Return"), "Writing post: carol")
type_text("said once")
caught_up("after typing the article", "said once")
answer_posts(b"\xff")
hears("after an Upload whose answer cannot be read", lambda: keys("Return"),
      "may have been stored", "Dismiss push button")
presses_nothing("Dismiss")
hears("at Return on Dismiss", lambda: keys("Return"), "Writing post: carol text")
hears("at Return in the article again", lambda: keys("Return"),
      "Upload again sends it a second time", "Dismiss push button", absent=("The board answered",))
hears("at Return on Dismiss again", lambda: keys("Return"), "Writing post: carol text")
answer_posts(b"Stored post #2 under \"carol\".\n")
hears("at Upload asked for", lambda: keys("Return"), "The board answered: Stored post #2")
unsure.terminate()
unsure.wait()
with open(os.path.join(work, "unsure-requests.log"), encoding="utf-8") as f:
    sent = f.read().splitlines()
if sent != ["index", "post_carol_said once", "post_carol_said once"]:
    fail(f"the scripted board got {sent!r}")

print("Orca: passed")
