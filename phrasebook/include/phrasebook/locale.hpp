// The user's preferred languages, from the process environment.
#pragma once

#include <string>
#include <vector>

namespace phrasebook {

// Language ranges from the given variable values (null when unset; an empty
// value counts as unset). HTTP_ACCEPT_LANGUAGE wins, else LC_ALL, else LANG.
// An Accept-Language value gives its ranges best first (by q value, ties in
// the written order, q=0 left out); a POSIX locale such as "ru_RU.UTF-8@euro"
// gives one range, "ru-RU". "C" and "POSIX" give the range as written.
std::vector<std::string> language_ranges(const char* http_accept_language, const char* lc_all, const char* lang);

// language_ranges() of this process's environment, read on the first call
// and kept for the life of the process.
const std::vector<std::string>& user_language_ranges();

}  // namespace phrasebook
