/* list_layers.c - lists the layers of a JPX (or JP2) file: each layer's size, depth and
 * codestream boxes, then where the file's other boxes lie.
 *
 *   list_layers FILE */
#include <stdio.h>

#include <qzjp2/qzjp2.h>

static void PrintTable(const char* name, const QZ_JP2_BOX_LOCATIONS* t) {
  for (uint32_t i = 0; i < t->uCount; ++i)
    printf("%s %u: box at %u, %u bytes; data at %u, %u bytes\n", name, i, t->pBoxOffsets[i],
           t->pBoxLengths[i], t->pDataOffsets[i], t->pDataLengths[i]);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: list_layers FILE\n");
    return 2;
  }
  HJP2FILEFORMAT h = Qz_Jp2Create();
  if (!h) return 1;
  QZ_JP2_FILEINFO info = {0};
  info.uStructSize = sizeof info;
  int status = Qz_Jp2GetFileInfo(h, argv[1], &info);
  if (status == QZ_SUCCESS) {
    printf("%s: %s, layers: %u\n", argv[1],
           info.uFormat == JP2_FORMAT_JPX ? "JPX" : info.uFormat == JP2_FORMAT_JP2 ? "JP2" : "neither JP2 nor JPX",
           info.uFrameCount);
    for (uint32_t i = 0; i < info.uFrameCount; ++i) {
      const QZ_JP2_FRAME_INFO* f = &info.pFrames[i];
      printf("layer %u: %u x %u, %u bits per pixel\n", i, f->uWidth, f->uHeight, f->uBitsPerPixel);
      for (uint32_t k = 0; k < f->uCodestreamCount; ++k) {
        /* A layer names its codestreams by their place in the Codestreams table. */
        const uint32_t c = f->pCodestreams[k];
        if (c < info.Codestreams.uCount)
          printf("  codestream %u: box at %u, %u bytes\n", c, info.Codestreams.pBoxOffsets[c],
                 info.Codestreams.pBoxLengths[c]);
        else
          printf("  codestream %u: not in the file\n", c);
      }
    }
    PrintTable("header", &info.Headers);
    PrintTable("xml", &info.Xml);
    PrintTable("association", &info.Associations);
    PrintTable("uuid", &info.Uuids);
  }
  /* The tables belong to the record until it is freed, whatever the status. */
  Qz_Jp2FreeFileInfo(h, &info);
  Qz_Jp2Destroy(h);
  if (status != QZ_SUCCESS) {
    fprintf(stderr, "list_layers: %s: status %d\n", argv[1], status);
    return 1;
  }
  return 0;
}
