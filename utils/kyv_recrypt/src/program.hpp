// The process of kyv_recrypt: start-up order, dispatch, the program's
// top-level error and how a failure is reported.
#pragma once

#include <string_view>

#include "add.hpp"
#include "phrasebook/errors.hpp"
#include "recrypt.hpp"
#include "support/module_error.hpp"

namespace kyv_recrypt {

class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        InitPhrasebook,  // source: PhrasebookError
        Add,             // source: AddError
        Recrypt,         // source: recrypt::Error
    };

    static Error init_phrasebook(phrasebook::PhrasebookError source) {
        return Error(Kind::InitPhrasebook, std::move(source));
    }
    static Error add(AddError source) { return Error(Kind::Add, std::move(source)); }
    static Error recrypt(recrypt::Error source) { return Error(Kind::Recrypt, std::move(source)); }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;
};

// The whole program; returns the exit status.
int run_program(int argc, const char* const* argv);

}  // namespace kyv_recrypt
