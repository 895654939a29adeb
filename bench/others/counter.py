#!/usr/bin/python3
"""A page-hit counter in Python, for the benchmark's comparison: shows the
count in COUNT_FILE as digit pictures and stores the count plus one, under a
lock on the file, flushed to disk before the lock is let go.

    counter.py COUNT_FILE
"""
import fcntl
import os
import re
import sys


def main():
    path = sys.argv[1]
    fd = os.open(path, os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        match = re.match(rb"\s*(\d+)", os.read(fd, 32))
        count = match.group(1).decode() if match else "1"
        following = str(int(count) + 1).encode()
        os.pwrite(fd, following, 0)
        os.ftruncate(fd, len(following))
        os.fsync(fd)
    finally:
        os.close(fd)
    sys.stdout.write("".join(f'<IMG SRC="/Images/Count-GIFs/{d}.Gif" BORDER="0">' for d in count))


main()
