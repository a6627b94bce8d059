// Every member of the PIN pad client's error with its display text, debug
// form, description and cause: the texts that the key store shows and that
// must not change when the error plumbing does.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "kyv_pinpad/common/codec.hpp"
#include "kyv_pinpad/pinpad.hpp"
#include "testing/error_forms.hpp"

namespace {

using Form = testing_support::ErrorForm;
using testing_support::box;

using kyv_pinpad::Error;

// Each row gives a boxed error, then its display text, debug form and description. The last field
// is true in exactly the rows built with a cause (connection, send, spawn) and false in the
// others. The codes 111, 32 and 2 in the debug forms are the Linux values of ECONNREFUSED, EPIPE
// and ENOENT.
std::vector<Form> forms() {
    // The three pinpad_exited rows cover each shape of a wait status. 1 << 8 = 256 is a normal
    // exit with status 1 and reads as exit status 1. The value 9 is a kill by signal 9. The value
    // -1 is reported as an unknown exit status.
    return {
        {box(Error::connection(support::IoError(ECONNREFUSED))),
         "Error connecting to the kyv_pinpad by the socket '/tmp/.s.kyv_pinpad.sock', please run kyv_pinpad in a "
         "separate terminal session: Connection refused",
         "Connection { path: \"/tmp/.s.kyv_pinpad.sock\", source: Os { code: 111, message: \"Connection refused\" } }",
         "Error :: Connection", true},
        {box(Error::send_error(kyv_pinpad::common::codec::Error::io(support::IoError(EPIPE)))),
         "Sending message error: IO error: Broken pipe",
         "SendError { source: IO { source: Os { code: 32, message: \"Broken pipe\" } } }", "Error :: SendError", true},
        {box(Error::pinpad_spawn_error(support::IoError(ENOENT))),
         "Could not spawn kyv_pinpad: No such file or directory",
         "PinpadSpawnError { source: Os { code: 2, message: \"No such file or directory\" } }",
         "Error :: PinpadSpawnError", true},
        {box(Error::socket_creation_timeout()),
         "Timeout reached while waiting for the socket \"/tmp/.s.kyv_pinpad.sock\"", "SocketCreationTimeout",
         "Error :: SocketCreationTimeout", false},
        // Exit status 1, as waitpid(2) reports it.
        {box(Error::pinpad_exited(1 << 8)),
         "kyv_pinpad ended before creating the socket \"/tmp/.s.kyv_pinpad.sock\": exit status 1",
         "PinpadExited { status: 256 }", "Error :: PinpadExited", false},
        // Killed by SIGKILL.
        {box(Error::pinpad_exited(9)),
         "kyv_pinpad ended before creating the socket \"/tmp/.s.kyv_pinpad.sock\": killed by signal 9",
         "PinpadExited { status: 9 }", "Error :: PinpadExited", false},
        {box(Error::pinpad_exited(-1)),
         "kyv_pinpad ended before creating the socket \"/tmp/.s.kyv_pinpad.sock\": unknown exit status",
         "PinpadExited { status: -1 }", "Error :: PinpadExited", false},
    };
}

// All rows run in this single test case, so changing any member's text, debug form or description
// makes it fail.
TEST(ClientErrorForms, EveryMemberKeepsItsTexts) { testing_support::expect_error_forms(forms()); }

}  // namespace
