// The process of kyv_recrypt: start-up order, dispatch, the program's
// top-level error and how a failure is reported.
#pragma once

#include <memory>
#include <string>

#include "add.hpp"
#include "phrasebook/errors.hpp"
#include "recrypt.hpp"
#include "support/error.hpp"

namespace kyv_recrypt {

class Error final : public support::Error {
public:
    enum class Kind {
        InitPhrasebook,  // source: PhrasebookError
        Add,             // source: AddError
        Recrypt,         // source: recrypt::Error
    };

    static Error init_phrasebook(phrasebook::PhrasebookError source);
    static Error add(AddError source);
    static Error recrypt(recrypt::Error source);

    Kind kind() const noexcept { return kind_; }

    std::string message() const override;
    const support::Error* source() const override { return source_.get(); }
    std::string debug() const override;
    std::string description() const override;

private:
    Error(Kind kind, std::shared_ptr<const support::Error> source) : kind_(kind), source_(std::move(source)) {}

    Kind kind_;
    std::shared_ptr<const support::Error> source_;
};

// The whole program; returns the exit status.
int run_program(int argc, const char* const* argv);

}  // namespace kyv_recrypt
