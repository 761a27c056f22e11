"""Timings of the Python module, printed as medians (run by bench/python.sh).

  python_bench.py convert [--photo FILE] [-n RUNS] [--enhance]
      velmora.convert, look 8, on the photo (default: the bundled 600 x 400
      sample tiled to 6000 x 4000, the pixels bench_conversion uses)
  python_bench.py files OUT FILE... [--workers 2] [--look 8] [--format jpg]
      velmora.dask.convert_files on a LocalCluster started beforehand; the
      time of the call alone and of the whole run with the cluster's start
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np
import velmora

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def photo(path):
    if path:
        return velmora.load(path)
    tile = velmora.load(os.path.join(ROOT, "tests", "data", "samples", "coffee.png"))
    return np.ascontiguousarray(np.tile(tile, (10, 10, 1)))


def bench_convert(args):
    pixels = photo(args.photo)
    times, cpu = [], []
    for _ in range(args.n):
        start, start_cpu = time.perf_counter(), time.process_time()
        velmora.convert(pixels, 8, auto_enhance=args.enhance)
        times.append(time.perf_counter() - start)
        cpu.append(time.process_time() - start_cpu)
    # CPU time of all threads beside the wall time: on a busy machine it is
    # the steadier figure.
    print("convert %dx%d look 8%s: median %.3f s wall, %.3f s CPU (walls %s)" % (
        pixels.shape[1], pixels.shape[0], " +enhance" if args.enhance else "",
        statistics.median(times), statistics.median(cpu), " ".join("%.3f" % t for t in times)))


def bench_files(args):
    from distributed import Client, LocalCluster
    import velmora.dask

    start = time.perf_counter()
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        client.wait_for_workers(args.workers)
        ready = time.perf_counter()
        reports = velmora.dask.convert_files(args.files, args.out, look=args.look, format=args.format,
                                             quality=90, client=client, overwrite=True)
        done = time.perf_counter()
    failed = [r for r in reports if r.status != "converted"]
    if failed:
        sys.exit("failed: %s" % failed)
    print("convert_files %d files on %d workers: %.3f s for the call, %.3f s with the cluster's start"
          % (len(args.files), args.workers, done - ready, done - start))


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="what", required=True)
    c = sub.add_parser("convert")
    c.add_argument("--photo")
    c.add_argument("-n", type=int, default=3)
    c.add_argument("--enhance", action="store_true")
    f = sub.add_parser("files")
    f.add_argument("out")
    f.add_argument("files", nargs="+")
    f.add_argument("--workers", type=int, default=2)
    f.add_argument("--look", type=int, default=8)
    f.add_argument("--format", default="jpg")
    args = parser.parse_args()
    bench_convert(args) if args.what == "convert" else bench_files(args)


if __name__ == "__main__":
    main()
