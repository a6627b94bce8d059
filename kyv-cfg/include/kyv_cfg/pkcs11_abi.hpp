// The part of the PKCS#11 (Cryptoki) C interface that the key store uses:
// scalar types, the structures it passes, the return values, flags and
// attribute values it names, and the layout of the module's function list.
//
// Written from the published interface of version 2.x of the standard, as the
// ABI of a Linux module (unsigned long is 64 bits, structures are not packed).
// Functions of the list that the key store never calls are declared with a
// generic pointer type: only their place in the list matters here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kyv_cfg::pkcs11 {

using CK_BYTE = unsigned char;
using CK_CHAR = CK_BYTE;
using CK_UTF8CHAR = CK_BYTE;
using CK_BBOOL = CK_BYTE;
using CK_ULONG = unsigned long;
using CK_FLAGS = CK_ULONG;
using CK_RV = CK_ULONG;
using CK_SLOT_ID = CK_ULONG;
using CK_SESSION_HANDLE = CK_ULONG;
using CK_OBJECT_HANDLE = CK_ULONG;
using CK_USER_TYPE = CK_ULONG;
using CK_OBJECT_CLASS = CK_ULONG;
using CK_KEY_TYPE = CK_ULONG;
using CK_ATTRIBUTE_TYPE = CK_ULONG;
using CK_MECHANISM_TYPE = CK_ULONG;
using CK_NOTIFICATION = CK_ULONG;
using CK_VOID_PTR = void*;

// CK_BBOOL is one byte, so the interface's true and false are the byte values 1 and 0. An argument
// such as the first one of C_GetSlotList takes one of these, not a C++ bool.
inline constexpr CK_BBOOL CK_FALSE = 0;
inline constexpr CK_BBOOL CK_TRUE = 1;
// The standard's marker for a count that a token does not report. With a 64-bit unsigned long,
// ~0UL sets all 64 bits, so a CK_TOKEN_INFO counter must be compared with this constant before it
// is used in arithmetic or shown as a number.
inline constexpr CK_ULONG CK_UNAVAILABLE_INFORMATION = ~0UL;

// Two bytes with no padding, so the pair of versions near the end of CK_TOKEN_INFO takes 4 bytes.
struct CK_VERSION {
    CK_BYTE major;
    CK_BYTE minor;
};

// Layout traced for the 208 checked below. The four text arrays take 32+32+16+16 = 96 bytes, which
// leaves flags 8-aligned at offset 96. Eleven CK_ULONG fields of 8 bytes reach 184, the two
// versions reach 188, and utcTime reaches 204. The 8-byte alignment then pads the struct to 208.
struct CK_TOKEN_INFO {
    // The text fields are fixed width and padded with blanks by the standard, with no terminating
    // NUL. Reading one needs the array length, not a string function that looks for a NUL.
    CK_UTF8CHAR label[32];
    CK_UTF8CHAR manufacturerID[32];
    CK_UTF8CHAR model[16];
    CK_CHAR serialNumber[16];
    // A bit set, tested by masking with the CKF_ token-information flags below.
    CK_FLAGS flags;
    CK_ULONG ulMaxSessionCount;
    CK_ULONG ulSessionCount;
    CK_ULONG ulMaxRwSessionCount;
    CK_ULONG ulRwSessionCount;
    CK_ULONG ulMaxPinLen;
    CK_ULONG ulMinPinLen;
    CK_ULONG ulTotalPublicMemory;
    CK_ULONG ulFreePublicMemory;
    CK_ULONG ulTotalPrivateMemory;
    CK_ULONG ulFreePrivateMemory;
    // Hardware and firmware versions sit here, after the counters and before utcTime, at offsets
    // 184 and 186.
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
    CK_CHAR utcTime[16];
};

// 24 bytes: the type and a pointer-and-length pair. pValue points into the caller's own memory,
// and ulValueLen is that buffer's size in bytes. A template given to C_FindObjectsInit uses these
// pointers during that call, so the values they point at must stay alive until it returns.
struct CK_ATTRIBUTE {
    CK_ATTRIBUTE_TYPE type;
    CK_VOID_PTR pValue;
    CK_ULONG ulValueLen;
};

// Chooses the mechanism for C_EncryptInit and C_DecryptInit. The parameter is again a caller-owned
// pointer and length, and a mechanism with no parameter passes a null pointer and 0.
struct CK_MECHANISM {
    CK_MECHANISM_TYPE mechanism;
    CK_VOID_PTR pParameter;
    CK_ULONG ulParameterLen;
};

// Return values (CKR_*).
inline constexpr CK_RV CKR_OK = 0x0;
// Not every number in the range is named. For example, 0x4 lies between CKR_SLOT_ID_INVALID (0x3)
// and CKR_GENERAL_ERROR (0x5) and has no constant here, so return_value_name gives null for it.
inline constexpr CK_RV CKR_CANCEL = 0x1;
inline constexpr CK_RV CKR_HOST_MEMORY = 0x2;
inline constexpr CK_RV CKR_SLOT_ID_INVALID = 0x3;
inline constexpr CK_RV CKR_GENERAL_ERROR = 0x5;
inline constexpr CK_RV CKR_FUNCTION_FAILED = 0x6;
inline constexpr CK_RV CKR_ARGUMENTS_BAD = 0x7;
inline constexpr CK_RV CKR_NO_EVENT = 0x8;
inline constexpr CK_RV CKR_NEED_TO_CREATE_THREADS = 0x9;
inline constexpr CK_RV CKR_CANT_LOCK = 0xA;
inline constexpr CK_RV CKR_ATTRIBUTE_READ_ONLY = 0x10;
inline constexpr CK_RV CKR_ATTRIBUTE_SENSITIVE = 0x11;
inline constexpr CK_RV CKR_ATTRIBUTE_TYPE_INVALID = 0x12;
inline constexpr CK_RV CKR_ATTRIBUTE_VALUE_INVALID = 0x13;
inline constexpr CK_RV CKR_ACTION_PROHIBITED = 0x1B;
inline constexpr CK_RV CKR_DATA_INVALID = 0x20;
inline constexpr CK_RV CKR_DATA_LEN_RANGE = 0x21;
inline constexpr CK_RV CKR_DEVICE_ERROR = 0x30;
inline constexpr CK_RV CKR_DEVICE_MEMORY = 0x31;
inline constexpr CK_RV CKR_DEVICE_REMOVED = 0x32;
inline constexpr CK_RV CKR_ENCRYPTED_DATA_INVALID = 0x40;
inline constexpr CK_RV CKR_ENCRYPTED_DATA_LEN_RANGE = 0x41;
inline constexpr CK_RV CKR_FUNCTION_CANCELED = 0x50;
inline constexpr CK_RV CKR_FUNCTION_NOT_PARALLEL = 0x51;
inline constexpr CK_RV CKR_FUNCTION_NOT_SUPPORTED = 0x54;
inline constexpr CK_RV CKR_KEY_HANDLE_INVALID = 0x60;
inline constexpr CK_RV CKR_KEY_SIZE_RANGE = 0x62;
inline constexpr CK_RV CKR_KEY_TYPE_INCONSISTENT = 0x63;
inline constexpr CK_RV CKR_KEY_NOT_NEEDED = 0x64;
inline constexpr CK_RV CKR_KEY_CHANGED = 0x65;
inline constexpr CK_RV CKR_KEY_NEEDED = 0x66;
inline constexpr CK_RV CKR_KEY_INDIGESTIBLE = 0x67;
inline constexpr CK_RV CKR_KEY_FUNCTION_NOT_PERMITTED = 0x68;
inline constexpr CK_RV CKR_KEY_NOT_WRAPPABLE = 0x69;
inline constexpr CK_RV CKR_KEY_UNEXTRACTABLE = 0x6A;
inline constexpr CK_RV CKR_MECHANISM_INVALID = 0x70;
inline constexpr CK_RV CKR_MECHANISM_PARAM_INVALID = 0x71;
inline constexpr CK_RV CKR_OBJECT_HANDLE_INVALID = 0x82;
inline constexpr CK_RV CKR_OPERATION_ACTIVE = 0x90;
inline constexpr CK_RV CKR_OPERATION_NOT_INITIALIZED = 0x91;
// The values from 0xA0 to 0xA4 describe the PIN itself: wrong, malformed, of bad length, expired
// or locked. They are distinct from the session and device failures around them.
inline constexpr CK_RV CKR_PIN_INCORRECT = 0xA0;
inline constexpr CK_RV CKR_PIN_INVALID = 0xA1;
inline constexpr CK_RV CKR_PIN_LEN_RANGE = 0xA2;
inline constexpr CK_RV CKR_PIN_EXPIRED = 0xA3;
inline constexpr CK_RV CKR_PIN_LOCKED = 0xA4;
inline constexpr CK_RV CKR_SESSION_CLOSED = 0xB0;
inline constexpr CK_RV CKR_SESSION_COUNT = 0xB1;
inline constexpr CK_RV CKR_SESSION_HANDLE_INVALID = 0xB3;
inline constexpr CK_RV CKR_SESSION_PARALLEL_NOT_SUPPORTED = 0xB4;
inline constexpr CK_RV CKR_SESSION_READ_ONLY = 0xB5;
inline constexpr CK_RV CKR_SESSION_EXISTS = 0xB6;
inline constexpr CK_RV CKR_SESSION_READ_ONLY_EXISTS = 0xB7;
inline constexpr CK_RV CKR_SESSION_READ_WRITE_SO_EXISTS = 0xB8;
inline constexpr CK_RV CKR_SIGNATURE_INVALID = 0xC0;
inline constexpr CK_RV CKR_SIGNATURE_LEN_RANGE = 0xC1;
inline constexpr CK_RV CKR_TEMPLATE_INCOMPLETE = 0xD0;
inline constexpr CK_RV CKR_TEMPLATE_INCONSISTENT = 0xD1;
inline constexpr CK_RV CKR_TOKEN_NOT_PRESENT = 0xE0;
inline constexpr CK_RV CKR_TOKEN_NOT_RECOGNIZED = 0xE1;
inline constexpr CK_RV CKR_TOKEN_WRITE_PROTECTED = 0xE2;
inline constexpr CK_RV CKR_UNWRAPPING_KEY_HANDLE_INVALID = 0xF0;
inline constexpr CK_RV CKR_UNWRAPPING_KEY_SIZE_RANGE = 0xF1;
inline constexpr CK_RV CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT = 0xF2;
inline constexpr CK_RV CKR_USER_ALREADY_LOGGED_IN = 0x100;
inline constexpr CK_RV CKR_USER_NOT_LOGGED_IN = 0x101;
inline constexpr CK_RV CKR_USER_PIN_NOT_INITIALIZED = 0x102;
inline constexpr CK_RV CKR_USER_TYPE_INVALID = 0x103;
inline constexpr CK_RV CKR_USER_ANOTHER_ALREADY_LOGGED_IN = 0x104;
inline constexpr CK_RV CKR_USER_TOO_MANY_TYPES = 0x105;
inline constexpr CK_RV CKR_WRAPPED_KEY_INVALID = 0x110;
inline constexpr CK_RV CKR_WRAPPED_KEY_LEN_RANGE = 0x112;
inline constexpr CK_RV CKR_WRAPPING_KEY_HANDLE_INVALID = 0x113;
inline constexpr CK_RV CKR_WRAPPING_KEY_SIZE_RANGE = 0x114;
inline constexpr CK_RV CKR_WRAPPING_KEY_TYPE_INCONSISTENT = 0x115;
inline constexpr CK_RV CKR_RANDOM_SEED_NOT_SUPPORTED = 0x120;
inline constexpr CK_RV CKR_RANDOM_NO_RNG = 0x121;
inline constexpr CK_RV CKR_DOMAIN_PARAMS_INVALID = 0x130;
inline constexpr CK_RV CKR_CURVE_NOT_SUPPORTED = 0x140;
inline constexpr CK_RV CKR_BUFFER_TOO_SMALL = 0x150;
inline constexpr CK_RV CKR_SAVED_STATE_INVALID = 0x160;
inline constexpr CK_RV CKR_INFORMATION_SENSITIVE = 0x170;
inline constexpr CK_RV CKR_STATE_UNSAVEABLE = 0x180;
inline constexpr CK_RV CKR_CRYPTOKI_NOT_INITIALIZED = 0x190;
inline constexpr CK_RV CKR_CRYPTOKI_ALREADY_INITIALIZED = 0x191;
inline constexpr CK_RV CKR_MUTEX_BAD = 0x1A0;
inline constexpr CK_RV CKR_MUTEX_NOT_LOCKED = 0x1A1;
inline constexpr CK_RV CKR_NEW_PIN_MODE = 0x1B0;
inline constexpr CK_RV CKR_NEXT_OTP = 0x1B1;
inline constexpr CK_RV CKR_EXCEEDED_MAX_ITERATIONS = 0x1B5;
inline constexpr CK_RV CKR_FIPS_SELF_TEST_FAILED = 0x1B6;
inline constexpr CK_RV CKR_LIBRARY_LOAD_FAILED = 0x1B7;
inline constexpr CK_RV CKR_PIN_TOO_WEAK = 0x1B8;
inline constexpr CK_RV CKR_PUBLIC_KEY_INVALID = 0x1B9;
inline constexpr CK_RV CKR_FUNCTION_REJECTED = 0x200;
// Values at or above this bit are for the module's own use. The name table holds only the exact
// value 0x80000000, so a vendor value such as 0x80000001 gets no name.
inline constexpr CK_RV CKR_VENDOR_DEFINED = 0x80000000UL;

// Session flags.
inline constexpr CK_FLAGS CKF_RW_SESSION = 0x2;
// The standard requires the serial bit on every C_OpenSession call. A read-write session adds the
// RW bit: 0x4 | 0x2 = 0x6, and 0x4 alone gives a read-only session.
inline constexpr CK_FLAGS CKF_SERIAL_SESSION = 0x4;

// Token information flags.
inline constexpr CK_FLAGS CKF_RNG = 0x1;
// Single bits of CK_TOKEN_INFO::flags. For example, flags of 0x40C hold TOKEN_INITIALIZED (0x400),
// USER_PIN_INITIALIZED (0x8) and LOGIN_REQUIRED (0x4), and each is tested on its own with a mask.
inline constexpr CK_FLAGS CKF_WRITE_PROTECTED = 0x2;
inline constexpr CK_FLAGS CKF_LOGIN_REQUIRED = 0x4;
inline constexpr CK_FLAGS CKF_USER_PIN_INITIALIZED = 0x8;
inline constexpr CK_FLAGS CKF_TOKEN_INITIALIZED = 0x400;
// Set when the token takes its PIN through its own entry path. The standard then lets C_Login be
// called with a null PIN pointer and a length of 0.
inline constexpr CK_FLAGS CKF_PROTECTED_AUTHENTICATION_PATH = 0x100;
// The three PIN-counter states are separate bits (0x10000, 0x20000, 0x40000), so one mask,
// 0x70000, tells whether any of them is set.
inline constexpr CK_FLAGS CKF_USER_PIN_COUNT_LOW = 0x10000;
inline constexpr CK_FLAGS CKF_USER_PIN_FINAL_TRY = 0x20000;
inline constexpr CK_FLAGS CKF_USER_PIN_LOCKED = 0x40000;

// User types.
inline constexpr CK_USER_TYPE CKU_SO = 0;
// Passed as C_Login's user type: the security officer is 0 and the normal user is 1.
inline constexpr CK_USER_TYPE CKU_USER = 1;

// Attributes, object classes, key types and mechanisms.
inline constexpr CK_ATTRIBUTE_TYPE CKA_CLASS = 0x0;
// Template attribute types, each paired with a value of its own kind. CKA_CLASS takes a CKO_
// value, CKA_KEY_TYPE takes a CKK_ value and CKA_ID takes a byte string. For a class match, pValue
// points at a CK_OBJECT_CLASS holding 4 (a secret key) and ulValueLen is 8.
inline constexpr CK_ATTRIBUTE_TYPE CKA_KEY_TYPE = 0x100;
inline constexpr CK_ATTRIBUTE_TYPE CKA_ID = 0x102;
inline constexpr CK_OBJECT_CLASS CKO_PUBLIC_KEY = 2;
inline constexpr CK_OBJECT_CLASS CKO_PRIVATE_KEY = 3;
inline constexpr CK_OBJECT_CLASS CKO_SECRET_KEY = 4;
inline constexpr CK_KEY_TYPE CKK_AES = 0x1F;
inline constexpr CK_KEY_TYPE CKK_GOST28147 = 0x32;
// The mechanism number that goes into CK_MECHANISM::mechanism.
inline constexpr CK_MECHANISM_TYPE CKM_GOST28147 = 0x1222;

// Function types of the calls the key store makes.
extern "C" {
using CK_NOTIFY = CK_RV (*)(CK_SESSION_HANDLE, CK_NOTIFICATION, CK_VOID_PTR);
using CK_C_Initialize = CK_RV (*)(CK_VOID_PTR);
using CK_C_Finalize = CK_RV (*)(CK_VOID_PTR);
using CK_C_GetSlotList = CK_RV (*)(CK_BBOOL, CK_SLOT_ID*, CK_ULONG*);
using CK_C_GetTokenInfo = CK_RV (*)(CK_SLOT_ID, CK_TOKEN_INFO*);
using CK_C_OpenSession = CK_RV (*)(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE*);
using CK_C_Login = CK_RV (*)(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR*, CK_ULONG);
using CK_C_Logout = CK_RV (*)(CK_SESSION_HANDLE);
using CK_C_FindObjectsInit = CK_RV (*)(CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG);
using CK_C_FindObjects = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG*);
using CK_C_FindObjectsFinal = CK_RV (*)(CK_SESSION_HANDLE);
using CK_C_EncryptInit = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE);
using CK_C_Encrypt = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*);
using CK_C_DecryptInit = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE);
using CK_C_Decrypt = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*);
// A function of the list that the key store never calls.
using CK_C_Unused = void (*)();

// Declared ahead because CK_C_GetFunctionList takes a pointer to a pointer to the list, and the
// list in turn holds a member of that function type.
struct CK_FUNCTION_LIST;
using CK_C_GetFunctionList = CK_RV (*)(CK_FUNCTION_LIST**);
}

// The module's table of entry points, in the standard's order.
struct CK_FUNCTION_LIST {
    // The version is 2 bytes and is padded to 8, so the first entry point, C_Initialize, lies at
    // offset 8. function_offset counts from that entry.
    CK_VERSION version;
    CK_C_Initialize C_Initialize;
    CK_C_Finalize C_Finalize;
    // Functions that are never called still need a member of pointer size in their place. Removing
    // or reordering any entry shifts every later pointer, and a call would then reach a different
    // function of the module. The checks below catch a wrong count but not two swapped entries.
    CK_C_Unused C_GetInfo;
    CK_C_GetFunctionList C_GetFunctionList;
    CK_C_GetSlotList C_GetSlotList;
    CK_C_Unused C_GetSlotInfo;
    CK_C_GetTokenInfo C_GetTokenInfo;
    CK_C_Unused C_GetMechanismList;
    CK_C_Unused C_GetMechanismInfo;
    CK_C_Unused C_InitToken;
    CK_C_Unused C_InitPIN;
    CK_C_Unused C_SetPIN;
    CK_C_OpenSession C_OpenSession;
    CK_C_Unused C_CloseSession;
    CK_C_Unused C_CloseAllSessions;
    CK_C_Unused C_GetSessionInfo;
    CK_C_Unused C_GetOperationState;
    CK_C_Unused C_SetOperationState;
    // Index 18 in kFunctionNames, so by function_offset it lies at 8 + 18 × 8 = 152.
    CK_C_Login C_Login;
    CK_C_Logout C_Logout;
    CK_C_Unused C_CreateObject;
    CK_C_Unused C_CopyObject;
    CK_C_Unused C_DestroyObject;
    CK_C_Unused C_GetObjectSize;
    CK_C_Unused C_GetAttributeValue;
    CK_C_Unused C_SetAttributeValue;
    CK_C_FindObjectsInit C_FindObjectsInit;
    CK_C_FindObjects C_FindObjects;
    CK_C_FindObjectsFinal C_FindObjectsFinal;
    CK_C_EncryptInit C_EncryptInit;
    CK_C_Encrypt C_Encrypt;
    CK_C_Unused C_EncryptUpdate;
    CK_C_Unused C_EncryptFinal;
    CK_C_DecryptInit C_DecryptInit;
    CK_C_Decrypt C_Decrypt;
    CK_C_Unused C_DecryptUpdate;
    CK_C_Unused C_DecryptFinal;
    CK_C_Unused C_DigestInit;
    CK_C_Unused C_Digest;
    CK_C_Unused C_DigestUpdate;
    CK_C_Unused C_DigestKey;
    CK_C_Unused C_DigestFinal;
    CK_C_Unused C_SignInit;
    CK_C_Unused C_Sign;
    CK_C_Unused C_SignUpdate;
    CK_C_Unused C_SignFinal;
    CK_C_Unused C_SignRecoverInit;
    CK_C_Unused C_SignRecover;
    CK_C_Unused C_VerifyInit;
    CK_C_Unused C_Verify;
    CK_C_Unused C_VerifyUpdate;
    CK_C_Unused C_VerifyFinal;
    CK_C_Unused C_VerifyRecoverInit;
    CK_C_Unused C_VerifyRecover;
    CK_C_Unused C_DigestEncryptUpdate;
    CK_C_Unused C_DecryptDigestUpdate;
    CK_C_Unused C_SignEncryptUpdate;
    CK_C_Unused C_DecryptVerifyUpdate;
    CK_C_Unused C_GenerateKey;
    CK_C_Unused C_GenerateKeyPair;
    CK_C_Unused C_WrapKey;
    CK_C_Unused C_UnwrapKey;
    CK_C_Unused C_DeriveKey;
    CK_C_Unused C_SeedRandom;
    CK_C_Unused C_GenerateRandom;
    CK_C_Unused C_GetFunctionStatus;
    CK_C_Unused C_CancelFunction;
    // The last entry, index 67, at 8 + 67 × 8 = 544, which makes the list 552 bytes.
    CK_C_Unused C_WaitForSlotEvent;
};

// The number of entry points in the list, and their names in list order.
inline constexpr unsigned kFunctionCount = 68;
// clang-format off
inline constexpr const char* kFunctionNames[kFunctionCount] = {
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotInfo",
    "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_InitPIN", "C_SetPIN",
    "C_OpenSession", "C_CloseSession", "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState",
    "C_SetOperationState", "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
    "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects",
    "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit",
    "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal", "C_DigestInit", "C_Digest", "C_DigestUpdate",
    "C_DigestKey", "C_DigestFinal", "C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal", "C_SignRecoverInit",
    "C_SignRecover", "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal", "C_VerifyRecoverInit",
    "C_VerifyRecover", "C_DigestEncryptUpdate", "C_DecryptDigestUpdate", "C_SignEncryptUpdate",
    "C_DecryptVerifyUpdate", "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey", "C_UnwrapKey", "C_DeriveKey",
    "C_SeedRandom", "C_GenerateRandom", "C_GetFunctionStatus", "C_CancelFunction", "C_WaitForSlotEvent"};
// clang-format on

// The byte offset of entry point `index` (of kFunctionNames) in the list.
constexpr std::size_t function_offset(unsigned index) noexcept {
    // Assumes that every function-pointer type has the size of CK_C_Unused and that there is no
    // padding between entries. Index 0 gives 8, index 67 gives 544, and index 68 (kFunctionCount)
    // gives 552, one past the end.
    return offsetof(CK_FUNCTION_LIST, C_Initialize) + index * sizeof(CK_C_Unused);
}

// Fails the build if a field's width or count changes, since the module writes exactly 208 bytes
// into this struct.
static_assert(sizeof(CK_TOKEN_INFO) == 208, "CK_TOKEN_INFO has the layout of the C interface");
// The size must equal the offset one past the last entry: 8 + 68 × 8 = 552. A missing or extra
// member changes the size and stops the build.
static_assert(sizeof(CK_FUNCTION_LIST) == function_offset(kFunctionCount), "one pointer per entry point");
// Together with the size check, this pins the last entry at index 67. The member order and the
// order of kFunctionNames are still not compared.
static_assert(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent) == function_offset(kFunctionCount - 1));

// The return values that the standard names, with their names.
struct ReturnValueName {
    // The return value and its name, which points at a string literal with static lifetime.
    CK_RV rv;
    const char* name;
};
// Sorted by value for reading. The lookup below scans the whole table, so it does not depend on
// this order.
inline constexpr auto kReturnValueNames = std::to_array<ReturnValueName>({
    {CKR_OK, "CKR_OK"},
    {CKR_CANCEL, "CKR_CANCEL"},
    {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
    {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
    {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
    {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
    {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
    {CKR_NO_EVENT, "CKR_NO_EVENT"},
    {CKR_NEED_TO_CREATE_THREADS, "CKR_NEED_TO_CREATE_THREADS"},
    {CKR_CANT_LOCK, "CKR_CANT_LOCK"},
    {CKR_ATTRIBUTE_READ_ONLY, "CKR_ATTRIBUTE_READ_ONLY"},
    {CKR_ATTRIBUTE_SENSITIVE, "CKR_ATTRIBUTE_SENSITIVE"},
    {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {CKR_ACTION_PROHIBITED, "CKR_ACTION_PROHIBITED"},
    {CKR_DATA_INVALID, "CKR_DATA_INVALID"},
    {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
    {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
    {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
    {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
    {CKR_ENCRYPTED_DATA_INVALID, "CKR_ENCRYPTED_DATA_INVALID"},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {CKR_FUNCTION_CANCELED, "CKR_FUNCTION_CANCELED"},
    {CKR_FUNCTION_NOT_PARALLEL, "CKR_FUNCTION_NOT_PARALLEL"},
    {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
    {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
    {CKR_KEY_SIZE_RANGE, "CKR_KEY_SIZE_RANGE"},
    {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
    {CKR_KEY_NOT_NEEDED, "CKR_KEY_NOT_NEEDED"},
    {CKR_KEY_CHANGED, "CKR_KEY_CHANGED"},
    {CKR_KEY_NEEDED, "CKR_KEY_NEEDED"},
    {CKR_KEY_INDIGESTIBLE, "CKR_KEY_INDIGESTIBLE"},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {CKR_KEY_NOT_WRAPPABLE, "CKR_KEY_NOT_WRAPPABLE"},
    {CKR_KEY_UNEXTRACTABLE, "CKR_KEY_UNEXTRACTABLE"},
    {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
    {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID"},
    {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
    {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
    {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED"},
    {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
    {CKR_PIN_INVALID, "CKR_PIN_INVALID"},
    {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
    {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
    {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
    {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
    {CKR_SESSION_COUNT, "CKR_SESSION_COUNT"},
    {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
    {CKR_SESSION_PARALLEL_NOT_SUPPORTED, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {CKR_SESSION_READ_ONLY, "CKR_SESSION_READ_ONLY"},
    {CKR_SESSION_EXISTS, "CKR_SESSION_EXISTS"},
    {CKR_SESSION_READ_ONLY_EXISTS, "CKR_SESSION_READ_ONLY_EXISTS"},
    {CKR_SESSION_READ_WRITE_SO_EXISTS, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {CKR_SIGNATURE_INVALID, "CKR_SIGNATURE_INVALID"},
    {CKR_SIGNATURE_LEN_RANGE, "CKR_SIGNATURE_LEN_RANGE"},
    {CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE"},
    {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
    {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
    {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
    {CKR_TOKEN_WRITE_PROTECTED, "CKR_TOKEN_WRITE_PROTECTED"},
    {CKR_UNWRAPPING_KEY_HANDLE_INVALID, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
    {CKR_UNWRAPPING_KEY_SIZE_RANGE, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
    {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
    {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
    {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {CKR_USER_TOO_MANY_TYPES, "CKR_USER_TOO_MANY_TYPES"},
    {CKR_WRAPPED_KEY_INVALID, "CKR_WRAPPED_KEY_INVALID"},
    {CKR_WRAPPED_KEY_LEN_RANGE, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {CKR_WRAPPING_KEY_HANDLE_INVALID, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {CKR_WRAPPING_KEY_SIZE_RANGE, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {CKR_RANDOM_SEED_NOT_SUPPORTED, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {CKR_RANDOM_NO_RNG, "CKR_RANDOM_NO_RNG"},
    {CKR_DOMAIN_PARAMS_INVALID, "CKR_DOMAIN_PARAMS_INVALID"},
    {CKR_CURVE_NOT_SUPPORTED, "CKR_CURVE_NOT_SUPPORTED"},
    {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
    {CKR_SAVED_STATE_INVALID, "CKR_SAVED_STATE_INVALID"},
    {CKR_INFORMATION_SENSITIVE, "CKR_INFORMATION_SENSITIVE"},
    {CKR_STATE_UNSAVEABLE, "CKR_STATE_UNSAVEABLE"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {CKR_MUTEX_BAD, "CKR_MUTEX_BAD"},
    {CKR_MUTEX_NOT_LOCKED, "CKR_MUTEX_NOT_LOCKED"},
    {CKR_NEW_PIN_MODE, "CKR_NEW_PIN_MODE"},
    {CKR_NEXT_OTP, "CKR_NEXT_OTP"},
    {CKR_EXCEEDED_MAX_ITERATIONS, "CKR_EXCEEDED_MAX_ITERATIONS"},
    {CKR_FIPS_SELF_TEST_FAILED, "CKR_FIPS_SELF_TEST_FAILED"},
    {CKR_LIBRARY_LOAD_FAILED, "CKR_LIBRARY_LOAD_FAILED"},
    {CKR_PIN_TOO_WEAK, "CKR_PIN_TOO_WEAK"},
    {CKR_PUBLIC_KEY_INVALID, "CKR_PUBLIC_KEY_INVALID"},
    {CKR_FUNCTION_REJECTED, "CKR_FUNCTION_REJECTED"},
    {CKR_VENDOR_DEFINED, "CKR_VENDOR_DEFINED"},
});

// Each value has one name.
constexpr bool return_values_are_distinct() noexcept {
    // Compares every pair once, which is quadratic but runs only inside the static_assert, so all
    // of its cost falls at compile time.
    for (std::size_t i = 0; i < kReturnValueNames.size(); ++i) {
        for (std::size_t j = i + 1; j < kReturnValueNames.size(); ++j) {
            // Two entries with one value would make return_value_name always give the first of the
            // two names.
            if (kReturnValueNames[i].rv == kReturnValueNames[j].rv) {
                return false;
            }
        }
    }
    return true;
}
// Stops the build if an entry reuses a value. For example, a new entry given 0x150 would clash
// with CKR_BUFFER_TOO_SMALL.
static_assert(return_values_are_distinct());

// The name of a return value ("CKR_PIN_INCORRECT"), or null for a value the
// standard does not name.
constexpr const char* return_value_name(CK_RV rv) noexcept {
    // A linear scan that returns on the first exact match. Being constexpr, it also works in
    // constant expressions.
    for (const ReturnValueName& entry : kReturnValueNames) {
        if (entry.rv == rv) {
            return entry.name;
        }
    }
    // A caller must check for null before printing. Both 0x4 and 0x80000001 come back as null.
    return nullptr;
}

}  // namespace kyv_cfg::pkcs11
