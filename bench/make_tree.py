"""Builds the file trees the benchmarks run on (run with /usr/bin/python3).

  make_tree.py audit FOLDER FILES TOTAL_BYTES   mixed sizes, sub-folders
  make_tree.py mixed FOLDER FILES TOTAL_BYTES   20 files of 64 MiB carrying
                                                 most bytes, the rest a
                                                 Pareto tail; sub-folders
  make_tree.py program FOLDER FILES             small files, a program folder
  make_tree.py small FOLDER FILES               files of 1 to 16 KiB, sub-folders
  make_tree.py sized FOLDER FILES BYTES         a program folder of FILES files
                                                 of BYTES each, 50 to a folder
  make_tree.py stale FOLDER COUNT               rewrites COUNT files of FOLDER
                                                 with other content and size
  make_tree.py big FILE BYTES                   one file of BYTES

Contents are slices of one random pool: digest and copy speed do not depend
on what the bytes are, and a pool is much faster than fresh random data.
Every choice is seeded, so two runs build the same trees.
"""
import math
import os
import random
import sys

POOL_SIZE = 64 << 20
_pool = None


def pool():
    global _pool
    if _pool is None:
        _pool = random.Random(7).randbytes(POOL_SIZE)
    return _pool


def write_slice(path, size, rng):
    data = pool()
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, POOL_SIZE)
            start = rng.randrange(0, POOL_SIZE - n + 1)
            f.write(data[start:start + n])
            left -= n


def folder_of(index, per_folder):
    """Two levels of sub-folders, about per_folder files in each; the first
    folder's worth of files lies at the top."""
    d = index // per_folder
    if d == 0:
        return ""
    return os.path.join("pkg%02d" % (d // 10), "mod%d" % (d % 10))


def audit_tree(root, files, total):
    rng = random.Random(11)
    # Log-uniform sizes from 1 KiB to 32 MiB, scaled to the total.
    raw = [math.exp(rng.uniform(math.log(1 << 10), math.log(32 << 20)))
           for _ in range(files)]
    scale = total / sum(raw)
    sizes = [max(1, int(s * scale)) for s in raw]
    sizes[-1] += total - sum(sizes)
    for i, size in enumerate(sizes):
        folder = os.path.join(root, folder_of(i, 40))
        os.makedirs(folder, exist_ok=True)
        write_slice(os.path.join(folder, "data%05d.bin" % i), size, rng)


def mixed_tree(root, files, total, large=20, large_size=64 << 20):
    """What a real program folder looks like: a few large files hold most of
    the bytes, the rest follow a heavy tail from about 1 KiB up; the large
    ones stand at seeded places in the walk, not at its start or end."""
    rng = random.Random(29)
    rest = total - large * large_size
    raw = [min(rng.paretovariate(1.1), 400) for _ in range(files - large)]
    scale = rest / sum(raw)
    sizes = [max(1, int(s * scale)) for s in raw]
    sizes[-1] += rest - sum(sizes)
    sizes += [large_size] * large
    rng.shuffle(sizes)
    for i, size in enumerate(sizes):
        folder = os.path.join(root, folder_of(i, 40))
        os.makedirs(folder, exist_ok=True)
        write_slice(os.path.join(folder, "data%05d.bin" % i), size, rng)


def program_file(root):
    """The folder with the program the updater stops and starts."""
    os.makedirs(root, exist_ok=True)
    prog = os.path.join(root, "bench_prog")
    with open(prog, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(prog, 0o755)


def program_tree(root, files):
    rng = random.Random(13)
    program_file(root)
    for i in range(1, files):
        folder = os.path.join(root, folder_of(i, 100))
        os.makedirs(folder, exist_ok=True)
        write_slice(os.path.join(folder, "file%06d.dat" % i),
                    rng.randrange(200, 16 << 10), rng)


def small_tree(root, files):
    rng = random.Random(23)
    for i in range(files):
        folder = os.path.join(root, folder_of(i, 100))
        os.makedirs(folder, exist_ok=True)
        write_slice(os.path.join(folder, "small%06d.bin" % i),
                    rng.randrange(1 << 10, (16 << 10) + 1), rng)


def sized_tree(root, files, size):
    rng = random.Random(29)
    program_file(root)
    for i in range(1, files + 1):
        folder = os.path.join(root, "part%02d" % (i // 50))
        os.makedirs(folder, exist_ok=True)
        write_slice(os.path.join(folder, "file%06d.dat" % i), size, rng)


def stale(root, count):
    rng = random.Random(17)
    paths = []
    for dirpath, _, names in os.walk(root):
        paths.extend(os.path.join(dirpath, n) for n in names
                     if n.startswith("file"))
    paths.sort()
    for path in rng.sample(paths, count):
        size = os.path.getsize(path)
        # The old version: other bytes and another size.
        write_slice(path, size + rng.randrange(1, 100), rng)


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    mode, target = argv[1], argv[2]
    if mode == "audit":
        audit_tree(target, int(argv[3]), int(argv[4]))
    elif mode == "mixed":
        mixed_tree(target, int(argv[3]), int(argv[4]))
    elif mode == "program":
        program_tree(target, int(argv[3]))
    elif mode == "small":
        small_tree(target, int(argv[3]))
    elif mode == "sized":
        sized_tree(target, int(argv[3]), int(argv[4]))
    elif mode == "stale":
        stale(target, int(argv[3]))
    elif mode == "big":
        write_slice(target, int(argv[3]), random.Random(19))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
