#!/usr/bin/env python3
"""Checks that calls go one way: every file of the program includes only headers of its own
floor or of the floors below it, and the emulated board reads nothing of the program.

The floors, from the ground up (a file's floor is that of the first pattern it matches):
  port     src/port/                   the program's one door to the board
  base     src/common/ (but below)     device state, run flags, settings, log, threads,
                                       the watchdog, the Wi-Fi side (access point, station,
                                       pairing, USB and net-role links) and its channel table
  queues   src/platform/queues/        where media and network meet: the frame FIFOs, the
                                       intercom queues, the SDP store
  media    src/hal/                    the media pipeline and the board's I/O
  network  src/platform/               RTP, the RTSP server and client with the feeders that
                                       drive the decoders, the front panel, the speaker
  control  src/common/sys_hal_api      the audio/video thread that runs the media sequence
  entry    src/kv210.cpp, src/common/main.*
Within the network floor the RTSP server stands on its send scheduler and the RTP layer
(send_scheduler, rtputils and the rtp_ files it is made of, rtsputils, and the track record
rtsp_track.h they share with the server): the server calls them, they never call up into
the server (rtsp_connections, rtsp_methods, rtspservice) or the client and its feeders;
what the scheduler needs of the server is handed in at the server's start.
No two modules (a module is the .h and .cpp of one name in src/) include each other, over
any number of steps: such a circle is a fault even where each include keeps to the floors.
emu/ may include emu/, port/ and the log sink (common/log.h) only; tests, tools and
benchmarks may include anything. Exit status 1 with one line per include that breaks a rule.
"""
import pathlib
import re
import sys

FLOORS = ["port", "base", "queues", "media", "network", "control", "entry"]
RULES = [  # (path prefix or exact file stem, floor), first match wins
    ("src/kv210.cpp", "entry"),
    ("src/common/main.", "entry"),
    ("src/common/sys_hal_api.", "control"),
    ("src/common/", "base"),
    ("src/port/", "port"),
    ("src/platform/queues/", "queues"),
    ("src/hal/", "media"),
    ("src/platform/", "network"),
]
# Orders inside a floor: (files, the headers they may not include, what they are).
WITHIN = [
    (
        ("src/platform/rtsp/rtsputils.", "src/platform/rtsp/rtputils.", "src/platform/rtsp/rtp_",
         "src/platform/rtsp/send_scheduler.", "src/platform/rtsp/rtsp_track."),
        ("platform/rtsp/rtsp_connections.h", "platform/rtsp/rtsp_methods.h", "platform/rtsp/rtspservice.h",
         "platform/rtsp/rtspclient.h", "platform/rtsp/rtsp_feeders.h"),
        "the RTSP send scheduler or RTP layer",
    ),
]
EMU_MAY = ("emu/", "port/", "common/log.h")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def floor_of(rel):
    for prefix, floor in RULES:
        if rel.startswith(prefix):
            return floor
    return None


def module_of(rel):
    return rel.rsplit(".", 1)[0]


def circles(edges):
    """The strongly connected components of two or more modules (Tarjan), each sorted."""
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


def main():
    top = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    faults = []
    edges = {}  # module -> {module it includes: the first include that does it}
    for path in sorted(list(top.glob("src/**/*")) + list(top.glob("emu/**/*"))):
        if path.suffix not in (".h", ".cpp", ".c") or not path.is_file():
            continue
        rel = path.relative_to(top).as_posix()
        for no, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            inc = m.group(1)
            if rel.startswith("emu/"):
                if not inc.startswith(EMU_MAY) and (path.parent / inc).exists() is False:
                    faults.append(f"{rel}:{no}: the emulated board includes the program's {inc}")
                continue
            if not (top / "src" / inc).exists():
                continue  # a header beside the file or outside the program
            if rel.startswith("src/") and module_of("src/" + inc) != module_of(rel):
                edges.setdefault(module_of(rel), {}).setdefault(module_of("src/" + inc), f"{rel}:{no}")
            mine, theirs = floor_of(rel), floor_of("src/" + inc)
            if mine is None or theirs is None:
                continue
            if FLOORS.index(theirs) > FLOORS.index(mine):
                faults.append(f"{rel}:{no}: {mine} file includes {inc} of the {theirs} floor above it")
            for files, above, what in WITHIN:
                if rel.startswith(files) and inc in above:
                    faults.append(f"{rel}:{no}: {what} includes {inc}, which stands on it")
    for comp in circles(edges):
        where = [edges[a][b] for a in comp for b in sorted(edges.get(a, {})) if b in comp]
        faults.append(f"include circle between {', '.join(comp)} ({'; '.join(where)})")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) run up the floors or round a circle (see scripts/check_includes.py)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
