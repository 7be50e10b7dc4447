#!/usr/bin/python3
"""Reads a large JPEG 2000 image with Dask, block by block, and prints the mean of each
channel at a quarter of its resolution, then a thumbnail's size.

    examples/python/dask_big.py big.jp2 [SCHEDULER_ADDRESS]

Without an address the blocks are read by threads of this process; with one (a
dask.distributed scheduler, e.g. tcp://127.0.0.1:8786) by the cluster's workers, each of
which opens the file itself.
"""
import sys

import dask

import qzjp2.dask


def main(path, address=None):
    client = None
    if address:
        from distributed import Client
        client = Client(address)
    # Blocks of 1024 x 1024 at reduction 2; each is one region read of the file.
    image = qzjp2.dask.read(path, reduce=2, chunks=(1024, 1024))
    means = image.mean(axis=(0, 1), dtype="float64")
    thumb = image[::8, ::8]
    means, thumb = dask.compute(means, thumb)
    print("channel means:", " ".join(f"{m:.6f}" for m in means.reshape(-1)))
    print(f"thumbnail: {thumb.shape[1]} x {thumb.shape[0]}")
    if client:
        client.close()


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    main(*sys.argv[1:])
