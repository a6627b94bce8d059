#include "ovbx/pure/control_file/control_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "phrasebook/phrasebook.hpp"
#include "support/text.hpp"

namespace ovbx::pure::control_file {
namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

std::string localized(std::string_view id, const std::filesystem::path& path) {
    return phrasebook::Phrasebook::phrasebook(id, {{"path", support::lossy_path(path)}});
}

}  // namespace

Error Error::read_control_file_data(std::filesystem::path path, support::IoError source) {
    return Error(Kind::ReadControlFileData, std::move(path), std::move(source));
}

Error Error::wrong_control_file(std::filesystem::path path) {
    return Error(Kind::WrongControlFile, std::move(path), std::nullopt);
}

Error Error::cannot_map_file(std::filesystem::path path, support::IoError source) {
    return Error(Kind::CannotMapFile, std::move(path), std::move(source));
}

std::string Error::message() const {
    switch (kind_) {
    case Kind::ReadControlFileData:
        return localized("control_file__read_control_file_err", path_) + ": " + (source_ ? source_->message() : "");
    case Kind::WrongControlFile:
        return localized("control_file__wrong_control_file", path_);
    case Kind::CannotMapFile:
        return localized("control_file__map_file_err", path_);
    }
    return {};
}

const support::Error* Error::source() const {
    return source_ ? &*source_ : nullptr;
}

std::string Error::debug() const {
    const std::string path = "path: " + support::quoted(support::lossy_path(path_));
    switch (kind_) {
    case Kind::ReadControlFileData:
        return "ReadControlFileData { " + path + ", source: " + (source_ ? source_->debug() : "") + " }";
    case Kind::WrongControlFile:
        return "WrongControlFile { " + path + " }";
    case Kind::CannotMapFile:
        return "CannotMapFile { " + path + ", source: " + (source_ ? source_->debug() : "") + " }";
    }
    return {};
}

std::string Error::description() const {
    switch (kind_) {
    case Kind::ReadControlFileData: return "Error :: ReadControlFileData";
    case Kind::WrongControlFile: return "Error :: WrongControlFile";
    case Kind::CannotMapFile: return "Error :: CannotMapFile";
    }
    return {};
}

support::Result<ControlFile, Error> ControlFile::open(const std::filesystem::path& data_dir) {
    std::filesystem::path path = data_dir / "global" / "pg_control";

    // Opened for writing too, so that only a user who may change the cluster
    // gets its state; nothing is ever written.
    const Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return support::unexpected(Error::read_control_file_data(std::move(path), support::IoError::last()));

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return support::unexpected(Error::cannot_map_file(std::move(path), support::IoError::last()));
    const auto size = static_cast<std::size_t>(st.st_size);
    // A length of zero is refused by mmap itself (EINVAL).
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) return support::unexpected(Error::cannot_map_file(std::move(path), support::IoError::last()));

    ControlFile file(map, size, std::move(path));
    if (size < min_control_file_size) return support::unexpected(Error::wrong_control_file(file.path_));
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
    if (map_ != nullptr) ::munmap(map_, size_);
    map_ = nullptr;
    size_ = 0;
}

DBState ControlFile::db_state() const noexcept {
    unsigned char bytes[4];
    std::memcpy(bytes, static_cast<const unsigned char*>(map_) + state_offset, sizeof bytes);
    const std::uint32_t word = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8U) |
                               (static_cast<std::uint32_t>(bytes[2]) << 16U) |
                               (static_cast<std::uint32_t>(bytes[3]) << 24U);
    return DBState::from_raw(static_cast<std::int32_t>(word));
}

support::Result<DBState, Error> database_state(const std::filesystem::path& data_dir) {
    auto file = ControlFile::open(data_dir);
    if (!file) return support::unexpected(std::move(file).error());
    return file->db_state();
}

support::Result<bool, Error> is_database_normal_shutdown(const std::filesystem::path& data_dir) {
    auto state = database_state(data_dir);
    if (!state) return support::unexpected(std::move(state).error());
    return state->is_normal_shutdown();
}

}  // namespace ovbx::pure::control_file
