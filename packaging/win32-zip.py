#!/usr/bin/env python3
"""Writes the Windows zip from the Windows build's staged install tree, so
that the same files give the same bytes: every folder and file an entry of
its own, in the order of their names; each dated SOURCE_DATE_EPOCH, in UTC;
folders and programs mode 0755, the rest 0644; no owner and no extra fields.

    SOURCE_DATE_EPOCH=SECONDS python3 packaging/win32-zip.py STAGE_DIR ZIP
"""
import os
import stat
import sys
import time
import zipfile

# A zip's dates begin with 1980.
ZIP_EPOCH = 315532800


def entries(stage):
    """(name, path) of everything under stage; folders' names end in '/'."""
    found = []
    for root, dirs, files in os.walk(stage):
        for name in dirs + files:
            path = os.path.join(root, name)
            mode = os.lstat(path).st_mode
            rel = os.path.relpath(path, stage).replace(os.sep, "/")
            if stat.S_ISDIR(mode):
                found.append((rel + "/", path))
            elif stat.S_ISREG(mode):
                found.append((rel, path))
            else:
                sys.exit(f"win32-zip.py: {path} is neither a file nor a folder")
    # A folder's name is its entries' prefix, so each folder comes before
    # what it holds.
    return sorted(found)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    stage, target = sys.argv[1], sys.argv[2]
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    date_time = time.gmtime(max(epoch, ZIP_EPOCH))[:6]
    partial = target + ".part"
    with zipfile.ZipFile(partial, "w") as archive:
        for name, path in entries(stage):
            info = zipfile.ZipInfo(name, date_time)
            info.create_system = 3  # Unix, whose modes the entries carry
            if name.endswith("/"):
                info.external_attr = (stat.S_IFDIR | 0o755) << 16 | 0x10  # MS-DOS folder
                archive.writestr(info, b"", zipfile.ZIP_STORED)
                continue
            program = os.stat(path).st_mode & stat.S_IXUSR
            info.external_attr = (stat.S_IFREG | (0o755 if program else 0o644)) << 16
            with open(path, "rb") as f:
                archive.writestr(info, f.read(), zipfile.ZIP_DEFLATED, 9)
    os.replace(partial, target)


if __name__ == "__main__":
    main()
