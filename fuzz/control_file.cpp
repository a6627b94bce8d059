// The control-file reader on arbitrary files of any size, empty and beyond
// 8 KiB included. A file of 8192 bytes or more gives the state of its word at
// offset 16 and the system identifier of its first 8 bytes; a shorter one is
// refused as a wrong control file; the state predicates agree with the state.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "ovbx/pure/control_file/control_file.hpp"
#include "ovbx/pure/control_file/locale.hpp"

namespace cf = ovbx::pure::control_file;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FUZZ_CHECK(cf::locale::setup_phrasebook().has_value());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path data_dir = kyv_fuzz::scratch_dir() / "data";
    std::filesystem::create_directories(data_dir / "global");
    kyv_fuzz::write_file(data_dir / "global" / "pg_control", kyv_fuzz::as_text(data, size));

    auto state = cf::database_state(data_dir);
    auto clean = cf::is_database_normal_shutdown(data_dir);
    FUZZ_CHECK(state.has_value() == clean.has_value());
    if (!state) {
        kyv_fuzz::check_error_chain(state.error());
        FUZZ_CHECK(size < cf::kMinControlFileSize);
        FUZZ_CHECK(state.error().kind() == cf::Error::Kind::WrongControlFile);
        return 0;
    }
    FUZZ_CHECK(size >= cf::kMinControlFileSize);
    const std::uint32_t raw = std::uint32_t{data[cf::kStateOffset]} | (std::uint32_t{data[cf::kStateOffset + 1]} << 8) |
                              (std::uint32_t{data[cf::kStateOffset + 2]} << 16) |
                              (std::uint32_t{data[cf::kStateOffset + 3]} << 24);
    FUZZ_CHECK(*state == cf::DBState::from_raw(static_cast<std::int32_t>(raw)));
    std::uint64_t identifier = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        identifier |= std::uint64_t{data[cf::kSystemIdentifierOffset + i]} << (8 * i);
    }
    auto file = cf::ControlFile::open(data_dir);
    FUZZ_CHECK(file.has_value() && file->system_identifier() == identifier && file->db_state() == *state);
    FUZZ_CHECK(*clean == state->is_normal_shutdown());
    FUZZ_CHECK(!state->name().empty() && !state->message_id().empty());
    FUZZ_CHECK(!state->is_active() || !state->is_shutdown());
    return 0;
}
