# SPDX-License-Identifier: Apache-2.0
"""python3 -m quibex_device: quibex-device (device/quibex-device runs it)."""

import os
import sys

from .cli import main

status = main(sys.argv[1:])
try:
    sys.stdout.flush()
except BrokenPipeError:
    # Its reader has gone: nothing more to say, and nothing to say it with.
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
sys.exit(status)
