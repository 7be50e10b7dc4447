// The handle's user box operations: each picks the engine's boxes of the type and runs
// the type's conversion on them.
#include <cstring>
#include <type_traits>

#include "api/jp2fileformat.h"
#include "box/userboxes.h"

namespace qz {

namespace {

// Calls fn(boxes, (Record*)nullptr) with the box object or list that holds `type` on
// this handle and a null pointer of the type's record; QZ_ERR_BAD_PARAMETER when `type` is not a
// type.
template <class Fn>
int WithBoxes(cJp2FileFormat& e, int type, Fn&& fn) {
  cJp2Format& jp2 = e.jp2;
  cJpxFormat& jpx = e.jpx;
  switch (type) {
    case JP2_RESOLUTION_BOX: return fn(jp2.header.res, (QZ_JP2_RESOLUTION_BOX*)nullptr);
    case JP2_IPR_BOX: return fn(jp2.userBoxes.ipr, (QZ_JP2_DATA_BOX*)nullptr);
    case JP2_XML_BOX: return fn(jp2.userBoxes.xml, (QZ_JP2_DATA_BOX*)nullptr);
    case JP2_UUID_BOX: return fn(jp2.userBoxes.uuid, (QZ_JP2_UUID_BOX*)nullptr);
    case JP2_UUID_INFO_BOX: return fn(jp2.userBoxes.uuidInfo, (QZ_JP2_UUID_INFO_BOX*)nullptr);
    case JPX_RESOLUTION_BOX: return fn(jpx.jp2h.res, (QZ_JP2_RESOLUTION_BOX*)nullptr);
    case JPX_IPR_BOX: return fn(jpx.jp2i, (QZ_JP2_DATA_BOX*)nullptr);
    case JPX_XML_BOX: return fn(jpx.xml, (QZ_JP2_DATA_BOX*)nullptr);
    case JPX_UUID_BOX: return fn(jpx.uuid, (QZ_JP2_UUID_BOX*)nullptr);
    case JPX_UUID_INFO_BOX: return fn(jpx.uinf, (QZ_JP2_UUID_INFO_BOX*)nullptr);
    case JPX_MPEG7_BOX: return fn(jpx.mp7b, (QZ_JP2_DATA_BOX*)nullptr);
    case JPX_FREE_BOX: return fn(jpx.freeBoxes, (QZ_JP2_DATA_BOX*)nullptr);
    case JPX_BINARY_FILTER_BOX: return fn(jpx.bfil, (QZ_JP2_UUID_BOX*)nullptr);
    case JPX_DESIRED_REPRODUCTION_BOX: return fn(jpx.drep, (QZ_JP2_DATA_BOX*)nullptr);
    case JPX_COMPOSITION_BOX: return fn(jpx.comp, (QZ_JP2_COMPOSITION_BOX*)nullptr);
    case JPX_DIGITAL_SIGNATURE_BOX:
      return fn(jpx.chck, (QZ_JP2_DIGITAL_SIGNATURE_BOX*)nullptr);
    case JPX_ASSOCIATION_BOX: return fn(jpx.asoc, (QZ_JP2_DATA_BOX*)nullptr);
    case JPX_MEDIA_DATA_BOX: return fn(jpx.mdat, (QZ_JP2_DATA_BOX*)nullptr);
    default: return QZ_ERR_BAD_PARAMETER;
  }
}

template <class Tag>
using RecordOf = std::remove_pointer_t<Tag>;

// The first record's size field is the caller's declaration of the record.
bool SizeMatches(const void* records, int type) {
  uint32_t size;
  std::memcpy(&size, records, sizeof size);
  return size == UserRecordSize(type);
}

}  // namespace

int cJp2FileFormat::SetBoxes(eJP2BOXTYPE type, void* records, unsigned int count) {
  if (!UserRecordSize(type)) return QZ_ERR_BAD_PARAMETER;
  if (!records) return QZ_ERR_NULL_POINTER;
  if (!SizeMatches(records, type)) return QZ_ERR_STRUCT_SIZE;
  return WithBoxes(*this, type, [&](auto& boxes, auto tag) {
    return SetUserRecords(boxes, static_cast<const RecordOf<decltype(tag)>*>(records), count);
  });
}

int cJp2FileFormat::GetBoxes(eJP2BOXTYPE type, void** records, unsigned int* count) {
  if (!UserRecordSize(type)) return QZ_ERR_BAD_PARAMETER;
  if (!records || !count) return QZ_ERR_NULL_POINTER;
  return WithBoxes(*this, type,
                   [&](const auto& boxes, auto) { return GetUserRecords(boxes, records, count); });
}

int cJp2FileFormat::FreeBoxes(eJP2BOXTYPE type, void* records, unsigned int count) {
  if (!UserRecordSize(type)) return QZ_ERR_BAD_PARAMETER;
  const bool resolution = type == JP2_RESOLUTION_BOX || type == JPX_RESOLUTION_BOX;
  if (!resolution) {
    if (!records) return QZ_ERR_NULL_POINTER;
    if (!SizeMatches(records, type)) return QZ_ERR_STRUCT_SIZE;
  }
  return WithBoxes(*this, type, [&](auto&, auto tag) {
    FreeUserRecords(static_cast<RecordOf<decltype(tag)>*>(records), count);
    return QZ_SUCCESS;
  });
}

}  // namespace qz
