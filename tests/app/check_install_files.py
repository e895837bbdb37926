#!/usr/bin/env python3
"""Installs the build into a scratch directory, as a package build would (DESTDIR, prefix /usr),
and checks what a desktop needs from it: the binary, the desktop entry, the AppStream metadata
and the hicolor icons, each where desktops look, each valid, and all naming one another.

Usage: check_install_files.py BUILD_DIR PROJECT_VERSION
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

APP_ID = "org.orvalune.Orvalune"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def run(*command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print("$ " + " ".join(command))
    if result.stdout:
        print(result.stdout.rstrip())
    return result


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def desktop_entry(path):
    entry = {}
    with open(path, encoding="utf-8") as f:
        group = None
        for line in f:
            line = line.strip()
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                entry[key.strip()] = value.strip()
    return entry


def main():
    build_dir, version = sys.argv[1], sys.argv[2]
    scratch = tempfile.mkdtemp(prefix="orvalune-install-")
    try:
        env = dict(os.environ, DESTDIR=scratch)
        result = subprocess.run(["cmake", "--install", build_dir, "--prefix", "/usr"], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        print(result.stdout.rstrip())
        if result.returncode != 0:
            fail("cmake --install failed")
            return
        check(os.path.join(scratch, "usr"), version)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def check(prefix, version):
    share = os.path.join(prefix, "share")
    binary = os.path.join(prefix, "bin", "orvalune")
    desktop = os.path.join(share, "applications", APP_ID + ".desktop")
    metainfo = os.path.join(share, "metainfo", APP_ID + ".metainfo.xml")
    icons = {size: os.path.join(share, "icons", "hicolor", f"{size}x{size}", "apps", APP_ID + ".png")
             for size in ICON_SIZES}
    scalable = os.path.join(share, "icons", "hicolor", "scalable", "apps", APP_ID + ".svg")

    for path in [binary, desktop, metainfo, scalable, *icons.values()]:
        if not os.path.isfile(path):
            fail("not installed: " + os.path.relpath(path, prefix))
    if os.path.isfile(binary) and not os.access(binary, os.X_OK):
        fail("the binary is not executable")
    # An icon in the wrong folder is scaled by the desktop, or skipped by the icon cache.
    for size, path in icons.items():
        if os.path.isfile(path) and png_size(path) != (size, size):
            fail(f"{os.path.relpath(path, prefix)} is {png_size(path)}, not a {size}x{size} PNG")
    if os.path.isfile(scalable):
        ElementTree.parse(scalable)
    if failures:
        return

    # desktop-file-validate exits 0 on warnings; a warning there is a key some desktop ignores.
    result = run("desktop-file-validate", desktop)
    if result.returncode != 0 or re.search(r"^.*: (error|warning): ", result.stdout, re.M):
        fail("desktop-file-validate rejects the desktop entry")
    # Without --pedantic, appstreamcli fails on errors and warnings and lets infos pass; on the
    # tree it also checks the metainfo against the desktop entry it launches.
    if run("appstreamcli", "validate-tree", "--no-net", "--explain", prefix).returncode != 0:
        fail("appstreamcli rejects the metainfo")

    # The files must name one another: a software centre finds the entry through the metainfo,
    # a desktop finds the icon and the program through the entry.
    entry = desktop_entry(desktop)
    if entry.get("Icon") != APP_ID:
        fail(f"the desktop entry names icon {entry.get('Icon')!r}, installed is {APP_ID!r}")
    if entry.get("Exec", "").split(" ")[0] != os.path.basename(binary):
        fail(f"the desktop entry runs {entry.get('Exec')!r}, installed is {os.path.basename(binary)!r}")
    component = ElementTree.parse(metainfo).getroot()
    if component.findtext("id") != APP_ID:
        fail(f"the metainfo's id is {component.findtext('id')!r}")
    launchables = [e.text for e in component.findall("launchable[@type='desktop-id']")]
    if launchables != [os.path.basename(desktop)]:
        fail(f"the metainfo launches {launchables}, installed is {os.path.basename(desktop)!r}")
    if [e.text for e in component.findall("provides/binary")] != [os.path.basename(binary)]:
        fail("the metainfo does not provide the installed binary")
    releases = component.findall("releases/release")
    if not releases or releases[0].get("version") != version:
        newest = releases[0].get("version") if releases else None
        fail(f"the metainfo's newest release is {newest!r}, the project is {version!r}")
    if not component.findall("screenshots/screenshot/image"):
        fail("the metainfo has no screenshot")


if __name__ == "__main__":
    main()
    if failures:
        print(f"{len(failures)} problem(s) with the installed files")
        sys.exit(1)
    print("installed files are complete and valid")
