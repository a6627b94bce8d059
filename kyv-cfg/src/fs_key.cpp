/*
 * Reads an FSKey from a key file in a given KeyFormat into secret storage. I/O failures become
 * ReadFromFile and decoding failures become KeyDecodeError, both carrying the path.
 */
#include "kyv_cfg/fs_key.hpp"

#include <fcntl.h>

#include "key_material.hpp"
#include "support/dir.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"

namespace kyv_cfg {

const FSKeyError::Members FSKeyError::kMembers = {
    {.name = "ReadFromFile",
     .message =
         [](const FSKeyError& e) {
             return "Cannot read key from file " + support::lossy_path(*e.path()) + ": " + e.cause_message();
         },
     .form = support::DebugForm::Struct},
    {.name = "KeyDecodeError",
     .message =
         [](const FSKeyError& e) {
             return "Cannot decode key from file " + support::lossy_path(*e.path()) + ": " + e.cause_message();
         },
     .form = support::DebugForm::Struct},
    {.name = "WrongConfigKey", .text = "No path and format supplied for mode = fs"},
};

support::Result<FSKey, FSKeyError> FSKey::read_from(KeyFormat format, const std::filesystem::path& path) {
    // A regular file only: a FIFO would hold the run, a device would never end.
    auto fd = support::open_regular_file(path);
    if (!fd) {
        return support::unexpected(FSKeyError::read_from_file(path, std::move(fd).error()));
    }
    support::SecretBytes block(kSize);
    // The material fills exactly the first kSize bytes of the block. A failure is a variant
    // holding either an IoError or a decode::Error.
    auto read = detail::read_key_material(fd->get(), format, block.span().first<kSize>(), support::lossy_path(path));
    if (!read) {
        // An I/O failure is picked out first; any other failure is taken to be the decode error.
        if (auto* io = std::get_if<support::IoError>(&read.error())) {
            return support::unexpected(FSKeyError::read_from_file(path, std::move(*io)));
        }
        return support::unexpected(
            FSKeyError::key_decode_error(path, std::get<decode::Error>(std::move(read).error())));
    }
    return FSKey(std::move(block));
}

}  // namespace kyv_cfg
