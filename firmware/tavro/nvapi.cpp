/*
 * Turns each table call of the application into one exchange through the shared tavroApiData
 * block. A call checks its pointers, claims the block with TavroApiBegin, sets the handle and
 * arguments, waits, copies the answer out and releases the block. Table entries and the packed NV
 * words travel in rec2, the large NV extension in rec, and indexes and counts in the a array.
 * Between begin and end the block belongs to this caller, so nothing may be read from it after
 * TavroApiEnd.
 */
#include "firmware/tavro/nvapi.h"

#include <cstring>

#include "firmware/tavro/noderec.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/tavro_mbox.h"

namespace {

// The common end of a request: the result, or 20.
int finish(int waited) {
  // The result is saved before the release, because the next caller may overwrite the block as
  // soon as TavroApiEnd returns it. After a failed wait the result field is not looked at.
  int r = waited == 0 ? tavroApiData.result : TAVRO_API_TIMEOUT;
  TavroApiEnd();
  return r;
}

int simple(uint32_t code, KdiHandle h, int32_t index) {
  if (TavroApiBegin(code) != 0) return TAVRO_API_TIMEOUT;
  tavroApiData.handle = h;
  tavroApiData.a[0] = index;
  return finish(TavroApiWait());
}

// Does not check rec, so each caller refuses a null record with 12 before coming here.
int with_record_in(uint32_t code, KdiHandle h, int32_t index, const void* rec, size_t size) {
  if (TavroApiBegin(code) != 0) return TAVRO_API_TIMEOUT;
  tavroApiData.handle = h;
  tavroApiData.a[0] = index;
  std::memcpy(tavroApiData.rec2, rec, size);
  return finish(TavroApiWait());
}

int with_record_out(uint32_t code, KdiHandle h, int32_t index, void* out, size_t size) {
  if (out == nullptr) return 12;
  if (TavroApiBegin(code) != 0) return TAVRO_API_TIMEOUT;
  tavroApiData.handle = h;
  tavroApiData.a[0] = index;
  int w = TavroApiWait();
  // The copy must come before finish releases the block. With any other outcome out keeps its old
  // contents.
  if (w == 0 && tavroApiData.result == 0) std::memcpy(out, tavroApiData.rec2, size);
  return finish(w);
}

// Shared by the static and dynamic create calls, which differ in the request code and in which
// records they insist on. On entry *index is the index asked for, and on return the one the stack
// task left.
int create(uint32_t code, KdiHandle h, int32_t* index, int32_t count, const TavroNvAttributes* attr,
           const TavroNvSnvtInfo* info, const TavroNvExtension* ext) {
  if (index == nullptr || attr == nullptr) return 12;
  if (TavroApiBegin(code) != 0) return TAVRO_API_TIMEOUT;
  TavroApiBlock& b = tavroApiData;
  b.handle = h;
  b.a[0] = *index;
  b.a[1] = count;
  std::memcpy(b.rec2, attr, 4);
  // The given flags let the stack task tell an omitted record from one that was passed with all
  // zeros.
  b.given[0] = info != nullptr ? 1 : 0;
  if (info != nullptr) std::memcpy(b.rec2 + 4, info, 4);
  b.given[1] = ext != nullptr ? 1 : 0;
  if (ext != nullptr) {
    // The extension goes into rec because its name and description make it over 1000 bytes long;
    // the two packed words take only the first 8 bytes of rec2.
    std::memcpy(b.rec, ext, sizeof *ext);
  } else {
    std::memset(b.rec, 0, sizeof(TavroNvExtension));
  }
  int w = TavroApiWait();
  // Written back whenever an answer came, even one with an error result, so a caller must check
  // the return value before using *index. A timeout leaves it alone.
  if (w == 0) *index = b.a[0];
  return finish(w);
}

}  // namespace

int TavroAccessNv(KdiHandle h, int32_t index, TavroNvConfig* out) {
  // sizeof does not evaluate its operand, so a null out is still caught inside with_record_out.
  return with_record_out(TAVRO_API_ACCESS_NV, h, index, out, sizeof *out);
}

int TavroAccessAddress(KdiHandle h, int32_t index, uint8_t* out) {
  return with_record_out(TAVRO_API_ACCESS_ADDRESS, h, index, out, TAVRO_ADDR_BYTES);
}

int TavroUpdateAddress(KdiHandle h, int32_t index, const uint8_t* entry) {
  if (entry == nullptr) return 12;
  return with_record_in(TAVRO_API_UPDATE_ADDRESS, h, index, entry, TAVRO_ADDR_BYTES);
}

int TavroAccessDomain(KdiHandle h, int32_t index, uint8_t* out) {
  return with_record_out(TAVRO_API_ACCESS_DOMAIN, h, index, out, TAVRO_DOMAIN_ENTRY);
}

int TavroUpdateDomain(KdiHandle h, int32_t index, const uint8_t* entry) {
  if (entry == nullptr) return 12;
  return with_record_in(TAVRO_API_UPDATE_DOMAIN, h, index, entry, TAVRO_DOMAIN_ENTRY);
}

int TavroUpdateCloneDomain(KdiHandle h, int32_t index, const uint8_t* entry) {
  if (entry == nullptr) return 12;
  // The entry is carried just as in TavroUpdateDomain; only the request code tells the stack task
  // to treat it as a clone domain.
  return with_record_in(TAVRO_API_UPDATE_CLONE_DOMAIN, h, index, entry, TAVRO_DOMAIN_ENTRY);
}

int TavroCreateNv(KdiHandle h, int32_t* index, int32_t count, const TavroNvAttributes* attributes,
                  const TavroNvSnvtInfo* info, const TavroNvExtension* extension) {
  return create(TAVRO_API_CREATE_NV, h, index, count, attributes, info, extension);
}

int TavroCreateDynamicNv(KdiHandle h, int32_t* index, int32_t count, const TavroNvAttributes* attributes,
                         const TavroNvSnvtInfo* info, const TavroNvExtension* extension) {
  // All three records are needed.
  if (info == nullptr || extension == nullptr) return 12;
  return create(TAVRO_API_CREATE_DYNAMIC_NV, h, index, count, attributes, info, extension);
}

int TavroUpdateNv(KdiHandle h, int32_t index, const TavroNvConfig* config) {
  if (config == nullptr) return 12;
  return with_record_in(TAVRO_API_UPDATE_NV, h, index, config, sizeof *config);
}

int TavroAccessAliasNv(KdiHandle h, int32_t index, TavroAliasConfig* out) {
  return with_record_out(TAVRO_API_ACCESS_ALIAS, h, index, out, sizeof *out);
}

int TavroUpdateAliasNv(KdiHandle h, int32_t index, const TavroAliasConfig* config) {
  if (config == nullptr) return 12;
  return with_record_in(TAVRO_API_UPDATE_ALIAS, h, index, config, sizeof *config);
}

int TavroDeleteDynamicNv(KdiHandle h, int32_t index) { return simple(TAVRO_API_DELETE_DYNAMIC_NV, h, index); }
int TavroMakeNvStatic(KdiHandle h, int32_t index) { return simple(TAVRO_API_MAKE_NV_STATIC, h, index); }
int TavroMakeNvDynamic(KdiHandle h, int32_t index) { return simple(TAVRO_API_MAKE_NV_DYNAMIC, h, index); }

// Each output pointer may be null, and that part is then skipped. The others are filled only on
// result 0.
int TavroGetNvInfo(KdiHandle h, int32_t index, TavroNvAttributes* attributes, TavroNvConfig* config,
                   TavroNvSnvtInfo* info, TavroNvExtension* extension) {
  if (TavroApiBegin(TAVRO_API_GET_NV_INFO) != 0) return TAVRO_API_TIMEOUT;
  TavroApiBlock& b = tavroApiData;
  b.handle = h;
  b.a[0] = index;
  int w = TavroApiWait();
  if (w == 0 && b.result == 0) {
    // In rec2 the attributes take bytes 0-3, the SNVT information 4-7 and the configuration 8-15.
    // The first two sit where create puts them.
    if (attributes != nullptr) std::memcpy(attributes, b.rec2, 4);
    if (info != nullptr) std::memcpy(info, b.rec2 + 4, 4);
    if (config != nullptr) std::memcpy(config, b.rec2 + 8, sizeof *config);
    if (extension != nullptr) std::memcpy(extension, b.rec, sizeof *extension);
  }
  return finish(w);
}

int TavroGetNvResourceInfo(KdiHandle h, TavroNvResourceInfo* out) {
  if (out == nullptr) return 12;
  // Answered here without posting a request when the stack is not running.
  if (!stackRunning) return 16;
  return with_record_out(TAVRO_API_GET_NV_RESOURCE_INFO, h, 0, out, sizeof *out);
}

// The result field is not passed on: a missing device or NV shows up as the size 255 with return
// value 0. size must point to valid storage, and is left unchanged on a timeout.
int TavroGetNvSizeEx(KdiHandle h, int32_t index, int32_t* size) {
  if (TavroApiBegin(TAVRO_API_GET_NV_SIZE) != 0) return TAVRO_API_TIMEOUT;
  tavroApiData.handle = h;
  tavroApiData.a[0] = index;
  if (TavroApiWait() != 0) {
    TavroApiEnd();
    return TAVRO_API_TIMEOUT;
  }
  *size = tavroApiData.a[1];
  TavroApiEnd();
  return 0;
}

int32_t TavroGetNvSize(KdiHandle h, int32_t index) {
  int32_t size = 0;
  // The timeout code 20 comes back in place of a size, so it looks the same as an NV of length 20;
  // callers that must tell them apart use TavroGetNvSizeEx.
  if (TavroGetNvSizeEx(h, index, &size) != 0) return TAVRO_API_TIMEOUT;
  return size;
}
