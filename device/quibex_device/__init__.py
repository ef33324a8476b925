# SPDX-License-Identifier: Apache-2.0
"""quibex-device: the emulated device's host side."""
