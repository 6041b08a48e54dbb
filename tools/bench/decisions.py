#!/usr/bin/env python3
"""What each decision tool pays: the Bjontegaard rate of a tool against the same settings without
it, at medium --tune psnr on one thread, at constant QP 22/26/30/34 and at the same four rate
factors, on the real-texture clips of ../shared/bench/real-clips.sh and on the tests' panning
landscape (tools/bench/make_clip.cpp). Quality is the PSNR-Y of the decoded stream (libavcodec,
used as a decoder only) against the source, computed by ../shared/bench/yuvcmp.c; the rate
difference comes from ../shared/bench/bdrate.py. Negative: the tool saves bits at equal PSNR.

usage: decisions.py [-j JOBS] [--frames N] [--only NAME,...] [--raw FILE] ZARN_PROGRAM [CLIP_DIR]

CLIP_DIR holds the real-texture clips (made there by real-clips.sh when missing) and the landscape
(made there once with the library beside ZARN_PROGRAM). Encodes run in parallel, one thread each;
the figures do not depend on the number of jobs."""
import argparse
import concurrent.futures as cf
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SHARED = os.environ.get("ZARN_SHARED_BENCH", os.path.join(ROOT, "..", "shared", "bench"))
BASE = "--preset medium --tune psnr --threads 1"
POINTS = (22, 26, 30, 34)
REAL_CLIPS = ("pan_building", "zoom_baboon", "pan_graf", "cut_fade")

# Settings: name -> options added to BASE.
SETTINGS = {
    "base": "",
    "bframes0": "--bframes 0",
    "badapt2": "--b-adapt 2",
    "no8x8dct": "--no-8x8dct",
    "trellis0": "--trellis 0",
    "trellis2": "--trellis 2",
    "subme5": "--subme 5",
    "subme9": "--subme 9",
    "ref1": "--ref 1",
    "nomixed": "--no-mixed-refs",
    "weightp0": "--weightp 0",
    "nombtree": "--no-mbtree",
    "aq1": "--aq-mode 1",
    "psy": "--psy",
}

# Rows: label, setting with the tool, setting without it, rate modes measured.
ROWS = (
    ("B-frames (3 against 0)", "base", "bframes0", ("qp", "crf")),
    ("b-adapt 2 against 1", "badapt2", "base", ("qp", "crf")),
    ("8x8 transform", "base", "no8x8dct", ("qp", "crf")),
    ("trellis 1 against 0", "base", "trellis0", ("qp", "crf")),
    ("trellis 2 against 1", "trellis2", "base", ("qp", "crf")),
    ("subme 7 against 5", "base", "subme5", ("qp", "crf")),
    ("subme 9 against 7", "subme9", "base", ("qp", "crf")),
    ("refs 3 against 1", "base", "ref1", ("qp", "crf")),
    ("mixed refs", "base", "nomixed", ("qp", "crf")),
    ("weightp 2 against 0", "base", "weightp0", ("qp", "crf")),
    ("MB-tree", "base", "nombtree", ("crf",)),
    ("AQ (mode 1 against 0)", "aq1", "base", ("crf",)),
    ("psy on against off", "psy", "base", ("qp", "crf")),
)


def load_bdrate():
    spec = importlib.util.spec_from_file_location("bdrate", os.path.join(SHARED, "bdrate.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod.bd_rate


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, **kw)


def clip_size(path):
    with open(path, "rb") as f:
        head = f.readline().decode()
    w = re.search(r" W(\d+)", head).group(1)
    h = re.search(r" H(\d+)", head).group(1)
    return w, h


def decode(src, dst):
    run(["ffmpeg", "-nostdin", "-v", "error", "-i", src, "-f", "rawvideo", "-pix_fmt", "yuv420p",
         "-y", dst])


def encode_point(zarn, cmp_prog, work, clip, src_yuv, size, frames, setting, mode, value):
    tag = "%s-%s-%s-%d" % (os.path.basename(clip), setting, mode, value)
    out = os.path.join(work, tag + ".264")
    dec = os.path.join(work, tag + ".yuv")
    opts = (BASE + " " + SETTINGS[setting]).split()
    if frames:
        opts += ["--frames", str(frames)]
    try:
        run([zarn] + opts + ["--" + mode, str(value), "-o", out, clip])
    except subprocess.CalledProcessError as e:
        sys.exit("zarn failed (%s): %s" % (tag, e.stderr.decode()[-400:]))
    decode(out, dec)
    r = run([cmp_prog, dec, src_yuv, size[0], size[1]]).stdout.decode()
    psnr = float(re.search(r"psnr_y ([0-9.]+)", r).group(1))
    nbytes = os.path.getsize(out)
    os.remove(out)
    os.remove(dec)
    return nbytes, psnr


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("zarn")
    ap.add_argument("clips", nargs="?", default=os.path.join(ROOT, "..", "bench-clips"))
    ap.add_argument("-j", type=int, default=6)
    ap.add_argument("--frames", type=int, default=0)
    ap.add_argument("--only", default="", help="rows whose label contains one of these words")
    ap.add_argument("--raw", default="", help="also write every point (clip setting mode value bytes psnr)")
    a = ap.parse_args()
    zarn = os.path.abspath(a.zarn)
    bd_rate = load_bdrate()

    rows = ROWS
    if a.only:
        words = a.only.split(",")
        rows = tuple(r for r in ROWS if any(w in r[0] for w in words))
    needed = {}
    for _, s_with, s_without, modes in rows:
        for s in (s_with, s_without):
            needed.setdefault(s, set()).update(modes)

    work = tempfile.mkdtemp(prefix="zarn-decisions-")
    try:
        cmp_prog = os.path.join(work, "yuvcmp")
        run(["gcc", "-O2", "-o", cmp_prog, os.path.join(SHARED, "yuvcmp.c"), "-lm"])
        clips = []
        if not all(os.path.exists(os.path.join(a.clips, c + ".y4m")) for c in REAL_CLIPS):
            run(["sh", os.path.join(SHARED, "real-clips.sh"), a.clips])
        clips += [os.path.join(a.clips, c + ".y4m") for c in REAL_CLIPS]
        # The tests' own clip, the panning landscape, kept beside the others once made (with the
        # library of the program's build).
        own = os.path.join(a.clips, "landscape.y4m")
        if not os.path.exists(own):
            lib = os.path.join(os.path.dirname(zarn), "libzarn-8bit-all.a")
            if not os.path.exists(lib):
                sys.exit("%s is missing: it is needed once to make %s" % (lib, own))
            mk = os.path.join(work, "make_clip")
            run(["g++", "-O2", "-std=c++17", "-I" + ROOT, "-o", mk, os.path.join(HERE, "make_clip.cpp"),
                 os.path.join(ROOT, "tests", "support", "clip.cpp"), lib, "-lpthread", "-lm"])
            run([mk, "640", "360", "60", own])
        clips.append(own)

        srcs = {}
        for c in clips:
            srcs[c] = os.path.join(work, os.path.basename(c) + ".src.yuv")
            decode(c, srcs[c])
            if a.frames:
                w, h = clip_size(c)
                with open(srcs[c], "r+b") as f:
                    f.truncate(int(w) * int(h) * 3 // 2 * a.frames)

        jobs = {}
        with cf.ThreadPoolExecutor(max_workers=a.j) as ex:
            for c in clips:
                size = clip_size(c)
                for s, modes in needed.items():
                    for m in modes:
                        for v in POINTS:
                            jobs[(c, s, m, v)] = ex.submit(encode_point, zarn, cmp_prog, work, c, srcs[c], size,
                                                           a.frames, s, m, v)
            res = {k: f.result() for k, f in jobs.items()}
    finally:
        shutil.rmtree(work, ignore_errors=True)

    if a.raw:
        with open(a.raw, "w") as f:
            for (c, s, m, v), (b, p) in sorted(res.items()):
                f.write("%s %s %s %d %d %.4f\n" % (os.path.basename(c), s, m, v, b, p))

    names = [os.path.basename(c)[:-4] for c in clips]
    print("BD-rate (%%) of each tool against the same settings without it; base: %s; "
          "points %s; negative: fewer bits at equal PSNR-Y" % (BASE, "/".join(map(str, POINTS))))
    print("%-24s %-4s" % ("tool", "rc") + "".join("%14s" % n for n in names) + "%9s" % "mean")
    for label, s_with, s_without, modes in rows:
        for m in modes:
            vals = []
            for c in clips:
                pa = " ".join("%d,%.4f" % res[(c, s_without, m, v)] for v in POINTS)
                pb = " ".join("%d,%.4f" % res[(c, s_with, m, v)] for v in POINTS)
                vals.append(bd_rate(pa, pb))
            print("%-24s %-4s" % (label, m) + "".join("%14.2f" % x for x in vals) +
                  "%9.2f" % (sum(vals) / len(vals)))


if __name__ == "__main__":
    main()
