#!/usr/bin/python3
"""The block size and overview sizes GDAL's JPEG 2000 driver reports for each file.

For each FILE argument prints "PATH BW BH W1 H1 W2 H2 ..." (the first band's block, then
its overviews in order), or "PATH error" when gdalinfo cannot open it. GDAL's overviews of
a JPEG 2000 file are its reduced resolutions, as many as it chooses to list.
"""
import json
import subprocess
import sys

for path in sys.argv[1:]:
    run = subprocess.run(['gdalinfo', '-json', path], capture_output=True, text=True)
    try:
        band = json.loads(run.stdout)['bands'][0]
        sizes = band['block'] + [v for o in band.get('overviews', []) for v in o['size']]
    except (ValueError, KeyError, IndexError):
        print(path, 'error')
        continue
    print(path, ' '.join(str(v) for v in sizes))
