"""Lays out the stand-in core (qz-testcore) as the application's bundled core.

The executable is copied into <resource_dir>/core/ beside a "core-manifest.json" that names it
with its size and SHA-256, the layout the application's core binary check accepts. CTest puts
the stand-in core's path in QZ_TESTCORE_PATH.
"""

import hashlib
import json
import os
import shutil


def testcore_path():
    """The stand-in core built with the tests."""
    path = os.environ.get("QZ_TESTCORE_PATH", "")
    if not path:
        raise RuntimeError("QZ_TESTCORE_PATH is not set (run the test through ctest)")
    return path


def write_core_bundle(resource_dir, core_executable=None, name=None):
    """Copies the core into <resource_dir>/core/<name> with its manifest; returns the copy."""
    core_executable = core_executable or testcore_path()
    core_dir = os.path.join(resource_dir, "core")
    os.makedirs(core_dir, exist_ok=True)
    target = os.path.join(core_dir, name or os.path.basename(core_executable))
    shutil.copyfile(core_executable, target)
    os.chmod(target, 0o755)
    digest = hashlib.sha256()
    with open(target, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 16), b""):
            digest.update(chunk)
    manifest = {
        "binary": {
            "name": os.path.basename(target),
            "size": os.path.getsize(target),
            "sha256": digest.hexdigest(),
        }
    }
    with open(os.path.join(core_dir, "core-manifest.json"), "w") as f:
        json.dump(manifest, f, indent=2)
        f.write("\n")
    return target
