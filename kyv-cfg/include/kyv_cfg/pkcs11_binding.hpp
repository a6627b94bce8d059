// A thin binding to a PKCS#11 module: the shared object loaded at run time,
// its function list, and one checked call per entry point the key store uses.
// Every failure is a pkcs11::BindingError; nothing here retries or prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_cfg/pkcs11_abi.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"
#include "support/secure.hpp"

namespace kyv_cfg::pkcs11 {

class BindingError final : public support::ModuleError<BindingError> {
public:
    static constexpr std::string_view kTypeName = "Error";
    // Display texts: "PKCS#11: CKR_PIN_INCORRECT (0xa0)", "C_SignRecover
    // function not found", or the loader's or the refusal's text.
    enum class Kind {
        // The shared object was not trusted, could not be loaded or gave no
        // function list.
        LibraryLoading,
        // An entry of the function list is empty.
        FunctionNotFound,
        // A call returned something other than CKR_OK.
        Pkcs11,
        // The binding refused an argument before the call.
        InvalidInput,
    };

    static BindingError library_loading(std::string text) { return {Kind::LibraryLoading, std::move(text), CKR_OK}; }
    static BindingError function_not_found(std::string function) {
        return {Kind::FunctionNotFound, std::move(function), CKR_OK};
    }
    static BindingError pkcs11(CK_RV rv) { return {Kind::Pkcs11, {}, rv}; }
    static BindingError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text), CKR_OK}; }

    // Pkcs11: the return value.
    CK_RV rv() const noexcept { return rv_; }

private:
    friend ModuleError;
    static const Members kMembers;
    BindingError(Kind kind, std::string text, CK_RV rv) : ModuleError(kind), text_(std::move(text)), rv_(rv) {}

    std::string text_;
    CK_RV rv_;
};

// The loaded module and its function list. Releasing it unloads the module;
// finalising it first is the owner's business.
class Module {
public:
    // dlopen with immediate binding, C_GetFunctionList, and a check that the
    // list has every entry point. A module that someone other than root and
    // this process's effective user could have placed or changed (the file,
    // or a directory above it) is refused before anything of it runs, and so
    // is anything but a regular file: LibraryLoading naming the path at fault.
    // A bare file name is looked for in the loader's library directories
    // (never in the current directory), a relative path with a slash is
    // taken from the current directory, and the file found is loaded by its
    // resolved absolute path.
    static support::Result<Module, BindingError> load(const std::filesystem::path& path);

    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module();

    support::Result<void, BindingError> initialize() const;
    support::Result<void, BindingError> finalize() const;
    support::Result<std::vector<CK_SLOT_ID>, BindingError> get_slot_list(bool token_present) const;
    support::Result<CK_TOKEN_INFO, BindingError> get_token_info(CK_SLOT_ID slot) const;
    support::Result<CK_SESSION_HANDLE, BindingError> open_session(CK_SLOT_ID slot, CK_FLAGS flags) const;
    // An absent PIN is passed as a null pointer with length 0; a PIN holding a
    // zero byte is refused before the call.
    support::Result<void, BindingError> login(CK_SESSION_HANDLE session, CK_USER_TYPE user,
                                              std::optional<std::string_view> pin) const;
    support::Result<void, BindingError> logout(CK_SESSION_HANDLE session) const;
    support::Result<void, BindingError> find_objects_init(CK_SESSION_HANDLE session,
                                                          std::span<CK_ATTRIBUTE> attributes) const;
    support::Result<std::vector<CK_OBJECT_HANDLE>, BindingError> find_objects(CK_SESSION_HANDLE session,
                                                                              CK_ULONG max_count) const;
    support::Result<void, BindingError> find_objects_final(CK_SESSION_HANDLE session) const;
    support::Result<void, BindingError> encrypt_init(CK_SESSION_HANDLE session, CK_MECHANISM mechanism,
                                                     CK_OBJECT_HANDLE key) const;
    // Single-part: asks for the output length, then fetches the output.
    support::Result<support::SecretBytes, BindingError> encrypt(CK_SESSION_HANDLE session,
                                                                std::span<const std::uint8_t> data) const;
    support::Result<void, BindingError> decrypt_init(CK_SESSION_HANDLE session, CK_MECHANISM mechanism,
                                                     CK_OBJECT_HANDLE key) const;
    support::Result<support::SecretBytes, BindingError> decrypt(CK_SESSION_HANDLE session,
                                                                std::span<const std::uint8_t> data) const;

private:
    Module(void* handle, CK_FUNCTION_LIST* functions) noexcept : handle_(handle), functions_(functions) {}

    void* handle_ = nullptr;
    CK_FUNCTION_LIST* functions_ = nullptr;
};

// The PKCS#11 text of a return value: "PKCS#11: " and its CKR_ name, then its
// value in lower-case hexadecimal in parentheses.
std::string return_value_text(CK_RV rv);

}  // namespace kyv_cfg::pkcs11
