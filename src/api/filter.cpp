// The file filter's entry points and the module entry.
#include "api/jp2fileformat.h"

// Not built yet: each answers QZ_ERR_NOT_SUPPORTED for a record.
int fltInfo(QZ_FILTER_INFO* pInfo) { return pInfo ? QZ_ERR_NOT_SUPPORTED : QZ_ERR_BAD_PARAMETER; }
int fltLoad(QZ_FILTER_LOAD* pLoad) { return pLoad ? QZ_ERR_NOT_SUPPORTED : QZ_ERR_BAD_PARAMETER; }
int fltSave(QZ_FILTER_SAVE* pSave) { return pSave ? QZ_ERR_NOT_SUPPORTED : QZ_ERR_BAD_PARAMETER; }
int fltComment(QZ_FILTER_COMMENT* pComment) {
  return pComment ? QZ_ERR_NOT_SUPPORTED : QZ_ERR_BAD_PARAMETER;
}
int fltEnumDimensions(QZ_FILTER_DIMENSIONS* pDimensions) {
  return pDimensions ? QZ_ERR_NOT_SUPPORTED : QZ_ERR_BAD_PARAMETER;
}

int fltGetDimension(QZ_FILTER_GETDIMENSION* pDimension) {
  // A missing output is refused before anything is stored.
  if (!pDimension || !pDimension->pFirst || !pDimension->pSecond) return QZ_ERR_BAD_PARAMETER;
  *pDimension->pFirst = pDimension->nFirst;
  *pDimension->pSecond = pDimension->nSecond;
  return QZ_SUCCESS;
}

int fltDeletePage(void* pRecord) { return pRecord ? QZ_ERR_NOT_SUPPORTED : QZ_ERR_BAD_PARAMETER; }

int QZ_Load(void) { return QzK_ModuleLoad(reinterpret_cast<void*>(&QZ_Load)); }
