#include "kyv_cfg/fs_key.hpp"

#include <fcntl.h>

#include "debug_format.hpp"
#include "key_material.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"

namespace kyv_cfg {

FSKeyError FSKeyError::read_from_file(std::filesystem::path path, support::IoError source) {
    FSKeyError e(Kind::ReadFromFile);
    e.path_ = std::move(path);
    e.source_ = std::make_shared<const support::IoError>(std::move(source));
    return e;
}

FSKeyError FSKeyError::key_decode_error(std::filesystem::path path, decode::Error source) {
    FSKeyError e(Kind::KeyDecodeError);
    e.path_ = std::move(path);
    e.source_ = std::make_shared<const decode::Error>(std::move(source));
    return e;
}

FSKeyError FSKeyError::wrong_config_key() {
    return FSKeyError(Kind::WrongConfigKey);
}

std::string FSKeyError::message() const {
    switch (kind_) {
        case Kind::ReadFromFile:
            return "Cannot read key from file " + support::lossy_path(*path_) + ": " +
                   detail::source_message(source_.get());
        case Kind::KeyDecodeError:
            return "Cannot decode key from file " + support::lossy_path(*path_) + ": " +
                   detail::source_message(source_.get());
        case Kind::WrongConfigKey:
            return "No path and format supplied for mode = fs";
    }
    return {};
}

std::string FSKeyError::debug() const {
    switch (kind_) {
        case Kind::ReadFromFile:
            return detail::debug_struct("ReadFromFile", {{"path", detail::debug_path(*path_)},
                                                         {"source", detail::debug_source(source_.get())}});
        case Kind::KeyDecodeError:
            return detail::debug_struct("KeyDecodeError", {{"path", detail::debug_path(*path_)},
                                                           {"source", detail::debug_source(source_.get())}});
        case Kind::WrongConfigKey:
            return "WrongConfigKey";
    }
    return {};
}

std::string FSKeyError::description() const {
    switch (kind_) {
        case Kind::ReadFromFile:
            return "FSKeyError :: ReadFromFile";
        case Kind::KeyDecodeError:
            return "FSKeyError :: KeyDecodeError";
        case Kind::WrongConfigKey:
            return "FSKeyError :: WrongConfigKey";
    }
    return {};
}

support::Result<FSKey, FSKeyError> FSKey::read_from(KeyFormat format, const std::filesystem::path& path) {
    auto fd = support::open_file(path, O_RDONLY);
    if (!fd) {
        return support::unexpected(FSKeyError::read_from_file(path, std::move(fd).error()));
    }
    support::SecretBytes block(kSize);
    auto read = detail::read_key_material(fd->get(), format, block.span().first<kSize>());
    if (!read) {
        if (auto* io = std::get_if<support::IoError>(&read.error())) {
            return support::unexpected(FSKeyError::read_from_file(path, std::move(*io)));
        }
        return support::unexpected(
            FSKeyError::key_decode_error(path, std::get<decode::Error>(std::move(read).error())));
    }
    return FSKey(std::move(block));
}

}  // namespace kyv_cfg
