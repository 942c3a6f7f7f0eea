"""Source of the quiet caller frames some tests hand to `overflow()`: a real
file (so the engine can read it) that defines nothing to wrap."""

import sys

frame = sys._getframe()
