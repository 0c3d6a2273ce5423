"""Running the suite against the Windows build: velmora.exe and the helper programs start through
Wine, paths handed to them are Windows paths, and each pytest worker has a Wine prefix and a
wineserver of its own.

The suite runs under Wine when VELMORA_BIN names an .exe (scripts/test-windows.sh sets it)."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path, PurePosixPath

# Wine shows the Linux root as drive Z:.
HOST_DRIVE = "Z:"


def is_windows_program(path) -> bool:
    return str(path).lower().endswith(".exe")


def windows_path(path) -> str:
    """The Windows form of a Linux path, the way a Windows user would type it: absolute paths on
    drive Z:, relative ones with backslashes."""
    text = str(path)
    if PurePosixPath(text).is_absolute():
        return HOST_DRIVE + text.replace("/", "\\")
    return text.replace("/", "\\")


def copy_prefix(source: Path, target: Path):
    """A prefix of its own at little cost: hard links, except for the registry files, which
    Wine rewrites in place when a file has more than one link."""
    shutil.copytree(source, target, symlinks=True, copy_function=os.link,
                    ignore=shutil.ignore_patterns("*.reg", "wineserver"))
    for registry in source.glob("*.reg"):
        shutil.copy2(registry, target / registry.name)


def base_prefix() -> Path:
    return Path(os.environ.get("WINEPREFIX", Path.home() / ".wine"))


class WorkerSession:
    """One pytest worker's Wine session: a copy of the base prefix and its own wineserver, kept
    up for the whole run so that no program pays for starting one, and apart from the other
    workers' sessions."""

    def __init__(self):
        source = base_prefix()
        if not (source / "system.reg").exists():
            raise RuntimeError(f"{source} has no registry on disk (its wineserver saves it when it ends)")
        self.folder = Path(tempfile.mkdtemp(prefix="velmora-wine-worker-"))
        copy_prefix(source, self.folder / "prefix")
        os.environ["WINEPREFIX"] = str(self.folder / "prefix")
        subprocess.run(["wineserver", "-p"], check=True, timeout=30, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        subprocess.run(["wineserver", "-k"], timeout=60)
        shutil.rmtree(self.folder, ignore_errors=True)
