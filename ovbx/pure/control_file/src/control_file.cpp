#include "ovbx/pure/control_file/control_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "phrasebook/phrasebook.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"

namespace ovbx::pure::control_file {
namespace {

std::string localized(std::string_view id, const Error& e) {
    return phrasebook::Phrasebook::phrasebook(id, {{"path", support::lossy_path(e.path())}});
}

}  // namespace

const Error::Members Error::kMembers = {
    {.name = "ReadControlFileData",
     .message =
         [](const Error& e) { return localized("control_file__read_control_file_err", e) + ": " + e.cause_message(); },
     .form = support::DebugForm::Struct},
    {.name = "WrongControlFile",
     .message = [](const Error& e) { return localized("control_file__wrong_control_file", e); },
     .form = support::DebugForm::Struct},
    {.name = "CannotMapFile",
     .message = [](const Error& e) { return localized("control_file__map_file_err", e); },
     .form = support::DebugForm::Struct},
};

support::Result<ControlFile, Error> ControlFile::open(const std::filesystem::path& data_dir) {
    std::filesystem::path path = data_dir / "global" / "pg_control";

    // Opened for writing too, so that only a user who may change the cluster
    // gets its state; nothing is ever written.
    auto opened = support::open_file(path, O_RDWR | O_NOCTTY);
    if (!opened) {
        return support::unexpected(Error::read_control_file_data(std::move(path), std::move(opened).error()));
    }
    const support::Fd fd = std::move(opened).value();

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return support::unexpected(Error::cannot_map_file(std::move(path), support::IoError::last()));
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // A length of zero is refused by mmap itself (EINVAL).
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) {
        return support::unexpected(Error::cannot_map_file(std::move(path), support::IoError::last()));
    }

    ControlFile file(map, size, std::move(path));
    if (size < kMinControlFileSize) {
        return support::unexpected(Error::wrong_control_file(file.path_));
    }
    return file;
}

ControlFile::ControlFile(ControlFile&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)), size_(std::exchange(other.size_, 0)), path_(std::move(other.path_)) {}

ControlFile& ControlFile::operator=(ControlFile&& other) noexcept {
    if (this != &other) {
        release();
        map_ = std::exchange(other.map_, nullptr);
        size_ = std::exchange(other.size_, 0);
        path_ = std::move(other.path_);
    }
    return *this;
}

ControlFile::~ControlFile() { release(); }

void ControlFile::release() noexcept {
    if (map_ != nullptr) {
        ::munmap(map_, size_);
    }
    map_ = nullptr;
    size_ = 0;
}

DBState ControlFile::db_state() const noexcept {
    unsigned char bytes[4];
    std::memcpy(bytes, static_cast<const unsigned char*>(map_) + kStateOffset, sizeof bytes);
    const std::uint32_t word = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8U) |
                               (static_cast<std::uint32_t>(bytes[2]) << 16U) |
                               (static_cast<std::uint32_t>(bytes[3]) << 24U);
    return DBState::from_raw(static_cast<std::int32_t>(word));
}

support::Result<DBState, Error> database_state(const std::filesystem::path& data_dir) {
    return ControlFile::open(data_dir).transform([](const ControlFile& file) { return file.db_state(); });
}

support::Result<bool, Error> is_database_normal_shutdown(const std::filesystem::path& data_dir) {
    return database_state(data_dir).transform([](DBState state) { return state.is_normal_shutdown(); });
}

}  // namespace ovbx::pure::control_file
