/* save_with_xml.c - saves a colour gradient as a lossless JP2 file, then appends an XML box
 * to the saved file.
 *
 *   save_with_xml OUT.jp2 */
#include <stdio.h>
#include <string.h>

#include <qzjp2/qzjp2.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: save_with_xml OUT.jp2\n");
    return 2;
  }
  /* A 64 x 48 bitmap of 24 bits: blue, green, red in each pixel. */
  BITMAPHANDLE bitmap;
  int status = QzK_BitmapAllocate(&bitmap, sizeof bitmap, QZK_MEM_CONVENTIONAL, 64, 48, 24,
                                  QZK_ORDER_BGR, NULL, 1, NULL, 0);
  if (status != QZ_SUCCESS) return 1;
  for (int y = 0; y < bitmap.Height; ++y) {
    uint8_t* row = bitmap.pData + (size_t)y * (size_t)bitmap.BytesPerLine;
    for (int x = 0; x < bitmap.Width; ++x) {
      row[3 * x + 0] = (uint8_t)(4 * x); /* blue */
      row[3 * x + 1] = (uint8_t)(5 * y); /* green */
      row[3 * x + 2] = 128;              /* red */
    }
  }

  HJP2FILEFORMAT h = Qz_Jp2Create();
  if (!h) {
    QzK_BitmapFree(&bitmap);
    return 1;
  }
  /* Quality 0: lossless. The bitmap stays the caller's and is not changed. */
  status = Qz_Jp2Save(h, argv[1], &bitmap, JP2_FORMAT_JP2, 0, 0, NULL, NULL, NULL);
  QzK_BitmapFree(&bitmap);

  if (status == QZ_SUCCESS) {
    /* The library copies what the record points to; the text can live on the stack. */
    char text[] = "<?xml version=\"1.0\"?><note>made by save_with_xml</note>";
    QZ_JP2_DATA_BOX xml;
    memset(&xml, 0, sizeof xml);
    xml.uStructSize = sizeof xml;
    xml.pData = (unsigned char*)text;
    xml.uDataSize = (uint32_t)strlen(text);
    status = Qz_Jp2AppendBoxes(h, argv[1], JP2_XML_BOX, &xml, 1);
  }
  Qz_Jp2Destroy(h);
  if (status != QZ_SUCCESS) {
    fprintf(stderr, "save_with_xml: %s: status %d\n", argv[1], status);
    return 1;
  }
  printf("saved %s with an XML box\n", argv[1]);
  return 0;
}
