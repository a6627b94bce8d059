/*
 * Builds and prints the verify report. run opens the chosen group, then takes the FS copies and
 * next the PKCS11 copies, printing a count header for each mode and one line per copy. Each line
 * comes from result_text, which keeps the first unwrapped master key as a reference shared across
 * both modes and compares every later key with it. A failed print ends the run at once, while an
 * unwrap failure only marks its own line.
 */
#include "verify.hpp"

#include "support/secure.hpp"

namespace kyv_mgr {
namespace {

// Shorter labels are padded with spaces so that statuses line up; longer ones are left as they
// are.
constexpr std::size_t kLabelWidth = 40;

}  // namespace

std::string VerifyOptions::result_text(std::string label, std::optional<kyv_cfg::MasterKey>& reference,
                                       support::Result<kyv_cfg::MasterKey, kyv_cfg::Error> outcome) {
    std::string status;
    std::string detail;
    if (!outcome) {
        // An absent token gets NOT INSERTED with no detail line, and it does not become the
        // reference.
        if (outcome.error().is_token_not_found()) {
            status = "NOT INSERTED";
        } else {
            status = "FAIL";
            detail = "    " + outcome.error().message() + "\n";
        }
    } else if (!reference) {
        reference.emplace(std::move(outcome).value());
        status = "PASS";
    } else {
        // A later key becomes DIFF on any byte mismatch; the outcome is then released here.
        status = support::constant_time_equal(reference->bytes(), outcome->bytes()) ? "PASS" : "DIFF";
    }
    // For example, "Key 7" has 5 characters, so it gets 35 spaces and its status starts at column
    // 40.
    if (label.size() < kLabelWidth) {
        label.append(kLabelWidth - label.size(), ' ');
    }
    return label + status + "\n" + detail;
}

support::Result<void, Error> VerifyOptions::print_result(std::string label,
                                                         std::optional<kyv_cfg::MasterKey>& reference,
                                                         support::Result<kyv_cfg::MasterKey, kyv_cfg::Error> outcome) {
    return print_out(result_text(std::move(label), reference, std::move(outcome)));
}

support::Result<void, Error> VerifyOptions::run(const DataDir& data_dir, bool is_key_group_new) && {
    auto config = kyv_cfg::Config::open_with_group(data_dir, is_key_group_new);
    if (!config) {
        return support::unexpected(Error::open_config(std::move(config).error()));
    }

    // Released, and so wiped, when the run ends.
    std::optional<kyv_cfg::MasterKey> reference;
    // The reference is shared across both modes, so a PKCS11 copy is compared with the first FS
    // key that unwrapped.
    for (const auto mode : {kyv_cfg::KeyDecryptMode::FS, kyv_cfg::KeyDecryptMode::PKCS11}) {
        const auto indexes = config->key_indexes_for_mode(mode);
        std::string header =
            "Found " + std::to_string(indexes.size()) + " " + std::string(kyv_cfg::to_string(mode)) + " keys";
        if (!indexes.empty()) {
            header += ", checking:";
        }
        if (auto printed = print_out(header + "\n"); !printed) {
            return printed;
        }
        for (const std::uint32_t index : indexes) {
            auto printed_line = print_result("Key " + std::to_string(index), reference, config->read_master_key(index));
            if (!printed_line) {
                return printed_line;
            }
        }
    }
    return {};
}

}  // namespace kyv_mgr
