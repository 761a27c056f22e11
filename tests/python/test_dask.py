"""Batch conversion on a local Dask cluster of two worker processes: the
converter's outputs, one broken file failing alone, nothing half-written,
and a second run resuming."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import PHOTOS, SKIP, folder_listing, run_converter  # noqa: E402

try:
    from distributed import Client, LocalCluster
except ImportError:
    print("dask.distributed is not installed for %s: skipped" % sys.executable)
    sys.exit(SKIP)

import velmora  # noqa: E402
import velmora.dask  # noqa: E402

LOOK = 9


class ConvertFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   dashboard_address=None)
        cls.client = Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name
        self.inputs = os.path.join(self.dir, "in")
        os.mkdir(self.inputs)
        photo = velmora.load(PHOTOS[0])
        self.paths = []
        for i in range(6):
            path = os.path.join(self.inputs, "photo%d.png" % i)
            if i == 3:  # cut short: decodes to an error
                with open(PHOTOS[0], "rb") as f:
                    data = f.read(3000)
                with open(path, "wb") as f:
                    f.write(data)
            else:
                velmora.save(photo[i * 20:i * 20 + 90, i * 30:i * 30 + 120], path)
            self.paths.append(path)
        # what the converter writes for the same files (it fails on the broken one)
        self.want = os.path.join(self.dir, "want")
        self.assertEqual(run_converter(*self.paths, "-o", self.want, "--look", str(LOOK)), 1)
        self.assertEqual(len(os.listdir(self.want)), 5)

    def tearDown(self):
        self._dir.cleanup()

    def check_outputs(self, out):
        self.assertEqual(folder_listing(out), folder_listing(self.want))
        for name in os.listdir(self.want):
            with open(os.path.join(out, name), "rb") as a, open(os.path.join(self.want, name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)

    def test_one_broken_file_fails_alone(self):
        out = os.path.join(self.dir, "out")
        reports = velmora.dask.convert_files(self.paths, out, look=LOOK, client=self.client)
        self.assertEqual([r.path for r in reports], self.paths)
        self.assertEqual([r.status for r in reports], ["converted"] * 3 + ["failed"] + ["converted"] * 2)
        broken = reports[3]
        self.assertIn("photo3.png", broken.error)
        self.assertEqual(broken.output, os.path.join(out, "photo3.png"))
        for r in reports:
            self.assertGreaterEqual(r.seconds, 0)
        self.check_outputs(out)  # no output, partial or temporary, for the broken file

    def test_a_second_run_resumes(self):
        out = os.path.join(self.dir, "out")
        # a run cut short: only some files done
        first = velmora.dask.convert_files(self.paths[:2], out, look=LOOK, client=self.client)
        self.assertEqual([r.status for r in first], ["converted"] * 2)
        done = {p: os.stat(os.path.join(out, p)).st_mtime_ns for p in os.listdir(out)}
        reports = velmora.dask.convert_files(self.paths, out, look=LOOK, client=self.client)
        self.assertEqual([r.status for r in reports],
                         ["skipped"] * 2 + ["converted"] + ["failed"] + ["converted"] * 2)
        for name, stamp in done.items():
            self.assertEqual(os.stat(os.path.join(out, name)).st_mtime_ns, stamp)
        self.check_outputs(out)
        # asked to, it writes everything again
        again = velmora.dask.convert_files(self.paths, out, look=LOOK, client=self.client, overwrite=True)
        self.assertEqual([r.status for r in again].count("converted"), 5)
        self.check_outputs(out)

    def test_arguments_and_name_clashes(self):
        out = os.path.join(self.dir, "out")
        for bad in (dict(look=13), dict(look="nope"), dict(opacity=300), dict(quality=0)):
            with self.assertRaises(ValueError):
                velmora.dask.convert_files(self.paths, out, client=self.client, **bad)
        with self.assertRaises(TypeError):
            velmora.dask.convert_files(self.paths, out, look=2.5, client=self.client)
        other = os.path.join(self.dir, "other")
        os.mkdir(other)
        shutil.copy(self.paths[0], os.path.join(other, "photo0.png"))
        reports = velmora.dask.convert_files([self.paths[0], os.path.join(other, "photo0.png")], out,
                                             look=LOOK, client=self.client)
        self.assertEqual([r.status for r in reports], ["converted", "failed"])
        self.assertIn("would also be written", reports[1].error)


class OwnCluster(unittest.TestCase):
    def test_without_a_client(self):
        with tempfile.TemporaryDirectory() as out:
            src = os.path.join(out, "in.png")
            velmora.save(velmora.load(PHOTOS[0])[:40, :40], src)
            reports = velmora.dask.convert_files([src], out, look=2, format="bmp", n_workers=1)
            self.assertEqual(reports[0].status, "converted")
            self.assertEqual(folder_listing(out), ["in.bmp", "in.png"])


if __name__ == "__main__":
    unittest.main()
