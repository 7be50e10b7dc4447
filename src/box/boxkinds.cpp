// boxkinds.cpp - the rows of the box-kind registry and the user kinds they point to.
#include "box/boxkinds.h"

#include <cstring>
#include <type_traits>

#include "box/userboxes.h"

namespace qz {

namespace {

// ---- reading and writing an engine's member ----------------------------------------

template <class Box>
int ReadMember(Box& box, cReaderEngine& reader, uint32_t payload) {
  // A single box is parsed straight into the engine's own member, so its Read alone settles what a
  // second box of the same kind does to the first.
  return box.Read(reader, payload);
}

// Partial ordering picks this overload for a list, being more specialised than the one above. It
// must stay above the user kind templates: their calls find functions of this unnamed namespace
// only where these are already declared.
template <class Box>
int ReadMember(cBoxSequence<Box>& list, cReaderEngine& reader, uint32_t payload) {
  return ReadBoxInto(list, reader, payload);
}

// A single box is written when it holds something; a list writes every box it holds.
bool Written(const cBox& box) { return box.bPresent != 0; }
// A desired reproductions box counts as held when its gtso child is present; its own bPresent is
// not asked. An exact match beats the conversion to cBox, so WriteMember picks this overload by
// itself. A further overload has to stand above WriteMember as well, or the cBox one would be
// taken without any error.
bool Written(const cDesiredReproductionBox& box) { return box.gtso.bPresent != 0; }
// A composition needs both parts: the composition options and at least one instruction set that is
// present. With options but an empty list, or a list in which no set is present, anySet stays
// false and the box is not written.
bool Written(const cComopositionBox& box) {
  bool anySet = false;
  for (cInstructionsSetBox* set : box.inst) anySet = anySet || set->bPresent;
  return box.copt.bPresent && anySet;
}

template <class Box>
int WriteMember(Box& box, PutBoxFn put, void* context) {
  // A box that holds nothing answers QZ_SUCCESS without calling put, so a save can run through the
  // kinds without treating an absent one as a failure.
  return Written(box) ? put(box, context) : QZ_SUCCESS;
}

template <class Box>
int WriteMember(cBoxSequence<Box>& list, PutBoxFn put, void* context) {
  // Boxes go out in list order and Written is not asked. An empty list falls through to
  // QZ_SUCCESS.
  for (Box* box : list) {
    const int status = put(*box, context);
    // The boxes before the failing one have already been handed to put; nothing here takes them
    // back.
    if (status != QZ_SUCCESS) return status;
  }
  return QZ_SUCCESS;
}

// ---- user kinds --------------------------------------------------------------------

template <class Member>
struct IsList : std::false_type {};
// This match makes a kind's `one` flag false: a cBoxSequence member is a list, any other member
// type a single box.
template <class Box>
struct IsList<cBoxSequence<Box>> : std::true_type {};

// A kind an engine keeps in member M and exchanges as records of Record.
template <class Member, Member* sUserBoxes::*M, class Record>
struct tUserKind {
  // M is a pointer to a member that is itself a pointer, so b.*M gives the engine's pointer and
  // the outer star the box or list. No null test is made here or in Get, Read and Write: the
  // caller must first know that the engine lends this kind.
  static int Set(const sUserBoxes& b, const void* first, unsigned count) {
    // The row's interface is untyped, so `first` must point to records of exactly this Record
    // type, `count` of them; the compiler cannot check it. recordSize is what a caller has to go
    // by.
    return SetUserRecords(*(b.*M), static_cast<const Record*>(first), count);
  }
  static int Get(const sUserBoxes& b, void** records, unsigned* count) {
    return GetUserRecords(*(b.*M), records, count);
  }
  static void Release(void* records, unsigned count) {
    // Restores the type that Get's void pointer dropped, so that the records are freed as what
    // they are. It needs no engine, only the pointer and its count.
    FreeUserRecords(static_cast<Record*>(records), count);
  }
  static int Read(const sUserBoxes& b, cReaderEngine& reader, uint32_t payload) {
    return ReadMember(*(b.*M), reader, payload);
  }
  static int Write(const sUserBoxes& b, PutBoxFn put, void* context) {
    return WriteMember(*(b.*M), put, context);
  }
  // The values follow the field order of sUserKind. For a list of XML boxes, say, recordSize is
  // the size of QZ_JP2_DATA_BOX and `one` is false.
  static constexpr sUserKind kKind = {sizeof(Record), !IsList<Member>::value, &Set, &Get, &Release,
                                      &Read, &Write};
};

// A kind an engine keeps and writes but exchanges with no record.
template <class Member, Member* sUserBoxes::*M>
struct tKeptKind {
  static int Read(const sUserBoxes& b, cReaderEngine& reader, uint32_t payload) {
    return ReadMember(*(b.*M), reader, payload);
  }
  static int Write(const sUserBoxes& b, PutBoxFn put, void* context) {
    return WriteMember(*(b.*M), put, context);
  }
  // With recordSize 0 the set, get and release pointers are null, so a caller must test for that
  // before calling them. Read and Write work as for the other kinds.
  static constexpr sUserKind kKind = {0, !IsList<Member>::value, nullptr, nullptr, nullptr, &Read,
                                      &Write};
};

template <class Box>
using Seq = cBoxSequence<Box>;
using U = sUserBoxes;
using I = QZ_JP2_FILEINFO;

// Each constant binds one engine member to one record type. The Member argument must be the exact
// type the sUserBoxes pointer points to, or the template does not compile. Several kinds share
// QZ_JP2_DATA_BOX, so a record type does not identify its kind.
constexpr const sUserKind* kRes =
    &tUserKind<cResolutionBox, &U::res, QZ_JP2_RESOLUTION_BOX>::kKind;
constexpr const sUserKind* kJp2i =
    &tUserKind<cIntellectualPropertyBox, &U::jp2i, QZ_JP2_DATA_BOX>::kKind;
constexpr const sUserKind* kXml = &tUserKind<Seq<cXMLBox>, &U::xml, QZ_JP2_DATA_BOX>::kKind;
constexpr const sUserKind* kUuid = &tUserKind<Seq<cUUIDBox>, &U::uuid, QZ_JP2_UUID_BOX>::kKind;
constexpr const sUserKind* kUinf =
    &tUserKind<Seq<cUUIDINFOBox>, &U::uinf, QZ_JP2_UUID_INFO_BOX>::kKind;
constexpr const sUserKind* kMp7b = &tUserKind<Seq<cMPEG7Box>, &U::mp7b, QZ_JP2_DATA_BOX>::kKind;
constexpr const sUserKind* kFree = &tUserKind<Seq<cFreeBox>, &U::free, QZ_JP2_DATA_BOX>::kKind;
constexpr const sUserKind* kBfil =
    &tUserKind<Seq<cBinaryFilterBox>, &U::bfil, QZ_JP2_UUID_BOX>::kKind;
constexpr const sUserKind* kDrep =
    &tUserKind<cDesiredReproductionBox, &U::drep, QZ_JP2_DATA_BOX>::kKind;
constexpr const sUserKind* kComp =
    &tUserKind<cComopositionBox, &U::comp, QZ_JP2_COMPOSITION_BOX>::kKind;
constexpr const sUserKind* kChck =
    &tUserKind<Seq<cDigitalSignatureBox>, &U::chck, QZ_JP2_DIGITAL_SIGNATURE_BOX>::kKind;
constexpr const sUserKind* kAsoc =
    &tUserKind<Seq<cAssociationBox>, &U::asoc, QZ_JP2_DATA_BOX>::kKind;
constexpr const sUserKind* kMdat =
    &tUserKind<Seq<cMediaDataBox>, &U::mdat, QZ_JP2_DATA_BOX>::kKind;
// Kept without a record, which agrees with the two zero record numbers in its row: FindRecordKind
// cannot reach it, only a lookup by box type can.
constexpr const sUserKind* kRoid = &tKeptKind<Seq<cROIBox>, &U::roid>::kKind;

// Distinct from 0, which is a superbox whose children start at once. A cross-reference has 4 bytes
// of its own fields first, a data reference 2.
constexpr int32_t kLeaf = -1;

}  // namespace

namespace bt = boxtype;

// Types must be unique: a second row of the same type would land further along the probe and never
// be found. A row that stops before the last column gets a null fields printer. The array is
// constexpr so that the index below can be built from it, and the header's extern declaration
// gives it external linkage.
constexpr sBoxKind kBoxKinds[] = {
    // type, name, children, kind, JP2 record, JPX record, user, table, first only
    {bt::kIntellectualProperty, "intellectual property", kLeaf, "ipr", JP2_IPR_BOX,
     JPX_IPR_BOX, kJp2i, &I::Ipr, true, &kSizeFields},
    {bt::kXML, "XML", kLeaf, "xml", JP2_XML_BOX, JPX_XML_BOX, kXml, &I::Xml, false,
     &kXMLFields},
    {bt::kUUID, "UUID", kLeaf, "uuid", JP2_UUID_BOX, JPX_UUID_BOX, kUuid, &I::Uuids, false,
     &kUUIDFields},
    {bt::kUUIDInfo, "UUID info", 0, "uinf", JP2_UUID_INFO_BOX, JPX_UUID_INFO_BOX, kUinf,
     &I::UuidInfos, false},
    {bt::kMPEG7, "MPEG-7 binary", kLeaf, "mpeg7", 0, JPX_MPEG7_BOX, kMp7b, &I::Mpeg7, false,
     &kSizeFields},
    {bt::kFree, "free", kLeaf, "free", 0, JPX_FREE_BOX, kFree, &I::Free, false,
     &kSizeFields},
    {bt::kBinaryFilter, "binary filter", kLeaf, "bfil", 0, JPX_BINARY_FILTER_BOX, kBfil,
     &I::BinaryFilters, false, &kBinaryFilterFields},
    {bt::kDesiredReproduction, "desired reproductions", 0, "drep", 0,
     JPX_DESIRED_REPRODUCTION_BOX, kDrep, &I::DesiredReproductions, true},
    {bt::kComposition, "composition", 0, "comp", 0, JPX_COMPOSITION_BOX, kComp,
     &I::Compositions, true},
    {bt::kDigitalSignature, "digital signature", kLeaf, "chck", 0, JPX_DIGITAL_SIGNATURE_BOX,
     kChck, &I::Signatures, false, &kDigitalSignatureFields},
    {bt::kAssociation, "association", 0, "asoc", 0, JPX_ASSOCIATION_BOX, kAsoc,
     &I::Associations, false},
    {bt::kMediaData, "media data", kLeaf, "mdat", 0, JPX_MEDIA_DATA_BOX, kMdat, &I::MediaData,
     false, &kSizeFields},
    {bt::kResolution, "resolution", 0, nullptr, JP2_RESOLUTION_BOX, JPX_RESOLUTION_BOX, kRes,
     nullptr, false},
    {bt::kROI, "ROI description", kLeaf, nullptr, 0, 0, kRoid, nullptr, false, &kROIFields},

    {bt::kSignature, "signature", kLeaf, nullptr, 0, 0, nullptr, nullptr, false},
    {bt::kFileType, "file type", kLeaf, nullptr, 0, 0, nullptr, nullptr, false,
     &kFileTypeFields},
    {bt::kJP2Header, "JP2 header", 0, nullptr, 0, 0, nullptr, &I::Headers, false},
    {bt::kImageHeader, "image header", kLeaf, nullptr, 0, 0, nullptr, nullptr, false,
     &kImageHeaderFields},
    {bt::kBitsPerComponent, "bits per component", kLeaf, nullptr, 0, 0, nullptr, nullptr,
     false, &kBitsPerComponentFields},
    {bt::kColourSpecification, "colour", kLeaf, nullptr, 0, 0, nullptr, nullptr, false,
     &kColourFields},
    {bt::kPalette, "palette", kLeaf, nullptr, 0, 0, nullptr, nullptr, false, &kPaletteFields},
    {bt::kComponentMapping, "component mapping", kLeaf, nullptr, 0, 0, nullptr, nullptr,
     false, &kComponentMappingFields},
    {bt::kChannelDefinition, "channel definition", kLeaf, nullptr, 0, 0, nullptr, nullptr,
     false, &kChannelDefinitionFields},
    {bt::kCaptureResolution, "capture resolution", kLeaf, nullptr, 0, 0, nullptr, nullptr,
     false, &kResolutionFields},
    {bt::kDisplayResolution, "display resolution", kLeaf, nullptr, 0, 0, nullptr, nullptr,
     false, &kResolutionFields},
    {bt::kCodestream, "contiguous codestream", kLeaf, nullptr, 0, 0, nullptr, &I::Codestreams,
     false},
    {bt::kUUIDList, "UUID list", kLeaf, nullptr, 0, 0, nullptr, nullptr, false,
     &kUUIDListFields},
    {bt::kURL, "data entry URL", kLeaf, nullptr, 0, 0, nullptr, nullptr, false,
     &kURLFields},
    {bt::kLabel, "label", kLeaf, nullptr, 0, 0, nullptr, nullptr, false, &kLabelFields},
    {bt::kNumberList, "number list", kLeaf, nullptr, 0, 0, nullptr, nullptr, false,
     &kNumberListFields},
    {bt::kGraphicsTechnology, "graphics technology standard output", kLeaf, nullptr, 0, 0,
     nullptr, nullptr, false, &kSizeFields},
    {bt::kReaderRequirements, "reader requirements", kLeaf, nullptr, 0, 0, nullptr,
     &I::Headers, false, &kReaderRequirementsFields},
    {bt::kFragmentTable, "fragment table", 0, nullptr, 0, 0, nullptr, &I::FragmentTables,
     false},
    {bt::kFragmentList, "fragment list", kLeaf, nullptr, 0, 0, nullptr, nullptr, false,
     &kFragmentListFields},
    {bt::kCrossReference, "cross-reference", 4, nullptr, 0, 0, nullptr, nullptr, false,
     &kCrossReferenceFields},
    {bt::kDataReference, "data reference", 2, nullptr, 0, 0, nullptr, &I::DataReferences,
     true, &kDataReferenceFields},
    {bt::kCodestreamHeader, "codestream header", 0, nullptr, 0, 0, nullptr, &I::Headers,
     false},
    {bt::kCompositingLayerHeader, "compositing layer header", 0, nullptr, 0, 0, nullptr,
     &I::Headers, false},
    {bt::kColourGroup, "colour group", 0, nullptr, 0, 0, nullptr, nullptr, false},
    {bt::kOpacity, "opacity", kLeaf, nullptr, 0, 0, nullptr, nullptr, false,
     &kOpacityFields},
    {bt::kCodestreamRegistration, "codestream registration", kLeaf, nullptr, 0, 0, nullptr,
     nullptr, false, &kRegistrationFields},
    {bt::kCompositionOptions, "composition options", kLeaf, nullptr, 0, 0, nullptr, nullptr,
     false, &kCompositionOptionsFields},
    {bt::kInstructionSet, "instruction set", kLeaf, nullptr, 0, 0, nullptr, nullptr, false,
     &kInstructionSetFields},
};

constexpr size_t kBoxKindCount = sizeof kBoxKinds / sizeof kBoxKinds[0];

namespace {

// Value initialisation leaves every row and table null, and a null row marks a free slot. A lookup
// of an unknown type ends on such a slot and so answers no row, no table and firstOnly false. The
// rows must stay fewer than kSlots, or that lookup would have no place to end.
constexpr sTypeIndex BuildTypeIndex() {
  sTypeIndex index{};
  for (size_t i = 0; i < kBoxKindCount; ++i) {
    // Must hash and step just as sTypeIndex::Find does. A taken slot passes the row on to the next
    // one, wrapping at the end: after 127 comes 128 & 127, which is 0.
    uint32_t slot = sTypeIndex::Slot(kBoxKinds[i].type);
    while (index.slots[slot].row) slot = (slot + 1) & (sTypeIndex::kSlots - 1);
    // table and firstOnly are copies of the row's, made once at compile time, so the row stays the
    // only place to edit.
    index.slots[slot] = {kBoxKinds[i].type, &kBoxKinds[i], kBoxKinds[i].table,
                         kBoxKinds[i].firstOnly};
  }
  return index;
}

}  // namespace

// Being constexpr, the index is ready before any dynamic initialisation runs.
constexpr sTypeIndex kTypeIndex = BuildTypeIndex();

const sBoxKind* FindRecordKind(int record) {
  // 0 stands for "none" in the rows, so without this test record 0 would match the first row with
  // an empty column, the MPEG-7 one, whose JP2 number is 0.
  if (record <= 0) return nullptr;
  for (const sBoxKind& k : kBoxKinds)
    if (k.jp2Record == record || k.jpxRecord == record) return &k;
  return nullptr;
}

// Matches the tool's short name exactly, not the descriptive one: "mpeg7" is found, "MPEG-7
// binary" is not. Rows with a null kind are skipped before strcmp, so "resolution" answers null
// although such a row exists. `name` itself must not be null.
const sBoxKind* FindKindName(const char* name) {
  for (const sBoxKind& k : kBoxKinds)
    if (k.kind && std::strcmp(k.kind, name) == 0) return &k;
  return nullptr;
}

// The order is that of the record, not of kBoxKinds. The fixed extent refuses a seventeenth row at
// compile time, but a missing one would compile and leave an entry with a null name and table.
const sFileInfoTable kFileInfoTables[kFileInfoTableCount] = {
    {"Headers", &I::Headers},
    {"DataReferences", &I::DataReferences},
    {"Xml", &I::Xml},
    {"Free", &I::Free},
    {"Mpeg7", &I::Mpeg7},
    {"MediaData", &I::MediaData},
    {"Signatures", &I::Signatures},
    {"BinaryFilters", &I::BinaryFilters},
    {"Uuids", &I::Uuids},
    {"Ipr", &I::Ipr},
    {"UuidInfos", &I::UuidInfos},
    {"Associations", &I::Associations},
    {"DesiredReproductions", &I::DesiredReproductions},
    {"Compositions", &I::Compositions},
    {"Codestreams", &I::Codestreams},
    {"FragmentTables", &I::FragmentTables},
};

}  // namespace qz
