"""The velmora module on NumPy arrays: the converter's bits, argument
checks, files written safely, the layers, and the lock released."""
import os
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (PHOTOS, RGBA_PNG, converted_by_converter, folder_listing,  # noqa: E402
                    run_converter)

import numpy as np  # noqa: E402
import velmora  # noqa: E402


class Temp(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)


class SameBitsAsTheConverter(Temp):
    # (look, auto enhance, opacity): plain and enhanced, a look without the
    # opacity slider, faded looks, the last look.
    CASES = [(0, False, 255), (1, True, 255), (3, False, 255), (8, True, 100), (12, False, 40)]

    def test_photos(self):
        for photo in PHOTOS:
            pixels = velmora.load(photo)
            for look, enhance, opacity in self.CASES:
                with self.subTest(photo=os.path.basename(photo), look=look, enhance=enhance):
                    args = ["--look", str(look), "--opacity", str(opacity)] + (["-a"] if enhance else [])
                    want = converted_by_converter(photo, self.path("want.png"), *args)
                    got = velmora.convert(pixels, look=look, auto_enhance=enhance, opacity=opacity)
                    self.assertEqual(got.dtype, np.uint8)
                    self.assertEqual(got.shape, pixels.shape)
                    np.testing.assert_array_equal(got, want)
        # results are plain arrays of their own, free to change, alive on
        # their own (their memory is the module's, not NumPy's)
        for array in (pixels, got, velmora.layers(pixels[:8, :8])[2].pixels):
            self.assertTrue(array.flags.c_contiguous and array.flags.writeable)
        del pixels
        got[0, 0] = (1, 2, 3)
        self.assertEqual(got[0, 0].tolist(), [1, 2, 3])

    def test_picture_with_alpha(self):
        # a picture with an alpha channel, as the converter flattens it
        rgba = velmora.load(RGBA_PNG)
        self.assertEqual(rgba.shape, (32, 32, 4))
        self.assertTrue((rgba[..., 3] < 255).any())
        for look in (0, 7):
            want = converted_by_converter(RGBA_PNG, self.path("want.png"), "--look", str(look))
            got = velmora.convert(rgba, look)
            self.assertEqual(got.shape, (32, 32, 3))
            np.testing.assert_array_equal(got, want)

    def test_look_by_name_strided_and_read_only_input(self):
        pixels = velmora.load(PHOTOS[0])
        want = velmora.convert(pixels, 6)
        wide = np.zeros((pixels.shape[0], pixels.shape[1] * 2, 4), np.uint8)
        wide[:, ::2, 2::-1] = pixels  # every other column, channels in reverse
        strided = wide[:, ::2, 2::-1]
        self.assertFalse(strided.flags.c_contiguous)
        kept = pixels.copy()
        pixels.setflags(write=False)
        for array in (pixels, strided, np.asfortranarray(pixels)):
            np.testing.assert_array_equal(velmora.convert(array, look="Colour Balanced"), want)
        np.testing.assert_array_equal(pixels, kept)


class Arguments(Temp):
    def test_bad_arguments(self):
        ok = np.zeros((4, 5, 3), np.uint8)
        cases = [
            (TypeError, lambda: velmora.convert([[[0, 0, 0]]])),
            (TypeError, lambda: velmora.convert(ok.astype(np.float32))),
            (ValueError, lambda: velmora.convert(np.zeros((4, 5), np.uint8))),
            (ValueError, lambda: velmora.convert(np.zeros((4, 5, 2), np.uint8))),
            (ValueError, lambda: velmora.convert(np.zeros((0, 5, 3), np.uint8))),
            (ValueError, lambda: velmora.convert(ok, look=13)),
            (ValueError, lambda: velmora.convert(ok, look=-1)),
            (ValueError, lambda: velmora.convert(ok, look="Sepia")),
            (TypeError, lambda: velmora.convert(ok, look=1.0)),
            (TypeError, lambda: velmora.convert(ok, look=True)),
            (ValueError, lambda: velmora.convert(ok, opacity=256)),
            (ValueError, lambda: velmora.convert(ok, opacity=-1)),
            (TypeError, lambda: velmora.convert(ok, opacity="half")),
            (ValueError, lambda: velmora.save(ok, self.path("a.png"), quality=0)),
            (ValueError, lambda: velmora.save(ok, self.path("a.xyz"))),
            (ValueError, lambda: velmora.convert_file(PHOTOS[0], self.path("a.png"), quality=101)),
            (ValueError, lambda: velmora.convert_file(PHOTOS[0], self.path("a.doc"))),
            (TypeError, lambda: velmora.layers("picture")),
        ]
        for error, call in cases:
            with self.assertRaises(error):
                call()
        self.assertEqual(folder_listing(self.dir), [])
        # numpy's integers are indices too
        np.testing.assert_array_equal(velmora.convert(ok, look=np.int64(2)), velmora.convert(ok, look=2))

    def test_looks(self):
        names = velmora.looks()
        self.assertEqual(len(names), 13)
        self.assertEqual(names[0], "Classic Black & White")
        self.assertEqual(names[12], "FC + Shadow Detail")


class Files(Temp):
    def test_save_and_load_round_trip(self):
        rgb = velmora.load(PHOTOS[0])
        rgba = np.dstack([rgb, np.arange(rgb.size // 3, dtype=np.uint32).reshape(rgb.shape[:2]).astype(np.uint8)])
        for array, name in ((rgb, "rgb.png"), (rgba, "rgba.png"), (rgb, "rgb.bmp"), (rgb[::-1], "flipped.tif")):
            velmora.save(array, self.path(name))
            np.testing.assert_array_equal(velmora.load(self.path(name)), array)
        velmora.save(rgb, self.path("q.jpg"), quality=95)
        self.assertLess(np.abs(velmora.load(self.path("q.jpg")).astype(int) - rgb).mean(), 4)

    def test_auto_orient(self):
        # a PNG with an eXIf chunk recording orientation 6 (turn clockwise)
        import struct
        import zlib
        pixels = np.arange(2 * 3 * 3, dtype=np.uint8).reshape(2, 3, 3)
        velmora.save(pixels, self.path("plain.png"))
        with open(self.path("plain.png"), "rb") as f:
            data = f.read()
        exif = b"MM\0\x2a\0\0\0\x08\0\x01" + struct.pack(">HHIHH", 0x0112, 3, 1, 6, 0) + b"\0\0\0\0"
        chunk = struct.pack(">I", len(exif)) + b"eXIf" + exif + struct.pack(">I", zlib.crc32(b"eXIf" + exif))
        end = data.rindex(b"IEND") - 4
        with open(self.path("turned.png"), "wb") as f:
            f.write(data[:end] + chunk + data[end:])
        np.testing.assert_array_equal(velmora.load(self.path("turned.png"), auto_orient=False), pixels)
        np.testing.assert_array_equal(velmora.load(self.path("turned.png")), np.rot90(pixels, -1))

    def test_load_errors_name_the_file(self):
        broken = self.path("broken.png")
        with open(broken, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + b"\0" * 40)
        for path in (self.path("missing.png"), broken, self.dir + "/folder.png", self.path("notes.txt")):
            if path.endswith("folder.png"):
                os.mkdir(path)
            with self.subTest(path=path):
                with self.assertRaises(OSError) as caught:
                    velmora.load(path)
                self.assertIn(os.path.basename(path), str(caught.exception))
                self.assertEqual(caught.exception.filename, path)

    def test_convert_file_matches_the_converter(self):
        src = PHOTOS[1]
        for look, enhance in ((4, False), (9, True)):
            dst = self.path("out-%d.png" % look)
            velmora.convert_file(src, dst, look=velmora.looks()[look], auto_enhance=enhance, opacity=200)
            want = converted_by_converter(src, self.path("want.png"), "-l", str(look), "--opacity", "200",
                                          *(["-a"] if enhance else []))
            np.testing.assert_array_equal(velmora.load(dst), want)

    def test_convert_file_never_loses_a_file(self):
        src = self.path("photo.png")
        velmora.save(velmora.load(PHOTOS[0])[:60, :80], src)
        before = open(src, "rb").read()
        broken = self.path("broken.jpg")
        with open(broken, "wb") as f:
            f.write(b"\xff\xd8\xff\xe0 not really a picture")
        kept = self.path("kept.png")
        velmora.save(np.zeros((2, 2, 3), np.uint8), kept)
        kept_bytes = open(kept, "rb").read()
        # the input itself, under its own or another name
        with self.assertRaises(ValueError):
            velmora.convert_file(src, src)
        with self.assertRaises(ValueError):
            velmora.convert_file(src, os.path.join(self.dir, ".", "photo.png"))
        # an input that does not decode leaves the old output as it was
        with self.assertRaises(OSError):
            velmora.convert_file(broken, kept)
        # a folder that is not there
        with self.assertRaises(OSError):
            velmora.convert_file(src, self.path("no/such/folder/out.png"))
        self.assertEqual(open(src, "rb").read(), before)
        self.assertEqual(open(kept, "rb").read(), kept_bytes)
        self.assertEqual(folder_listing(self.dir), ["broken.jpg", "kept.png", "photo.png"])
        # the converter refuses the same way
        self.assertEqual(run_converter(src, "-o", src), 1)


class Layers(unittest.TestCase):
    def test_pixels_keep_their_channels_at_every_width(self):
        # the rows are turned sixteen pixels at a time, the rest one by one
        rng = np.random.default_rng(7)
        for width in (1, 15, 16, 17, 33, 48, 100):
            with self.subTest(width=width):
                pixels = rng.integers(0, 256, (3, width, 3), dtype=np.uint8)
                np.testing.assert_array_equal(velmora.layers(pixels)[0].pixels, pixels)

    def test_the_ten_layers(self):
        pixels = velmora.load(PHOTOS[0])[:50, :70]
        layers = velmora.layers(pixels)
        self.assertEqual([(l.operation, l.opacity, l.visible) for l in layers], [
            ("Normal", 255, True), ("Normal", 255, True), ("SoftLight", 255, True),
            ("Interpolation", 255, True), ("MAX (Lighten)", 255, True), ("Average", 255, True),
            ("MAX (Lighten)", 255, False), ("Average", 255, True), ("Interpolation", 255, True),
            ("MAX (Lighten)", 255, True)])
        for layer in layers:
            self.assertEqual(layer.pixels.shape, pixels.shape)
        for plain in (0, 3, 4, 5):
            np.testing.assert_array_equal(layers[plain].pixels, pixels)
        grey = layers[1].pixels
        np.testing.assert_array_equal(grey[..., 0], grey[..., 1])
        np.testing.assert_array_equal(layers[6].pixels, grey)
        enhanced = velmora.layers(pixels, auto_enhance=True)
        self.assertFalse(np.array_equal(enhanced[0].pixels, pixels))


class Threads(unittest.TestCase):
    def test_threads_give_the_same_bits(self):
        pixels = velmora.load(PHOTOS[1])
        want = [velmora.convert(pixels, look) for look in (2, 8)]
        got = [None, None]

        def work(i, look):
            got[i] = velmora.convert(pixels, look)

        threads = [threading.Thread(target=work, args=(i, look)) for i, look in enumerate((2, 8))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g, w)

    def test_the_interpreter_runs_on_during_a_conversion(self):
        # With the lock held through the pixel work this thread would stall
        # for the whole conversion; released, it wakes up every millisecond.
        pixels = np.tile(velmora.load(PHOTOS[1]), (2, 2, 1))
        worker = threading.Thread(target=velmora.convert, args=(pixels, 8, True))
        stamps = [time.monotonic()]
        worker.start()
        while worker.is_alive():
            time.sleep(0.001)
            stamps.append(time.monotonic())
        worker.join()
        took = stamps[-1] - stamps[0]
        longest = max(b - a for a, b in zip(stamps, stamps[1:]))
        self.assertLess(longest, took / 3, "longest stall %.3f s of %.3f s" % (longest, took))


if __name__ == "__main__":
    unittest.main()
