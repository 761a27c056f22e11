"""Converting many files on a dask.distributed cluster, one task per file.

Each task runs ``velmora.convert_file`` on a worker: the output is written to
a temporary file beside it and renamed into place only when complete, so an
output is either whole or absent. A file that fails is reported and the
others go on. Outputs that already exist are left alone unless
``overwrite=True``, so running the same call again after an interruption
converts only what is missing.

Paths are opened by the workers: with shared storage, give paths that are
the same on every machine; with storage of each machine's own, send each
machine's files to its workers with ``workers=``.
"""
import operator
import os
import time
from dataclasses import dataclass
from typing import Optional

CONVERTED = "converted"
SKIPPED = "skipped"
FAILED = "failed"


@dataclass
class FileReport:
    """What became of one input file."""

    path: str
    output: str
    status: str  # "converted", "skipped" or "failed"
    seconds: float  # time spent on the worker
    error: Optional[str] = None


_worker_ready = False


def _convert_task(src, dst, look, auto_enhance, opacity, quality, overwrite):
    """Runs on a worker; reports instead of raising so one file fails alone."""
    import velmora

    global _worker_ready
    if not _worker_ready:
        # A worker process does nothing else: keep freed picture memory for
        # the next file, as the converter does.
        velmora._velmora._keep_freed_memory()
        _worker_ready = True
    start = time.perf_counter()
    if not overwrite and os.path.exists(dst):
        return SKIPPED, 0.0, None
    try:
        os.makedirs(os.path.dirname(dst) or ".", exist_ok=True)
        velmora.convert_file(src, dst, look=look, auto_enhance=auto_enhance, opacity=opacity,
                             quality=quality)
    except (OSError, ValueError, MemoryError) as error:
        return FAILED, time.perf_counter() - start, str(error)
    return CONVERTED, time.perf_counter() - start, None


def _checked_look(look, names):
    """The look as an index or a name, checked here once rather than by every task."""
    if isinstance(look, str):
        if look not in names:
            raise ValueError("unknown look '%s' (see velmora.looks())" % look)
        return look
    if isinstance(look, bool):
        raise TypeError("look must be an index or a look's name, not bool")
    try:
        look = operator.index(look)
    except TypeError:
        raise TypeError("look must be an index or a look's name, not %s" % type(look).__name__) from None
    if not 0 <= look < len(names):
        raise ValueError("look %d is not in 0..%d" % (look, len(names) - 1))
    return look


def output_path(path, out_dir, format="png"):
    """Where convert_files writes the result for `path`: the input's name
    with the format's extension, in `out_dir`."""
    stem = os.path.splitext(os.path.basename(path))[0]
    return os.path.join(out_dir, stem + "." + format.lstrip("."))


def convert_files(paths, out_dir, look=0, auto_enhance=False, opacity=255, quality=80,
                  format="png", client=None, overwrite=False, n_workers=None, workers=None):
    """Converts every file in `paths` into `out_dir` on a Dask cluster.

    `client` is a ``distributed.Client``; without one a LocalCluster of
    `n_workers` single-threaded worker processes (default: one per core) is
    started for the call and closed after it. `workers` restricts the tasks
    to those workers (addresses or names). Returns one FileReport per input,
    in the order given.
    """
    import velmora

    paths = list(paths)
    look = _checked_look(look, velmora.looks())
    if not 0 <= opacity <= 255:
        raise ValueError("opacity must be from 0 to 255, not %r" % opacity)
    if not 1 <= quality <= 100:
        raise ValueError("quality must be from 1 to 100, not %r" % quality)

    # Relative paths mean nothing on another machine.
    paths = [os.path.abspath(p) for p in paths]
    out_dir = os.path.abspath(out_dir)
    reports = [FileReport(p, output_path(p, out_dir, format), FAILED, 0.0) for p in paths]
    claimed = {}
    for report in reports:
        other = claimed.setdefault(report.output, report.path)
        if other != report.path:
            report.error = "output %s would also be written for %s" % (report.output, other)

    own = None
    if client is None:
        from distributed import Client, LocalCluster

        cluster = LocalCluster(n_workers=n_workers or os.cpu_count() or 1, threads_per_worker=1,
                               processes=True, dashboard_address=None)
        own = client = Client(cluster)
    try:
        futures = {}
        for index, report in enumerate(reports):
            if report.error is None:
                futures[index] = client.submit(_convert_task, report.path, report.output, look,
                                               auto_enhance, opacity, quality, overwrite,
                                               pure=False, workers=workers)
        for index, future in futures.items():
            report = reports[index]
            try:
                report.status, report.seconds, report.error = future.result()
            except Exception as error:  # the worker died or the task could not run
                report.status, report.error = FAILED, "%s: %s" % (type(error).__name__, error)
    finally:
        if own is not None:
            cluster = own.cluster
            own.close()
            cluster.close()
    return reports
