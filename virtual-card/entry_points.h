#pragma once
// The PKCS#11 functions the virtual card implements (C_GetFunctionList: function_list.h); every
// other entry of its function list answers CKR_FUNCTION_NOT_SUPPORTED. Each call appends its line to
// the call log.
#include "card/pkcs11.h"

namespace quillane::virtualcard {

CK_RV initialize(void* argsPointer);
CK_RV finalize(void* reserved);
CK_RV getInfo(CK_INFO_PTR info);
CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count);
CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session);
CK_RV closeSession(CK_SESSION_HANDLE handle);
CK_RV findObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
CK_RV findObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxCount, CK_ULONG_PTR count);
CK_RV findObjectsFinal(CK_SESSION_HANDLE handle);
CK_RV getAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
CK_RV signInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength);

}  // namespace quillane::virtualcard
