# SPDX-License-Identifier: Apache-2.0
"""python3 -m quibex_device: quibex-device (device/quibex-device runs it)."""

import os
import signal
import sys

from .cli import main
from .processes import STOP_SIGNALS

status = main(sys.argv[1:])
# The status stands: a stop signal from here on is ignored. (Python's own
# end would give the signals that it handles their default action back,
# and one that came then would end quibex-device with another status.)
for signum in STOP_SIGNALS:
    signal.signal(signum, signal.SIG_IGN)
try:
    sys.stdout.flush()
except BrokenPipeError:
    # Its reader has gone: nothing more to say, and nothing to say it with.
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
sys.exit(status)
