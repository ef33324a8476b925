# SPDX-License-Identifier: Apache-2.0
"""pytest's set-up for the tests of quibex-device's Python: its package,
device/quibex_device, imported from the source tree."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(TOP / "device"))


@pytest.fixture
def top() -> Path:
    """The source tree."""
    return TOP
