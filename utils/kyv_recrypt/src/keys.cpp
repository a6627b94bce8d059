#include "keys.hpp"

#include "catalogs.hpp"
#include "error_util.hpp"
#include "kyv_crypto_proxy.hpp"

namespace kyv_recrypt {
namespace keys {
namespace {

constexpr std::string_view kind_name(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::LoadOldConfig: return "LoadOldConfig";
        case Error::Kind::LoadNewConfig: return "LoadNewConfig";
        case Error::Kind::GetOldMasterKey: return "GetOldMasterKey";
        case Error::Kind::GetNewMasterKey: return "GetNewMasterKey";
        case Error::Kind::CreateReencryptor: return "CreateReencryptor";
    }
    return "";
}

constexpr std::string_view message_id(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::LoadOldConfig: return "load_old_config_err";
        case Error::Kind::LoadNewConfig: return "load_new_config_err";
        case Error::Kind::GetOldMasterKey: return "get_old_master_key_err";
        case Error::Kind::GetNewMasterKey: return "get_new_master_key_err";
        case Error::Kind::CreateReencryptor: return "create_reencryptor_err";
    }
    return "";
}

}  // namespace

Error Error::key_store(Kind kind, kyv_cfg::Error source) {
    return Error(kind, std::make_shared<kyv_cfg::Error>(std::move(source)));
}

Error Error::create_reencryptor() { return Error(Kind::CreateReencryptor, nullptr); }

std::string Error::message() const {
    std::string text = tr(message_id(kind_));
    return source_ ? detail::with_cause(std::move(text), *source_) : text;
}

std::string Error::description() const { return "Error :: " + std::string(kind_name(kind_)); }

std::string Error::debug() const {
    if (!source_) return std::string(kind_name(kind_));
    return std::string(kind_name(kind_)) + "(" + source_->debug() + ")";
}

}  // namespace keys

support::Result<Keys, keys::Error> Keys::load(const std::filesystem::path& data_dir) {
    using Kind = keys::Error::Kind;
    auto old_master = [&]() -> support::Result<kyv_cfg::MasterKey, keys::Error> {
        auto config = kyv_cfg::Config::open_with_group(data_dir, false);
        if (!config) return support::unexpected(keys::Error::key_store(Kind::LoadOldConfig, std::move(config).error()));
        auto found = config->get_master_key();
        if (!found) return support::unexpected(keys::Error::key_store(Kind::GetOldMasterKey, std::move(found).error()));
        return std::move(found->second);
    }();
    if (!old_master) return support::unexpected(std::move(old_master).error());

    auto config = kyv_cfg::Config::open_with_group(data_dir, true);
    if (!config) return support::unexpected(keys::Error::key_store(Kind::LoadNewConfig, std::move(config).error()));
    auto found = config->get_master_key();
    if (!found) return support::unexpected(keys::Error::key_store(Kind::GetNewMasterKey, std::move(found).error()));
    return Keys(std::move(old_master).value(), std::move(found->second));
}

support::Result<kyv_crypto_plugin::Reencryptor, keys::Error> Keys::create_reencryptor() const {
    using kyv_crypto_plugin::CipherKey;
    auto reencryptor = kyv_crypto_proxy::kyv_create_reencryptor(CipherKey::copy_of(old_key_.bytes()),
                                                                 CipherKey::copy_of(new_key_.bytes()));
    if (!reencryptor) return support::unexpected(keys::Error::create_reencryptor());
    return std::move(reencryptor).value();
}

}  // namespace kyv_recrypt
