#!/usr/bin/python3
"""The progress line of the real `tide update` on a pseudo-terminal while the
server pauses and stalls: pyftpdlib on loopback sends the one changed file
at a steady rate, stops for a short pause, goes on, then stops for a long
stall, and finishes.

The screen is read with the time each frame arrived. During the pause and
the stall the line must still be redrawn (at least once a second), keep
showing the bytes that arrived (never "0 B" after megabytes), and late in
the stall its rate must be 0 with no time left promised. At the end the
line is wiped and one summary line stays below the log.
"""
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from terminal_runs import GappyServer, play, run_on_terminal, write_installed_copy  # noqa: E402

TIDE = sys.argv[1]
MIB = 1024 * 1024
SIZE = 8 * MIB
# Bytes per second while it flows: pyftpdlib sends each second's share at
# once, so the pause comes a second or more after the transfer began.
RATE = 2 * MIB
PAUSE_AT, PAUSE = 3 * MIB, 1.5    # a short gap after 3 MiB
STALL_AT, STALL = 6 * MIB, 6.0    # a long one after 6 MiB
NAME = "/Prog/sub/big.bin"
failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what}\n{detail}")


def timed_frames(chunks):
    """(time, frame) for every progress line drawn for NAME."""
    out, pending = [], ""
    for at, data in chunks:
        pending += data.decode("utf-8", "replace")
        parts = pending.split("\r")
        pending = parts.pop()
        # Progress lines open with the batch's "k/n"; log lines with a name.
        out += [(at, p.strip()) for p in parts if NAME in p and p[:1].isdigit()]
    return out


BYTES = r"(\d+ B|\d+\.\d [KMG]iB)"
# Groups: 3 bytes, 4 percent, 6 rate, 8 time left, 9 the batch's bytes.
LINE = re.compile(r"^(\d+)/(\d+)  \S+ +" + BYTES + r" / 8\.0 MiB +(\d+)%"
                  r"(  " + BYTES + r"/s(  (\d+:\d\d|--:--) left)?)?  all " + BYTES + r"$")


def mib(text):
    number, unit = text.split(" ")
    return float(number) * {"B": 1 / MIB, "KiB": 1 / 1024, "MiB": 1, "GiB": 1024}[unit]


def main():
    work = tempfile.mkdtemp(prefix="tide-stall-test.")
    try:
        remote = os.path.join(work, "remote")
        os.mkdir(remote)
        server = GappyServer(remote, RATE, [(PAUSE_AT, PAUSE, "pause"),
                                            (STALL_AT, STALL, "stall")])
        big = os.urandom(SIZE)
        install, ini, _ = write_installed_copy(TIDE, work, remote, server.host,
                                               {"sub/big.bin": big}, {"sub/big.bin": b"old"})
        status, chunks, _ = run_on_terminal([TIDE, "update", "--ini", ini])
        screen = b"".join(data for _, data in chunks)
        check("tide update exits 0", status == 0, screen.decode("utf-8", "replace"))
        with open(install + "sub/big.bin", "rb") as f:
            check("the published file is installed", f.read() == big)
        gaps = server.gaps_made
        check("the server paused and stalled", [g[0] for g in gaps] == ["pause", "stall"],
              repr(gaps))

        shapes = [(at, frame, LINE.match(frame)) for at, frame in timed_frames(chunks)]
        check("every progress line shows file k/n, bytes, size, percent, rate, "
              "time left and the batch", shapes and all(m for _, _, m in shapes),
              "\n".join(f for _, f, m in shapes if not m))
        # The client's view of each gap: the run of frames whose byte count
        # stays at what arrived before it (the server's clock is no guide:
        # its bytes sit in socket buffers for a moment).
        matched = [(at, f, m) for at, f, m in shapes if m]
        runs = []
        for at, f, m in matched:
            if runs and runs[-1][0] == m.group(3):
                runs[-1][1].append((at, f, m))
            else:
                runs.append((m.group(3), [(at, f, m)]))
        def span(i):
            """How long run i held its count at most: from the frame before
            it to the frame after it. On a loaded machine the client reads
            the bytes before a gap late, while the server's clock for the gap
            already runs, so the run's own frames may span less than the gap
            less a frame's time."""
            frames = runs[i][1]
            begin = runs[i - 1][1][-1][0] if i > 0 else frames[0][0]
            end = runs[i + 1][1][0][0] if i + 1 < len(runs) else frames[-1][0]
            return end - begin
        for kind, at_bytes, seconds in (("pause", PAUSE_AT, PAUSE), ("stall", STALL_AT, STALL)):
            held = [frames for i, (count, frames) in enumerate(runs)
                    if at_bytes / MIB * 0.9 <= mib(count) < at_bytes / MIB + 1 and
                    span(i) >= seconds - 1.0]
            shown = "\n".join(f"{at - matched[0][0]:6.2f} {f}" for at, f, _ in matched)
            check(f"during the {kind} the line keeps showing the bytes that arrived",
                  len(held) == 1, shown)
            if len(held) != 1:
                continue
            frames = held[0]
            times = [at for at, _, _ in frames]
            longest = max(b - a for a, b in zip(times, times[1:]))
            check(f"the line is redrawn during the {kind} at least once a second",
                  longest <= 1.1, f"longest gap {longest:.2f} s\n{shown}")
            if kind == "stall":
                begin = times[0]
                # The rate is the mean of the last 3 s; the last frames of the
                # run may already count the first bytes after the stall.
                late = [m for at, _, m in frames if begin + 3.6 <= at <= times[-1] - 0.3]
                check("late in the stall the rate is 0 and no time left is promised",
                      late and all(m.group(6) == "0 B" and m.group(8) == "--:--"
                                   for m in late), shown)
                early = [m for at, _, m in frames if at <= begin + 1.0]
                check("early in the stall the rate is still above 0, falling",
                      early and all(m.group(6) not in (None, "0 B") for m in early), shown)

        lines = play(screen)
        check("the terminal ends with the log's closing line and one summary line",
              len(lines) >= 2 and lines[-2] == "所有程式更新完成 !!!" and
              re.fullmatch(r"tide update: 1 file, 8\.\d MiB in \d+\.\d s \(.*/s\)",
                           lines[-1]) is not None, "\n".join(lines[-4:]))
        check("no progress line stays on the screen",
              not any(NAME + " " in line and "%" in line for line in lines), "\n".join(lines))
        server.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for failure in failures:
        print("FAIL:", failure)
    print(f"{len(failures)} failure(s)")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
