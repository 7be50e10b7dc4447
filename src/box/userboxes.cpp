#include "box/userboxes.h"

namespace qz {

void cJp2UserBoxes::Reset() {
  ipr.Reset();
  xml.Clear();
  uuid.Clear();
  uuidInfo.Clear();
}

uint32_t UserRecordSize(int type) {
  switch (type) {
    case JP2_RESOLUTION_BOX:
    case JPX_RESOLUTION_BOX:
      return sizeof(QZ_JP2_RESOLUTION_BOX);
    case JP2_IPR_BOX:
    case JP2_XML_BOX:
    case JPX_IPR_BOX:
    case JPX_XML_BOX:
    case JPX_MPEG7_BOX:
    case JPX_FREE_BOX:
    case JPX_DESIRED_REPRODUCTION_BOX:
    case JPX_ASSOCIATION_BOX:
    case JPX_MEDIA_DATA_BOX:
      return sizeof(QZ_JP2_DATA_BOX);
    case JP2_UUID_BOX:
    case JPX_UUID_BOX:
    case JPX_BINARY_FILTER_BOX:
      return sizeof(QZ_JP2_UUID_BOX);
    case JP2_UUID_INFO_BOX:
    case JPX_UUID_INFO_BOX:
      return sizeof(QZ_JP2_UUID_INFO_BOX);
    case JPX_COMPOSITION_BOX:
      return sizeof(QZ_JP2_COMPOSITION_BOX);
    case JPX_DIGITAL_SIGNATURE_BOX:
      return sizeof(QZ_JP2_DIGITAL_SIGNATURE_BOX);
    default:
      return 0;
  }
}

}  // namespace qz
