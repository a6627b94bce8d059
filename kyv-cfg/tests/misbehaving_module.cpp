// A PKCS#11 module that answers with the lengths and counts of a buggy or
// hostile module, chosen by the environment variable KYV_MISBEHAVING_MODULE:
//
//   huge-slot-count        C_GetSlotList announces 2^62 slots
//   growing-slot-list      C_GetSlotList announces one slot more on every call
//                          and finds every buffer too small
//   huge-output            C_Encrypt and C_Decrypt announce 2^62 output bytes
//   over-reported-output   C_Encrypt and C_Decrypt announce 32 bytes, fill the
//                          buffer and then report 40
//
// Sessions, logins and the key search succeed (the search finds one key);
// the other entries of the function list are never called.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kyv_cfg/pkcs11_abi.hpp"

using namespace kyv_cfg::pkcs11;

namespace {

std::string_view mode() {
    const char* text = std::getenv("KYV_MISBEHAVING_MODULE");
    return text != nullptr ? text : "";
}

CK_RV not_supported() { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV initialize(CK_VOID_PTR) { return CKR_OK; }

CK_RV finalize(CK_VOID_PTR) { return CKR_OK; }

CK_ULONG g_announced_slots = 0;

CK_RV get_slot_list(CK_BBOOL, CK_SLOT_ID* list, CK_ULONG* count) {
    if (mode() == "huge-slot-count") {
        if (list == nullptr) {
            *count = CK_ULONG{1} << 62;
            return CKR_OK;
        }
        return CKR_BUFFER_TOO_SMALL;
    }
    if (mode() == "growing-slot-list") {
        *count = ++g_announced_slots;
        return list == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    *count = 0;
    return CKR_OK;
}

CK_RV single_part(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE* out, CK_ULONG* out_len) {
    if (mode() == "huge-output") {
        *out_len = CK_ULONG{1} << 62;
        return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    if (out == nullptr) {
        *out_len = 32;
        return CKR_OK;
    }
    if (*out_len < 32) {
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memset(out, 0xAB, 32);
    *out_len = mode() == "over-reported-output" ? 40 : 32;
    return CKR_OK;
}

CK_RV open_session(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE* session) {
    *session = 1;
    return CKR_OK;
}

CK_RV login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR*, CK_ULONG) { return CKR_OK; }

CK_RV logout(CK_SESSION_HANDLE) { return CKR_OK; }

CK_RV find_objects_init(CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG) { return CKR_OK; }

CK_RV find_objects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE* objects, CK_ULONG max, CK_ULONG* count) {
    *count = max > 0 ? 1 : 0;
    if (max > 0) {
        objects[0] = 1;
    }
    return CKR_OK;
}

CK_RV find_objects_final(CK_SESSION_HANDLE) { return CKR_OK; }

CK_RV cipher_init(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE) { return CKR_OK; }

CK_RV get_function_list(CK_FUNCTION_LIST** list);

CK_FUNCTION_LIST g_functions{};

CK_RV get_function_list(CK_FUNCTION_LIST** list) {
    const auto stub = reinterpret_cast<CK_C_Unused>(&not_supported);
    auto* bytes = reinterpret_cast<unsigned char*>(&g_functions);
    for (unsigned i = 0; i < kFunctionCount; ++i) {
        std::memcpy(bytes + function_offset(i), &stub, sizeof stub);
    }
    g_functions.version = CK_VERSION{2, 40};
    g_functions.C_Initialize = &initialize;
    g_functions.C_Finalize = &finalize;
    g_functions.C_GetFunctionList = &get_function_list;
    g_functions.C_GetSlotList = &get_slot_list;
    g_functions.C_OpenSession = &open_session;
    g_functions.C_Login = &login;
    g_functions.C_Logout = &logout;
    g_functions.C_FindObjectsInit = &find_objects_init;
    g_functions.C_FindObjects = &find_objects;
    g_functions.C_FindObjectsFinal = &find_objects_final;
    g_functions.C_EncryptInit = &cipher_init;
    g_functions.C_Encrypt = &single_part;
    g_functions.C_DecryptInit = &cipher_init;
    g_functions.C_Decrypt = &single_part;
    *list = &g_functions;
    return CKR_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    return get_function_list(list);
}
