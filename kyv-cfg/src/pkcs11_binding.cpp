#include "kyv_cfg/pkcs11_binding.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "module_trust.hpp"
#include "support/text.hpp"

namespace kyv_cfg::pkcs11 {

// ---------------------------------------------------------------------------
// BindingError

std::string return_value_text(CK_RV rv) {
    const char* name = return_value_name(rv);
    if (name == nullptr) {
        name = rv >= CKR_VENDOR_DEFINED ? "CKR_VENDOR_DEFINED" : "unknown return value";
    }
    char value[32];
    static_cast<void>(std::snprintf(value, sizeof value, "%lx", rv));
    return std::string("PKCS#11: ") + name + " (0x" + value + ")";
}

const BindingError::Members BindingError::kMembers = {
    {.name = "LibraryLoading",
     .message = [](const BindingError& e) { return e.text_; },
     .form = support::DebugForm::Tuple,
     .fields = [](const BindingError& e) -> support::DebugFields {
         return {{"text", support::quoted(e.text_)}};
     }},
    {.name = "FunctionNotFound",
     .message = [](const BindingError& e) { return e.text_ + " function not found"; },
     .form = support::DebugForm::Tuple,
     .fields = [](const BindingError& e) -> support::DebugFields {
         return {{"function", support::quoted(e.text_)}};
     }},
    {.name = "Pkcs11",
     .message = [](const BindingError& e) { return return_value_text(e.rv_); },
     .form = support::DebugForm::Tuple,
     .fields = [](const BindingError& e) -> support::DebugFields {
         const char* name = return_value_name(e.rv_);
         return {{"rv", name != nullptr ? std::string(name) : std::to_string(e.rv_)}};
     }},
    {.name = "InvalidInput",
     .message = [](const BindingError& e) { return e.text_; },
     .form = support::DebugForm::Tuple,
     .fields = [](const BindingError& e) -> support::DebugFields {
         return {{"text", support::quoted(e.text_)}};
     }},
};

// ---------------------------------------------------------------------------
// Module

namespace {

// Bounds on what a module may announce: far above any real token and any
// result for the key store's 32-byte inputs, far below what would exhaust
// memory.
constexpr CK_ULONG kMaxSlots = 4096;
constexpr unsigned kSlotListAttempts = 8;
constexpr CK_ULONG kMaxOutput = 65536;

support::Result<void, BindingError> checked(CK_RV rv) {
    if (rv != CKR_OK) {
        return support::unexpected(BindingError::pkcs11(rv));
    }
    return {};
}

std::string loader_error() {
    const char* text = ::dlerror();
    return text != nullptr ? text : "unknown dynamic loader error";
}

// The first empty entry of the list, if any.
const char* missing_function(const CK_FUNCTION_LIST& list) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&list);
    for (unsigned i = 0; i < kFunctionCount; ++i) {
        CK_C_Unused entry = nullptr;
        std::memcpy(&entry, bytes + function_offset(i), sizeof entry);
        if (entry == nullptr) {
            return kFunctionNames[i];
        }
    }
    return nullptr;
}

}  // namespace

support::Result<Module, BindingError> Module::load(const std::filesystem::path& path) {
    // The module's constructors run inside dlopen: nothing is loaded before
    // the file and its directories are known to be root's or this user's
    // alone. A bare file name is looked up here, not by the loader, so that
    // the file found is checked too. The checked path is loaded as it is (not
    // the checked descriptor through /proc/self/fd), since nobody else can
    // change what it leads to, and a module then sees its own path, as
    // modules that find their files or libraries beside them ($ORIGIN) need.
    auto trusted = module_file(path).and_then(trusted_module_path);
    if (!trusted) {
        return support::unexpected(std::move(trusted).error());
    }
    ::dlerror();
    void* handle = ::dlopen(trusted->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return support::unexpected(BindingError::library_loading(loader_error()));
    }
    // From here on the handle is owned, and closed on every failure.
    Module module(handle, nullptr);
    void* symbol = ::dlsym(handle, "C_GetFunctionList");
    if (symbol == nullptr) {
        return support::unexpected(BindingError::library_loading(loader_error()));
    }
    const auto get_function_list = reinterpret_cast<CK_C_GetFunctionList>(symbol);
    CK_FUNCTION_LIST* functions = nullptr;
    if (auto r = checked(get_function_list(&functions)); !r) {
        return support::unexpected(std::move(r).error());
    }
    if (functions == nullptr) {
        return support::unexpected(BindingError::library_loading("C_GetFunctionList gave no function list"));
    }
    if (const char* missing = missing_function(*functions)) {
        return support::unexpected(BindingError::function_not_found(missing));
    }
    module.functions_ = functions;
    return module;
}

Module::Module(Module&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), functions_(std::exchange(other.functions_, nullptr)) {}

Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            ::dlclose(handle_);
        }
        handle_ = std::exchange(other.handle_, nullptr);
        functions_ = std::exchange(other.functions_, nullptr);
    }
    return *this;
}

Module::~Module() {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
    }
}

support::Result<void, BindingError> Module::initialize() const { return checked(functions_->C_Initialize(nullptr)); }

support::Result<void, BindingError> Module::finalize() const { return checked(functions_->C_Finalize(nullptr)); }

support::Result<std::vector<CK_SLOT_ID>, BindingError> Module::get_slot_list(bool token_present) const {
    const CK_BBOOL present = token_present ? CK_TRUE : CK_FALSE;
    std::vector<CK_SLOT_ID> slots;
    // The list may grow between the two calls (a token inserted): ask again,
    // a few times, and trust no count beyond what a machine could hold.
    CK_RV rv = CKR_OK;
    for (unsigned attempt = 0; attempt < kSlotListAttempts; ++attempt) {
        CK_ULONG count = 0;
        if (auto r = checked(functions_->C_GetSlotList(present, nullptr, &count)); !r) {
            return support::unexpected(std::move(r).error());
        }
        if (count > kMaxSlots) {
            return support::unexpected(
                BindingError::invalid_input("the module announced " + std::to_string(count) + " slots"));
        }
        slots.resize(count);
        rv = functions_->C_GetSlotList(present, slots.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL) {
            continue;
        }
        if (auto r = checked(rv); !r) {
            return support::unexpected(std::move(r).error());
        }
        slots.resize(std::min<std::size_t>(count, slots.size()));
        return slots;
    }
    return support::unexpected(BindingError::pkcs11(rv));
}

support::Result<CK_TOKEN_INFO, BindingError> Module::get_token_info(CK_SLOT_ID slot) const {
    CK_TOKEN_INFO info{};
    if (auto r = checked(functions_->C_GetTokenInfo(slot, &info)); !r) {
        return support::unexpected(std::move(r).error());
    }
    return info;
}

support::Result<CK_SESSION_HANDLE, BindingError> Module::open_session(CK_SLOT_ID slot, CK_FLAGS flags) const {
    CK_SESSION_HANDLE session = 0;
    if (auto r = checked(functions_->C_OpenSession(slot, flags, nullptr, nullptr, &session)); !r) {
        return support::unexpected(std::move(r).error());
    }
    return session;
}

support::Result<void, BindingError> Module::login(CK_SESSION_HANDLE session, CK_USER_TYPE user,
                                                  std::optional<std::string_view> pin) const {
    if (!pin) {
        return checked(functions_->C_Login(session, user, nullptr, 0));
    }
    if (pin->find('\0') != std::string_view::npos) {
        return support::unexpected(BindingError::invalid_input("the PIN holds a zero byte"));
    }
    // The module does not write through the pointer; the interface just lacks const.
    auto* bytes = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin->data()));
    return checked(functions_->C_Login(session, user, bytes, pin->size()));
}

support::Result<void, BindingError> Module::logout(CK_SESSION_HANDLE session) const {
    return checked(functions_->C_Logout(session));
}

support::Result<void, BindingError> Module::find_objects_init(CK_SESSION_HANDLE session,
                                                              std::span<CK_ATTRIBUTE> attributes) const {
    return checked(functions_->C_FindObjectsInit(session, attributes.data(), attributes.size()));
}

support::Result<std::vector<CK_OBJECT_HANDLE>, BindingError> Module::find_objects(CK_SESSION_HANDLE session,
                                                                                  CK_ULONG max_count) const {
    std::vector<CK_OBJECT_HANDLE> objects(max_count);
    CK_ULONG count = 0;
    if (auto r = checked(functions_->C_FindObjects(session, objects.data(), max_count, &count)); !r) {
        return support::unexpected(std::move(r).error());
    }
    objects.resize(std::min<std::size_t>(count, objects.size()));
    return objects;
}

support::Result<void, BindingError> Module::find_objects_final(CK_SESSION_HANDLE session) const {
    return checked(functions_->C_FindObjectsFinal(session));
}

support::Result<void, BindingError> Module::encrypt_init(CK_SESSION_HANDLE session, CK_MECHANISM mechanism,
                                                         CK_OBJECT_HANDLE key) const {
    return checked(functions_->C_EncryptInit(session, &mechanism, key));
}

support::Result<void, BindingError> Module::decrypt_init(CK_SESSION_HANDLE session, CK_MECHANISM mechanism,
                                                         CK_OBJECT_HANDLE key) const {
    return checked(functions_->C_DecryptInit(session, &mechanism, key));
}

namespace {

// Single-part C_Encrypt or C_Decrypt: the output length first, then the output.
template <class Call>
support::Result<support::SecretBytes, BindingError> single_part(Call call, std::span<const std::uint8_t> data) {
    // The module does not write through the input pointer.
    auto* in = const_cast<CK_BYTE*>(data.data());
    CK_ULONG length = 0;
    if (auto r = checked(call(in, data.size(), nullptr, &length)); !r) {
        return support::unexpected(std::move(r).error());
    }
    if (length > kMaxOutput) {
        return support::unexpected(BindingError::invalid_input("the module announced " + std::to_string(length) +
                                                               " output bytes for " + std::to_string(data.size()) +
                                                               " input bytes"));
    }
    support::SecretBytes out(length);
    if (auto r = checked(call(in, data.size(), out.data(), &length)); !r) {
        return support::unexpected(std::move(r).error());
    }
    if (length > out.size()) {
        // Either the module wrote past the buffer or its result is longer
        // than what it handed over: cutting it short would take a wrong key.
        return support::unexpected(BindingError::invalid_input("the module reported " + std::to_string(length) +
                                                               " output bytes in a buffer of " +
                                                               std::to_string(out.size())));
    }
    if (length == out.size()) {
        return out;
    }
    // The module wrote less than it announced.
    support::SecretBytes exact(length);
    std::copy(out.data(), out.data() + exact.size(), exact.data());
    return exact;
}

}  // namespace

support::Result<support::SecretBytes, BindingError> Module::encrypt(CK_SESSION_HANDLE session,
                                                                    std::span<const std::uint8_t> data) const {
    return single_part([&](CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                           CK_ULONG* out_len) { return functions_->C_Encrypt(session, in, in_len, out, out_len); },
                       data);
}

support::Result<support::SecretBytes, BindingError> Module::decrypt(CK_SESSION_HANDLE session,
                                                                    std::span<const std::uint8_t> data) const {
    return single_part([&](CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                           CK_ULONG* out_len) { return functions_->C_Decrypt(session, in, in_len, out, out_len); },
                       data);
}

}  // namespace kyv_cfg::pkcs11
