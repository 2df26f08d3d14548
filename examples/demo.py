"""Runs the engine's main job on the sample workspace."""

import _tarv_core as core

print("tarv engine functions:")
for name in core.__all__:
    print("  " + name)
