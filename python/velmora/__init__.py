"""Velmora's ten-layer conversion and its thirteen looks on NumPy arrays.

Pictures are ``numpy.uint8`` arrays of shape (height, width, 3) in red, green,
blue order, or (height, width, 4) with alpha. Results have the same bits as
``velmora-convert`` on the same pixels. The interpreter lock is released
while pixels are worked on, so threads convert in parallel.

    import velmora
    photo = velmora.load("photo.jpg")
    sepia = velmora.convert(photo, look="Sepia Toned Print", auto_enhance=True)
    velmora.save(sepia, "sepia.jpg", quality=90)

Batch conversion on a Dask cluster: ``velmora.dask.convert_files``.
"""
from collections import namedtuple

from ._velmora import convert, convert_file, load, looks, save
from . import _velmora

__all__ = ["looks", "load", "save", "convert", "layers", "convert_file", "Layer"]

Layer = namedtuple("Layer", "pixels operation opacity visible")
Layer.__doc__ = """One layer of the stack: its pixels (uint8 H x W x 3, or 4 with alpha),
the name of its blend operation, its opacity (0..255) and whether it is drawn."""


def layers(array, auto_enhance=False):
    """The ten layers of the array's stack, bottom first, before any look."""
    return [Layer(*layer) for layer in _velmora._layers(array, auto_enhance)]
