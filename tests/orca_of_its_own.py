"""Starts Orca as its launcher, /usr/bin/orca, does, but beside any other.

Usage: python3 orca_of_its_own.py
The launcher looks for every other Orca of the same user on the machine
(`pgrep -u UID -x orca`): without --replace it refuses to start when it
finds one, and with --replace it kills each one (SIGKILL), be it a blind
developer's own screen reader or another test's. This starts the same Orca,
with the settings of this HOME, and looks for none. Nor does any launcher
find this one: its process keeps the name of its interpreter, while they
look for the name "orca". Which display, buses and speech server it uses is
the environment's.
"""
import sys

from orca import orca

manager = orca.getSettingsManager()
if not manager:
    sys.exit("Orca's settings manager did not start")
manager.activate(None, {})
sys.path.insert(0, manager.getPrefsDir())
sys.exit(orca.main())
