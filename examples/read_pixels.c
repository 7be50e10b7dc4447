/* read_pixels.c - reads a JP2 or JPX file into a bitmap and writes its pixels, row after
 * row without padding, to a raw file.
 *
 *   read_pixels IN.jp2 OUT.raw
 *
 * Prints "WIDTH x HEIGHT, BITS bits per pixel". 24- and 32-bit pixels are blue, green, red
 * (and the fourth channel); one-component images come back as grey. */
#include <stdio.h>

#include <qzjp2/qzjp2.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: read_pixels IN.jp2 OUT.raw\n");
    return 2;
  }
  HJP2FILEFORMAT h = Qz_Jp2Create();
  if (!h) return 1;

  /* Zero the record and give its size; bits per pixel 0 keeps the file's own depth. A JPX
   * file gives its first layer. */
  BITMAPHANDLE bitmap = {0};
  bitmap.uStructSize = sizeof bitmap;
  int status = Qz_Jp2Read(h, argv[1], &bitmap, 0, QZK_ORDER_BGR_OR_GRAY, NULL, NULL, NULL, NULL);
  Qz_Jp2Destroy(h); /* the bitmap is the caller's: it outlives the handle */
  if (status != QZ_SUCCESS) {
    fprintf(stderr, "read_pixels: reading %s failed with status %d\n", argv[1], status);
    return 1;
  }
  printf("%d x %d, %d bits per pixel\n", bitmap.Width, bitmap.Height, bitmap.BitsPerPixel);

  FILE* out = fopen(argv[2], "wb");
  const size_t rowBytes = ((size_t)bitmap.Width * (size_t)bitmap.BitsPerPixel + 7) / 8;
  for (int y = 0; out && y < bitmap.Height; ++y)
    if (fwrite(bitmap.pData + (size_t)y * (size_t)bitmap.BytesPerLine, 1, rowBytes, out) != rowBytes)
      status = QZ_ERR_WRITE_FAILED;
  if (!out || fclose(out) != 0) status = QZ_ERR_WRITE_FAILED;
  QzK_BitmapFree(&bitmap); /* pixels and palette go back to the kernel */
  if (status != QZ_SUCCESS) {
    fprintf(stderr, "read_pixels: writing %s failed\n", argv[2]);
    return 1;
  }
  return 0;
}
