"""Our bench against ImageMagick and libvips on the same pictures.

For each picture: our bench converts it once into the five formats; ImageMagick
writes all five from one process (GIF last, since its quantisation changes the
image for any later write); libvips runs one `vips copy` per format. Times are
wall-clock per process, the peers' peak memory comes from wait4. Every output
is compared with the source decoded by ImageMagick to 8 bits per channel
(`compare -metric MSE`, turned into PSNR here, so identical pictures show inf).

Standard library only; run through bench/compare-peers, which installs the
peers first.
"""

import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FORMATS = ["bmp", "jpg", "gif", "png", "tif"]  # the writing order of the conversion
LOSSLESS = ["bmp", "png", "tif"]
TOOLS = ["ours", "ImageMagick", "libvips"]


def find_tool(name):
    # The Debian package's binary, not whatever else a PATH may put first.
    path = os.path.join("/usr/bin", name)
    return path if os.access(path, os.X_OK) else shutil.which(name) or name


CONVERT = find_tool("convert")
COMPARE = find_tool("compare")
VIPS = find_tool("vips")


def run_measured(argv, cwd=None):
    """Runs argv; returns (milliseconds, the child's own peak RSS in MB from
    wait4, stdout). A failing tool stops the comparison."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = (time.perf_counter() - start) * 1000
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.stderr.write(err.decode(errors="replace"))
        raise RuntimeError("%s failed with status %d" % (" ".join(argv), proc.returncode))
    return elapsed, usage.ru_maxrss / 1024.0, out.decode(errors="replace")


def stem_of(path):
    """The name part without its extension, by the program's own rule."""
    name = os.path.basename(path)
    dot = name.rfind(".")
    return name[:dot] if dot >= 0 else name


def vips_bmp_command(src, target):
    savers = subprocess.run([VIPS, "-l", "foreign"], capture_output=True, text=True).stdout
    native = any("save" in line and ".bmp" in line and "magick" not in line.lower() for line in savers.splitlines())
    if native:
        return [VIPS, "copy", src, target], "vips copy (native BMP saver)"
    return [VIPS, "magicksave", src, target], "vips magicksave (libvips has no BMP saver of its own)"


def psnr(reference, candidate):
    """PSNR in dB of candidate against reference, inf when identical."""
    proc = subprocess.run([COMPARE, "-metric", "MSE", reference, candidate, "null:"], capture_output=True, text=True)
    if proc.returncode not in (0, 1):
        return None
    text = proc.stderr.strip()
    try:
        normalized = float(text.split("(")[1].split(")")[0])
    except (IndexError, ValueError):
        return None
    return math.inf if normalized == 0 else 10 * math.log10(1 / normalized)


def median_runs(repeat, fn):
    """Runs fn repeat times; fn returns a dict of numbers; returns the medians."""
    runs = [fn() for _ in range(repeat)]
    return {key: statistics.median(run[key] for run in runs) for key in runs[0]}


def run_ours(bench, src, folder, repeat):
    elapsed, rss, out = run_measured([bench, "--out", folder, "--repeat", str(repeat), src])
    lines = [line for line in out.splitlines() if line.strip()]
    header = lines[0].split("\t")
    values = dict(zip(header, lines[1].split("\t")))
    result = {"width": int(values["width"]), "height": int(values["height"]), "written": int(values["written"]),
              "peak_rss_mb": float(values["peak_rss_mb"]), "total_ms": float(values["total_ms"]),
              "decode_ms": float(values["decode_ms"]), "process_ms": elapsed}
    for fmt in FORMATS:
        result[fmt + "_ms"] = float(values[fmt + "_ms"])
    return result


def run_imagemagick(src, folder, repeat):
    argv = [CONVERT, src, "-write", "a.bmp", "-write", "a.jpg", "-write", "a.png", "-write", "a.tif", "a.gif"]

    def once():
        elapsed, rss, _ = run_measured(argv, cwd=folder)
        return {"total_ms": elapsed, "peak_rss_mb": rss}

    return median_runs(repeat, once)


def run_libvips(src, folder, repeat):
    bmp_argv, bmp_note = vips_bmp_command(src, os.path.join(folder, "a.bmp"))

    def once():
        result = {"total_ms": 0.0, "peak_rss_mb": 0.0}
        for fmt in FORMATS:
            argv = bmp_argv if fmt == "bmp" else [VIPS, "copy", src, os.path.join(folder, "a." + fmt)]
            elapsed, rss, _ = run_measured(argv)
            result[fmt + "_ms"] = elapsed
            result["total_ms"] += elapsed
            result["peak_rss_mb"] = max(result["peak_rss_mb"], rss)
        return result

    return median_runs(repeat, once), bmp_note


def fmt_ms(value):
    return "-" if value is None else "%.1f" % value


def fmt_db(value):
    if value is None:
        return "-"
    return "inf" if math.isinf(value) else "%.2f" % value


def fmt_size(path):
    return str(os.path.getsize(path)) if os.path.isfile(path) else "-"


def ratio(a, b):
    return a / b if a is not None and b else None


def verdict(ok):
    return "ok" if ok else "MISSED"


def compare_picture(src, bench, repeat, work):
    folders = {tool: os.path.join(work, tool) for tool in TOOLS}
    for folder in folders.values():
        os.makedirs(folder, exist_ok=True)

    ours = run_ours(bench, src, folders["ours"], repeat)
    magick = run_imagemagick(src, folders["ImageMagick"], repeat)
    vips, bmp_note = run_libvips(src, folders["libvips"], repeat)

    reference = os.path.join(work, "reference.pam")
    subprocess.run([CONVERT, src + "[0]", "-depth", "8", reference], check=True)
    stem = stem_of(src)
    outputs = {
        "ours": {fmt: os.path.join(folders["ours"], stem + "." + fmt) for fmt in FORMATS},
        "ImageMagick": {fmt: os.path.join(folders["ImageMagick"], "a." + fmt) for fmt in FORMATS},
        "libvips": {fmt: os.path.join(folders["libvips"], "a." + fmt) for fmt in FORMATS},
    }
    quality = {tool: {fmt: (psnr(reference, path) if os.path.isfile(path) else None)
                      for fmt, path in files.items()} for tool, files in outputs.items()}

    w, h = ours["width"], ours["height"]
    print("== %s  (%dx%d, ours wrote %d of 5)" % (src, w, h, ours["written"]))
    row = "%-22s %14s %14s %14s"
    print(row % ("", "ours", "ImageMagick", "libvips"))
    print(row % ("total ms", fmt_ms(ours["total_ms"]), fmt_ms(magick["total_ms"]), fmt_ms(vips["total_ms"])))
    print(row % ("  process ms (ours)", fmt_ms(ours["process_ms"]), "", ""))
    print(row % ("  decode ms", fmt_ms(ours["decode_ms"]), "-", "-"))
    for fmt in FORMATS:
        print(row % ("  %s ms" % fmt, fmt_ms(ours[fmt + "_ms"]), "-", fmt_ms(vips[fmt + "_ms"])))
    print(row % ("peak RSS MB", "%.1f" % ours["peak_rss_mb"], "%.1f" % magick["peak_rss_mb"],
                 "%.1f" % vips["peak_rss_mb"]))
    for fmt in FORMATS:
        print(row % ("%s bytes" % fmt, *(fmt_size(outputs[tool][fmt]) for tool in TOOLS)))
    for fmt in FORMATS:
        print(row % ("%s PSNR dB" % fmt, *(fmt_db(quality[tool][fmt]) for tool in TOOLS)))
    print("  (libvips BMP: %s; PSNR against %s decoded by ImageMagick to 8 bits)" % (bmp_note, os.path.basename(src)))

    im_ratio = ratio(ours["total_ms"], magick["total_ms"])
    vips_ratio = ratio(ours["total_ms"], vips["total_ms"])
    png_ours, png_im = outputs["ours"]["png"], outputs["ImageMagick"]["png"]
    png_ratio = ratio(os.path.getsize(png_ours), os.path.getsize(png_im)) if os.path.isfile(png_ours) else None
    exact = {fmt: quality["ours"][fmt] is not None and math.isinf(quality["ours"][fmt]) for fmt in LOSSLESS}
    gif_ours, gif_im = quality["ours"]["gif"], quality["ImageMagick"]["gif"]
    limit_mb = 3 * w * h * 4 / (1024 * 1024) + 60

    print("ratios:")
    print("  total ours/ImageMagick    %s  (target <= 0.20) %s"
          % (fmt_ratio(im_ratio), verdict(im_ratio is not None and im_ratio <= 0.2)))
    print("  total ours/libvips sum    %s  (target < 1.00) %s"
          % (fmt_ratio(vips_ratio), verdict(vips_ratio is not None and vips_ratio < 1)))
    print("  PNG size ours/ImageMagick %s  (target <= 1.10) %s"
          % (fmt_ratio(png_ratio), verdict(png_ratio is not None and png_ratio <= 1.10)))
    print("  pixel-exact vs decoded source: %s %s"
          % ("  ".join("%s %s" % (fmt.upper(), "yes" if exact[fmt] else "no") for fmt in LOSSLESS),
             verdict(all(exact.values()))))
    print("  GIF PSNR ours %s dB vs ImageMagick %s dB %s"
          % (fmt_db(gif_ours), fmt_db(gif_im), verdict(gif_ours is not None and gif_im is not None and gif_ours >= gif_im)))
    print("  peak memory ours %.1f MB vs 3 x w*h*4 + 60 MB = %.1f MB %s"
          % (ours["peak_rss_mb"], limit_mb, verdict(ours["written"] > 0 and ours["peak_rss_mb"] <= limit_mb)))
    print()


def fmt_ratio(value):
    return "-" if value is None else "%.3f" % value


def main():
    parser = argparse.ArgumentParser(prog="compare-peers", description=__doc__.splitlines()[0])
    parser.add_argument("--repo", required=True, help=argparse.SUPPRESS)
    parser.add_argument("--bench", help="our bench program (default: build/bin/picformats-bench in the repository)")
    parser.add_argument("--repeat", type=int, default=1, help="runs per tool; medians are shown")
    parser.add_argument("--keep", help="keep every output under this folder instead of a temporary one")
    parser.add_argument("pictures", nargs="+", metavar="PICTURE")
    args = parser.parse_args()
    if args.repeat < 1:
        parser.error("--repeat needs at least 1")
    bench = args.bench or os.path.join(args.repo, "build", "bin", "picformats-bench")
    if not os.access(bench, os.X_OK):
        parser.error("no bench program at %s (build it first: cmake --build build)" % bench)

    for index, src in enumerate(args.pictures):
        if args.keep:
            work = os.path.join(args.keep, "%d-%s" % (index + 1, stem_of(src)))
            os.makedirs(work, exist_ok=True)
            compare_picture(os.path.abspath(src), bench, args.repeat, work)
        else:
            with tempfile.TemporaryDirectory(prefix="compare-peers-") as work:
                compare_picture(os.path.abspath(src), bench, args.repeat, work)


if __name__ == "__main__":
    main()
