// A software PKCS#11 module for tests: tokens with user PINs, PIN retry
// counters and GOST 28147-89 secret keys, described by a configuration file.
//
// The module reads the file named by the environment variable
// KYV_SOFTTOKEN_CONFIG when C_GetFunctionList or C_Initialize is called. Its
// lines (a '#' starts a comment line; text values run to the end of the line,
// with \\ and \xNN escapes):
//
//   log <path>                  append one line per call, and "unload" when
//                               the module is unloaded
//   fail <C_Function> <rv> [skip=<n>] [times=<n>]
//                               the call returns rv (a number or a CKR_ name)
//                               after `skip` calls that behave normally, for
//                               `times` calls (default: all)
//   output <C_Encrypt|C_Decrypt> <length>
//                               the call returns this many bytes (the real
//                               result cut short or padded with zeros)
//   missing <C_Function>        the function list has no such entry
//   token <slot-id>             a slot; the lines below describe its token
//     serial <text>             16 bytes at most, padded with blanks
//     label <text>              32 bytes at most, padded with blanks
//     pin <text>                the user PIN (without it every PIN is wrong)
//     flags <number>            the token flags word (default 0x40d); the
//                               user-PIN bits change with wrong PINs
//     tries <n>                 wrong PINs before the PIN locks (default 10)
//     protected_path            a login without a PIN is accepted
//     removed                   the slot holds no token
//     key [class=<n>] [type=<n>] value=<64 hex digits> id=<text>
//                               a private key object (default class
//                               CKO_SECRET_KEY, type CKK_GOST28147)
//
// Only the calls that the key store makes are implemented; the other entries
// of the function list return CKR_FUNCTION_NOT_SUPPORTED. Login state is
// shared by all sessions of a token, as the standard has it; key objects are
// visible to a session only while the token is logged in. The mechanism
// CKM_GOST28147 is GOST 28147-89 in CFB mode with an 8-byte initial vector
// (all zeros without a parameter), on at most 1024 bytes.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_cfg/pkcs11_abi.hpp"
#include "softtoken/gost28147.hpp"
#include "support/text.hpp"

using namespace kyv_cfg::pkcs11;

namespace {

// The one environment variable both the function-list call and C_Initialize read; if it is unset,
// either call fails with CKR_GENERAL_ERROR.
constexpr const char* kConfigVariable = "KYV_SOFTTOKEN_CONFIG";
// The flags a token starts with when its configuration has no flags line. A protected_path line
// adds CKF_PROTECTED_AUTHENTICATION_PATH to whatever flags value is current at that point.
constexpr CK_FLAGS kDefaultFlags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
// The bits C_Login owns: a correct PIN clears all three, and every wrong PIN rewrites them from
// the remaining tries.
constexpr CK_FLAGS kPinStateFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

// One key line of the configuration. Its position in the token's keys vector is what object
// handles and Operation::key refer to.
struct Key {
    std::string id;
    // Filled from the value= word, two hex digits per byte, and passed to the cipher as its key.
    std::array<std::uint8_t, softtoken::Gost28147::kKeySize> value{};
    CK_OBJECT_CLASS object_class = CKO_SECRET_KEY;
    CK_KEY_TYPE key_type = CKK_GOST28147;
};

// One token line and the lines after it. Sessions and object handles refer to it by its index in
// Config::tokens.
struct Token {
    CK_SLOT_ID slot = 0;
    std::string serial;
    std::string label;
    std::optional<std::string> pin;
    CK_FLAGS flags = kDefaultFlags;
    // The limit set by the tries line; tries_left is reset to it by a correct PIN.
    unsigned tries = 10;
    // Goes down by one per wrong PIN and stops at 0, where CKF_USER_PIN_LOCKED is set.
    unsigned tries_left = 10;
    bool protected_path = false;
    bool removed = false;
    std::vector<Key> keys;
    // Belongs to the token, not to a session, so a login through one session opens the keys to
    // every session of that token.
    bool logged_in = false;
};

// One fail line, plus the running count of calls to its function.
struct Failure {
    std::string function;
    CK_RV rv = CKR_GENERAL_ERROR;
    unsigned skip = 0;
    // Unset means every call from skip on fails.
    std::optional<unsigned> times;
    // The number of calls to the function this entry has seen. It counts only while no earlier
    // fail line for the same function returns first.
    unsigned calls = 0;
};

// The parsed configuration. It is also held inside State, so the token login state and failure
// counters live in it and are discarded when a later C_Initialize replaces it.
struct Config {
    std::string log;
    std::vector<Failure> failures;
    // Function name to forced result length, looked up by cipher_run under "C_Encrypt" or
    // "C_Decrypt".
    std::map<std::string, std::size_t> output;
    std::set<std::string> missing;
    // Kept in file order and never resized after loading, so token indices stored in sessions stay
    // valid.
    std::vector<Token> tokens;
};

// A pending single-part encryption or decryption, set by cipher_init and cleared by cipher_run.
struct Operation {
    bool active = false;
    // An index into the keys of the session's token, taken from the object handle when the
    // operation starts.
    std::size_t key = 0;
    std::array<std::uint8_t, softtoken::Gost28147::kBlockSize> iv{};
};

// Per-session state: the token it was opened on, a find cursor and one pending operation in each
// direction.
struct Session {
    std::size_t token = 0;
    bool finding = false;
    // Handles collected by C_FindObjectsInit; C_FindObjects hands them out from next_found onward.
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t next_found = 0;
    Operation encrypt;
    Operation decrypt;
};

// Everything the entry points share. It is reached only while g_mutex is held.
struct State {
    bool initialized = false;
    Config config;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    // Handles start at 1 and only increase, so a closed handle is not reused until C_Initialize
    // resets the state.
    CK_SESSION_HANDLE next_session = 1;
};

// Held for the whole of every entry point, so concurrent callers are served one at a time.
std::mutex g_mutex;
State g_state;
// Kept past C_Finalize for the "unload" line, in a plain array: at process
// exit the unload hook runs after the static objects of this library have
// been destroyed. Empty when there is no log (or its path does not fit).
char g_log_path[4096];

// Copies the path with its terminator into the fixed array. A path that does not fit, or that
// contains a NUL, leaves logging off.
void set_log_path(const std::string& path) {
    // A path of 4095 bytes still fits, because the copy includes the terminating byte.
    if (path.size() >= sizeof g_log_path || path.find('\0') != std::string::npos) {
        g_log_path[0] = '\0';
        return;
    }
    std::memcpy(g_log_path, path.c_str(), path.size() + 1);
}

// ---------------------------------------------------------------- the log

std::string number(CK_ULONG value) {
    // With "%#lx", 0x1082 prints as "0x1082", while zero prints as plain "0".
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%#lx", value);
    return buffer;
}

// Uses the CKR_ name when the header knows one, otherwise the hex number.
std::string rv_text(CK_RV rv) {
    const char* name = return_value_name(rv);
    return name != nullptr ? name : number(rv);
}

// Opens, appends and closes for each line, so nothing stays open across calls and the destructor
// can log without any state. A failed open or write is ignored.
void append_log(const std::string& line) {
    if (g_log_path[0] == '\0') {
        return;
    }
    // O_APPEND keeps each call's line at the end even when several processes share one log.
    const int fd = ::open(g_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

// Every entry point returns through this, so each call leaves exactly one line: the call text, "
// -> ", then the result.
CK_RV logged(const std::string& call, CK_RV rv) {
    append_log(call + " -> " + rv_text(rv));
    return rv;
}

// ---------------------------------------------------------------- configuration

bool parse_number(std::string_view text, CK_ULONG& out) {
    // Accepts decimal or 0x/0X hex, and nothing else, in the full text. For example, "0x40d" gives
    // 1037.
    int base = 10;
    // A bare "0x" is not treated as hex; it then fails as decimal.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    // Trailing characters, empty text and values out of range for CK_ULONG are all rejected.
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// A CKR_ name is matched by asking the header for the name of each value from 0 to 0x300; names of
// values above that range are not found.
bool parse_rv(std::string_view text, CK_RV& out) {
    if (text.starts_with("CKR_")) {
        for (CK_RV rv = 0; rv <= 0x300; ++rv) {
            const char* name = return_value_name(rv);
            if (name != nullptr && text == name) {
                out = rv;
                return true;
            }
        }
        return false;
    }
    return parse_number(text, out);
}

// Copies text, turning "\\" into one backslash and "\xNN" into the byte NN; "\x41" gives 'A'. Any
// other backslash, including one at the end, fails the line.
bool unescape(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // The doubled backslash is checked first, so "\\x41" yields a backslash followed by "x41".
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (i + 3 < text.size() && text[i + 1] == 'x' && support::hex_digit(text[i + 2]) >= 0 &&
                   support::hex_digit(text[i + 3]) >= 0) {
            out += static_cast<char>(support::hex_digit(text[i + 2]) * 16 + support::hex_digit(text[i + 3]));
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

// Reads space-separated class=, type= and value= words in any order. It stops at id=, which must
// come last, needs a value first, and takes the rest of the line, spaces and all.
bool parse_key(std::string_view rest, Key& key) {
    bool have_value = false;
    while (!rest.empty()) {
        if (rest.starts_with("id=")) {
            return have_value && unescape(rest.substr(3), key.id);
        }
        // Words are split on single spaces, so two spaces in a row make an empty word, which fails
        // the line.
        const std::size_t space = rest.find(' ');
        const std::string_view word = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        if (word.starts_with("class=")) {
            if (!parse_number(word.substr(6), key.object_class)) {
                return false;
            }
        } else if (word.starts_with("type=")) {
            if (!parse_number(word.substr(5), key.key_type)) {
                return false;
            }
        } else if (word.starts_with("value=") && word.size() == 6 + 2 * key.value.size()) {
            for (std::size_t i = 0; i < key.value.size(); ++i) {
                const int hi = support::hex_digit(word[6 + 2 * i]);
                const int lo = support::hex_digit(word[7 + 2 * i]);
                if (hi < 0 || lo < 0) {
                    return false;
                }
                key.value[i] = static_cast<std::uint8_t>(hi * 16 + lo);
            }
            have_value = true;
        } else {
            return false;
        }
    }
    // Reached only when the words run out without an id=, which fails the line.
    return false;
}

// Reads the function name and return value, then any number of skip= and times= options. An
// unknown option or a bad number fails the whole line.
bool parse_failure(std::string_view rest, Failure& failure) {
    std::istringstream words{std::string(rest)};
    std::string rv;
    if (!(words >> failure.function >> rv) || !parse_rv(rv, failure.rv)) {
        return false;
    }
    std::string option;
    // A repeated option overwrites the earlier one.
    while (words >> option) {
        CK_ULONG n = 0;
        if (option.starts_with("skip=") && parse_number(std::string_view(option).substr(5), n)) {
            failure.skip = static_cast<unsigned>(n);
        } else if (option.starts_with("times=") && parse_number(std::string_view(option).substr(6), n)) {
            failure.times = static_cast<unsigned>(n);
        } else {
            return false;
        }
    }
    return true;
}

// Reads the configuration; a problem is written to standard error.
std::optional<Config> load_config() {
    // Each call reads the file from scratch, so changes to it take effect at the next C_Initialize
    // or at a function-list call made before initialization.
    const char* path = std::getenv(kConfigVariable);
    if (path == nullptr) {
        std::fprintf(stderr, "softtoken: %s is not set\n", kConfigVariable);
        return std::nullopt;
    }
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "softtoken: cannot read %s: %s\n", path, std::strerror(errno));
        return std::nullopt;
    }
    Config config;
    std::string line;
    unsigned line_number = 0;
    while (std::getline(in, line)) {
        ++line_number;
        // Only leading blanks are skipped. A tab-indented line keeps its tab and is rejected as an
        // unknown word.
        const std::string_view trimmed =
            std::string_view(line).substr(std::min(line.find_first_not_of(' '), line.size()));
        if (trimmed.empty() || trimmed[0] == '#') {
            continue;
        }
        const std::size_t space = trimmed.find(' ');
        const std::string_view word = trimmed.substr(0, space);
        const std::string_view rest = space == std::string_view::npos ? std::string_view() : trimmed.substr(space + 1);
        // Per-token words apply to the most recent token line. Taken before this line is handled,
        // so a token line does not see itself.
        Token* token = config.tokens.empty() ? nullptr : &config.tokens.back();
        bool ok = true;
        std::string text;
        CK_ULONG n = 0;
        if (word == "log") {
            ok = unescape(rest, config.log);
        } else if (word == "fail") {
            Failure failure;
            ok = parse_failure(rest, failure);
            // The entry is stored even if the line is bad, but a bad line makes the whole load
            // fail, so it is never used.
            config.failures.push_back(failure);
        } else if (word == "output") {
            std::istringstream words{std::string(rest)};
            std::string function;
            std::size_t length = 0;
            ok = static_cast<bool>(words >> function >> length);
            // A repeated output line for the same function replaces the earlier length.
            config.output[function] = length;
        } else if (word == "missing") {
            // The whole rest of the line is taken as one function name, so each missing line names
            // one entry.
            config.missing.insert(std::string(rest));
        } else if (word == "token") {
            ok = parse_number(rest, n);
            config.tokens.push_back(Token{});
            config.tokens.back().slot = n;
        } else if (token == nullptr) {
            ok = false;
        } else if (word == "serial") {
            ok = unescape(rest, token->serial) && token->serial.size() <= 16;
        } else if (word == "label") {
            ok = unescape(rest, token->label) && token->label.size() <= 32;
        } else if (word == "pin") {
            ok = unescape(rest, text);
            token->pin = text;
        } else if (word == "flags") {
            ok = parse_number(rest, token->flags);
        } else if (word == "tries") {
            ok = parse_number(rest, n) && n > 0;
            // Resets both the limit and the count, so the token starts with all its tries.
            token->tries = token->tries_left = static_cast<unsigned>(n);
        } else if (word == "protected_path") {
            token->protected_path = true;
            // Also sets the flag, so C_GetTokenInfo reports a protected path whenever a PIN-less
            // login is accepted.
            token->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
        } else if (word == "removed") {
            token->removed = true;
        } else if (word == "key") {
            Key key;
            ok = parse_key(rest, key);
            // Keys are appended in file order; the first key of a token gets handle suffix 1.
            token->keys.push_back(key);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "softtoken: %s:%u: cannot read the line\n", path, line_number);
            return std::nullopt;
        }
    }
    return config;
}

// The failure configured for this call of `function`, if any.
std::optional<CK_RV> injected(const char* function) {
    // Walks the fail lines for this function in file order, advancing each counter it passes, and
    // returns the first whose window holds the call.
    for (Failure& failure : g_state.config.failures) {
        if (failure.function != function) {
            continue;
        }
        // With skip=2 times=1, calls 0 and 1 run normally, call 2 returns the configured value,
        // and call 3 onward run normally again.
        const unsigned call = failure.calls++;
        // The subtraction runs only when call >= skip, so it cannot wrap.
        if (call >= failure.skip && (!failure.times || call - failure.skip < *failure.times)) {
            return failure.rv;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- lookups

Token* token_in_slot(CK_SLOT_ID slot) {
    // The first token with this slot id wins if the file repeats an id.
    for (Token& token : g_state.config.tokens) {
        if (token.slot == slot) {
            return &token;
        }
    }
    return nullptr;
}

Session* session_of(CK_SESSION_HANDLE handle) {
    const auto it = g_state.sessions.find(handle);
    return it == g_state.sessions.end() ? nullptr : &it->second;
}

// Object handles are 1000 * (token index + 1) + key index + 1.
CK_OBJECT_HANDLE object_handle(std::size_t token, std::size_t key) { return 1000 * (token + 1) + key + 1; }

// The key a session may use through `handle`.
const Key* visible_key(const Session& session, CK_OBJECT_HANDLE handle, std::size_t& index) {
    // A handle is honoured only while the token is logged in and only if it was made for this
    // session's token. For example, session token 0 and handle 1002 give index 1.
    const Token& token = g_state.config.tokens[session.token];
    // A remainder of 0 would mean index -1, so it is rejected before the subtraction.
    if (!token.logged_in || handle / 1000 != session.token + 1 || handle % 1000 == 0) {
        return nullptr;
    }
    // The index is returned through the out parameter so cipher_init can store it in the
    // operation.
    index = handle % 1000 - 1;
    return index < token.keys.size() ? &token.keys[index] : nullptr;
}

// Every attribute must match the key. Any type other than CKA_ID, CKA_CLASS and CKA_KEY_TYPE
// matches nothing, and an empty template matches every key.
bool template_matches(const Key& key, const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = attributes[i];
        if (a.type == CKA_ID) {
            // The length is compared first, so an ID attribute of length 0 matches only a key
            // whose id is empty, and memcmp is never called with no bytes.
            if (a.ulValueLen != key.id.size() ||
                (a.ulValueLen != 0 && std::memcmp(a.pValue, key.id.data(), a.ulValueLen) != 0)) {
                return false;
            }
        } else if (a.type == CKA_CLASS || a.type == CKA_KEY_TYPE) {
            CK_ULONG value = 0;
            if (a.ulValueLen != sizeof value) {
                return false;
            }
            std::memcpy(&value, a.pValue, sizeof value);
            if (value != (a.type == CKA_CLASS ? key.object_class : key.key_type)) {
                return false;
            }
        } else {
            // An unsupported attribute type makes the search find nothing rather than fail the
            // call.
            return false;
        }
    }
    return true;
}

// Renders the template for the log only: IDs in hex, class and key type as numbers, and anything
// else as its type followed by ":?".
std::string template_text(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    std::string out;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = attributes[i];
        if (i > 0) {
            out += ",";
        }
        if (a.type == CKA_ID) {
            out += "CKA_ID:" + support::hex(std::string_view(static_cast<const char*>(a.pValue), a.ulValueLen));
        } else if ((a.type == CKA_CLASS || a.type == CKA_KEY_TYPE) && a.ulValueLen == sizeof(CK_ULONG)) {
            CK_ULONG value = 0;
            std::memcpy(&value, a.pValue, sizeof value);
            out += std::string(a.type == CKA_CLASS ? "CKA_CLASS:" : "CKA_KEY_TYPE:") + number(value);
        } else {
            out += number(a.type) + ":?";
        }
    }
    return out;
}

// Fills the field with blanks, then copies the text over its start, cut at the field size; the
// field gets no terminating NUL.
void fill_blank_padded(CK_UTF8CHAR* field, std::size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// ---------------------------------------------------------------- entry points

#define SOFTTOKEN_REQUIRE_INIT(call)                       \
    std::lock_guard<std::mutex> lock(g_mutex);             \
    if (!g_state.initialized)                              \
        return logged(call, CKR_CRYPTOKI_NOT_INITIALIZED); \
    if (auto rv = injected(__func__))                      \
    return logged(call, *rv)

// Loads the configuration before touching the state, so a bad file leaves any previous state as it
// was and the call returns CKR_GENERAL_ERROR.
CK_RV C_Initialize(CK_VOID_PTR args) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const std::string call = std::string("C_Initialize args=") + (args == nullptr ? "null" : "given");
    if (g_state.initialized) {
        return logged(call, CKR_CRYPTOKI_ALREADY_INITIALIZED);
    }
    // The configuration is read again on every attempt, so an injected C_Initialize failure is
    // counted on fresh counters and each attempt is call 0.
    auto config = load_config();
    if (!config) {
        return logged(call, CKR_GENERAL_ERROR);
    }
    // Replaces sessions, login state, retry counts and failure counters together, and restarts
    // session handles at 1.
    g_state = State{};
    g_state.config = std::move(*config);
    // Set before the failure check, so an injected failure is still written to the configured log.
    set_log_path(g_state.config.log);
    if (auto rv = injected("C_Initialize")) {
        return logged(call, *rv);
    }
    g_state.initialized = true;
    return logged(call, CKR_OK);
}

// The lock and the initialization check come from the macro, which names the failure entry by the
// function's own name through __func__.
CK_RV C_Finalize(CK_VOID_PTR reserved) {
    const std::string call = std::string("C_Finalize args=") + (reserved == nullptr ? "null" : "given");
    SOFTTOKEN_REQUIRE_INIT(call);
    if (reserved != nullptr) {
        return logged(call, CKR_ARGUMENTS_BAD);
    }
    g_state.initialized = false;
    // Token login state is not reset here; it lasts until the next C_Initialize replaces the whole
    // state.
    g_state.sessions.clear();
    return logged(call, CKR_OK);
}

// The standard two-call convention: with no list only the count is returned; with a list too
// short, the needed count comes back with CKR_BUFFER_TOO_SMALL.
CK_RV C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID* list, CK_ULONG* count) {
    const std::string call = std::string("C_GetSlotList present=") + (token_present == CK_TRUE ? "true" : "false") +
                             (list == nullptr ? " list=null" : " list=given");
    SOFTTOKEN_REQUIRE_INIT(call);
    if (count == nullptr) {
        return logged(call, CKR_ARGUMENTS_BAD);
    }
    std::vector<CK_SLOT_ID> slots;
    for (const Token& token : g_state.config.tokens) {
        // When only present tokens are asked for, removed slots are left out; otherwise every
        // configured slot is listed, in file order.
        if (token_present == CK_FALSE || !token.removed) {
            slots.push_back(token.slot);
        }
    }
    if (list != nullptr) {
        // For example, with 3 slots and *count 2, nothing is copied, *count becomes 3 and the call
        // fails.
        if (*count < slots.size()) {
            *count = slots.size();
            return logged(call, CKR_BUFFER_TOO_SMALL);
        }
        std::copy(slots.begin(), slots.end(), list);
    }
    *count = slots.size();
    return logged(call, CKR_OK);
}

// Checks run in a fixed order: unknown slot, removed token, then a missing info pointer, so a
// removed token reports CKR_TOKEN_NOT_PRESENT even when info is null.
CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
    const std::string call = "C_GetTokenInfo slot=" + std::to_string(slot);
    SOFTTOKEN_REQUIRE_INIT(call);
    const Token* token = token_in_slot(slot);
    if (token == nullptr) {
        return logged(call, CKR_SLOT_ID_INVALID);
    }
    if (token->removed) {
        return logged(call, CKR_TOKEN_NOT_PRESENT);
    }
    if (info == nullptr) {
        return logged(call, CKR_ARGUMENTS_BAD);
    }
    // Zero-initialized, so the version fields and memory figures not set below are reported as 0.
    CK_TOKEN_INFO out{};
    fill_blank_padded(out.label, sizeof out.label, token->label);
    fill_blank_padded(out.manufacturerID, sizeof out.manufacturerID, "kyv test suite");
    fill_blank_padded(out.model, sizeof out.model, "softtoken");
    fill_blank_padded(out.serialNumber, sizeof out.serialNumber, token->serial);
    // These flags carry the current PIN state that C_Login maintains, so callers can see a
    // count-low, final-try or locked PIN.
    out.flags = token->flags;
    out.ulMaxSessionCount = CK_UNAVAILABLE_INFORMATION;
    out.ulMaxRwSessionCount = CK_UNAVAILABLE_INFORMATION;
    out.ulMaxPinLen = 64;
    out.ulMinPinLen = 0;
    *info = out;
    return logged(call, CKR_OK);
}

// Creates a session tied to the slot's token. Sessions have no read-write or callback behaviour;
// the flags and callback only appear in the log.
CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                    CK_SESSION_HANDLE* handle) {
    const std::string call = "C_OpenSession slot=" + std::to_string(slot) + " flags=" + number(flags) +
                             (application == nullptr && notify == nullptr ? " callback=none" : " callback=given");
    SOFTTOKEN_REQUIRE_INIT(call);
    const Token* token = token_in_slot(slot);
    if (token == nullptr) {
        return logged(call, CKR_SLOT_ID_INVALID);
    }
    if (token->removed) {
        return logged(call, CKR_TOKEN_NOT_PRESENT);
    }
    // Only serial sessions are accepted, as the standard requires.
    if ((flags & CKF_SERIAL_SESSION) == 0) {
        return logged(call, CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    }
    if (handle == nullptr) {
        return logged(call, CKR_ARGUMENTS_BAD);
    }
    Session session;
    // Stores the token's index, not a pointer, computed from its position in the tokens vector.
    session.token = static_cast<std::size_t>(token - g_state.config.tokens.data());
    *handle = g_state.next_session++;
    // Handles are unique within one initialization, so emplace always inserts.
    g_state.sessions.emplace(*handle, session);
    return logged(call + " session=" + std::to_string(*handle), CKR_OK);
}

// Accepts only the user role. A correct PIN restores all tries and clears the PIN-state flags; a
// wrong one counts down toward the lock.
CK_RV C_Login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG pin_len) {
    // The PIN itself is never logged, only whether one was given and its length.
    const std::string call = "C_Login session=" + std::to_string(handle) + " user=" + std::to_string(user) +
                             (pin == nullptr ? " pin=null" : " pin_len=" + std::to_string(pin_len));
    SOFTTOKEN_REQUIRE_INIT(call);
    Session* session = session_of(handle);
    if (session == nullptr) {
        return logged(call, CKR_SESSION_HANDLE_INVALID);
    }
    if (user != CKU_USER) {
        return logged(call, CKR_USER_TYPE_INVALID);
    }
    Token& token = g_state.config.tokens[session->token];
    if (token.logged_in) {
        return logged(call, CKR_USER_ALREADY_LOGGED_IN);
    }
    // A locked token rejects even the correct PIN, until a new C_Initialize reloads the
    // configuration.
    if ((token.flags & CKF_USER_PIN_LOCKED) != 0) {
        return logged(call, CKR_PIN_LOCKED);
    }
    // A null PIN is the protected-path login. It neither checks nor resets the retry count.
    if (pin == nullptr) {
        if (!token.protected_path) {
            return logged(call, CKR_ARGUMENTS_BAD);
        }
        token.logged_in = true;
        return logged(call, CKR_OK);
    }
    const std::string_view given(reinterpret_cast<const char*>(pin), pin_len);
    // Without a configured PIN, every given PIN falls through to the wrong-PIN path.
    if (token.pin && given == *token.pin) {
        token.logged_in = true;
        token.tries_left = token.tries;
        token.flags &= ~kPinStateFlags;
        return logged(call, CKR_OK);
    }
    // With tries 3, wrong PINs give tries_left 2 with COUNT_LOW, then 1 with COUNT_LOW and
    // FINAL_TRY, then 0 with COUNT_LOW and LOCKED.
    token.tries_left = token.tries_left > 0 ? token.tries_left - 1 : 0;
    token.flags = (token.flags & ~kPinStateFlags) | CKF_USER_PIN_COUNT_LOW;
    // With tries 1, the first wrong PIN goes straight to 0 and locks without ever showing
    // FINAL_TRY.
    if (token.tries_left == 1) {
        token.flags |= CKF_USER_PIN_FINAL_TRY;
    }
    if (token.tries_left == 0) {
        token.flags |= CKF_USER_PIN_LOCKED;
    }
    return logged(call, CKR_PIN_INCORRECT);
}

// Logs out the token for every one of its sessions, since the login state is kept on the token.
CK_RV C_Logout(CK_SESSION_HANDLE handle) {
    const std::string call = "C_Logout session=" + std::to_string(handle);
    SOFTTOKEN_REQUIRE_INIT(call);
    Session* session = session_of(handle);
    if (session == nullptr) {
        return logged(call, CKR_SESSION_HANDLE_INVALID);
    }
    Token& token = g_state.config.tokens[session->token];
    if (!token.logged_in) {
        return logged(call, CKR_USER_NOT_LOGGED_IN);
    }
    token.logged_in = false;
    return logged(call, CKR_OK);
}

// Collects the whole result at once. The template text is built only for a non-null template,
// before any checks.
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE* attributes, CK_ULONG count) {
    const std::string call = "C_FindObjectsInit session=" + std::to_string(handle) +
                             " template=" + (attributes == nullptr ? "null" : template_text(attributes, count));
    SOFTTOKEN_REQUIRE_INIT(call);
    Session* session = session_of(handle);
    if (session == nullptr) {
        return logged(call, CKR_SESSION_HANDLE_INVALID);
    }
    if (session->finding) {
        return logged(call, CKR_OPERATION_ACTIVE);
    }
    // A null template with count 0 is allowed and matches every visible key.
    if (attributes == nullptr && count != 0) {
        return logged(call, CKR_ARGUMENTS_BAD);
    }
    const Token& token = g_state.config.tokens[session->token];
    session->found.clear();
    session->next_found = 0;
    // While logged out the search still starts but finds nothing, because keys are visible only
    // after login.
    if (token.logged_in) {
        for (std::size_t i = 0; i < token.keys.size(); ++i) {
            if (template_matches(token.keys[i], attributes, count)) {
                session->found.push_back(object_handle(session->token, i));
            }
        }
    }
    // C_FindObjectsFinal must end the search before another can start in this session.
    session->finding = true;
    return logged(call, CKR_OK);
}

// Hands out up to max handles from the saved result and advances the cursor; once the result is
// used up, calls return a count of 0.
CK_RV C_FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE* objects, CK_ULONG max, CK_ULONG* count) {
    const std::string call = "C_FindObjects session=" + std::to_string(handle) + " max=" + std::to_string(max);
    SOFTTOKEN_REQUIRE_INIT(call);
    Session* session = session_of(handle);
    if (session == nullptr) {
        return logged(call, CKR_SESSION_HANDLE_INVALID);
    }
    if (!session->finding) {
        return logged(call, CKR_OPERATION_NOT_INITIALIZED);
    }
    if (objects == nullptr || count == nullptr) {
        return logged(call, CKR_ARGUMENTS_BAD);
    }
    CK_ULONG n = 0;
    // With 3 found and max 2, the first call returns 2 and the next returns 1.
    while (n < max && session->next_found < session->found.size()) {
        objects[n++] = session->found[session->next_found++];
    }
    *count = n;
    return logged(call + " found=" + std::to_string(n), CKR_OK);
}

// Only ends the search; the collected handles stay until the next C_FindObjectsInit clears them.
CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE handle) {
    const std::string call = "C_FindObjectsFinal session=" + std::to_string(handle);
    SOFTTOKEN_REQUIRE_INIT(call);
    Session* session = session_of(handle);
    if (session == nullptr) {
        return logged(call, CKR_SESSION_HANDLE_INVALID);
    }
    if (!session->finding) {
        return logged(call, CKR_OPERATION_NOT_INITIALIZED);
    }
    session->finding = false;
    return logged(call, CKR_OK);
}

// Log text for both init calls; the parameter bytes themselves are never logged, only their
// length.
std::string init_call(const char* function, CK_SESSION_HANDLE handle, const CK_MECHANISM* mechanism,
                      CK_OBJECT_HANDLE key) {
    return std::string(function) + " session=" + std::to_string(handle) +
           " mechanism=" + (mechanism == nullptr ? "null" : number(mechanism->mechanism)) +
           " param_len=" + (mechanism == nullptr ? "0" : std::to_string(mechanism->ulParameterLen)) +
           " key=" + std::to_string(key);
}

// Shared by both init calls. The member pointer picks the encrypt or decrypt slot, so the two
// operations can be pending in one session at the same time.
CK_RV cipher_init(const std::string& call, CK_SESSION_HANDLE handle, const CK_MECHANISM* mechanism,
                  CK_OBJECT_HANDLE key_handle, Operation Session::*operation) {
    Session* session = session_of(handle);
    if (session == nullptr) {
        return logged(call, CKR_SESSION_HANDLE_INVALID);
    }
    Operation& op = session->*operation;
    if (op.active) {
        return logged(call, CKR_OPERATION_ACTIVE);
    }
    if (mechanism == nullptr) {
        return logged(call, CKR_ARGUMENTS_BAD);
    }
    if (mechanism->mechanism != CKM_GOST28147) {
        return logged(call, CKR_MECHANISM_INVALID);
    }
    std::array<std::uint8_t, softtoken::Gost28147::kBlockSize> iv{};
    // No parameter at all means a zero IV; otherwise the pointer must be set and the length must
    // be exactly one block.
    if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) {
        if (mechanism->pParameter == nullptr || mechanism->ulParameterLen != iv.size()) {
            return logged(call, CKR_MECHANISM_PARAM_INVALID);
        }
        std::memcpy(iv.data(), mechanism->pParameter, iv.size());
    }
    std::size_t index = 0;
    // Fails with CKR_KEY_HANDLE_INVALID while the token is logged out, even for a handle that was
    // valid before.
    const Key* key = visible_key(*session, key_handle, index);
    if (key == nullptr) {
        return logged(call, CKR_KEY_HANDLE_INVALID);
    }
    // A configured key with another class or type can be found but not used by this mechanism.
    if (key->object_class != CKO_SECRET_KEY || key->key_type != CKK_GOST28147) {
        return logged(call, CKR_KEY_TYPE_INCONSISTENT);
    }
    // Copies the IV into the operation, so the caller's parameter buffer need not outlive this
    // call.
    op = Operation{true, index, iv};
    return logged(call, CKR_OK);
}

// Single-part C_Encrypt / C_Decrypt with the standard's two-call convention.
CK_RV cipher_run(const std::string& call, const char* function, CK_SESSION_HANDLE handle, const CK_BYTE* in,
                 CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len, Operation Session::*operation, bool encrypt) {
    // Bad arguments and bad lengths end the operation. A size query with null output, or a buffer
    // that is too small, leaves it pending for the second call.
    Session* session = session_of(handle);
    if (session == nullptr) {
        return logged(call, CKR_SESSION_HANDLE_INVALID);
    }
    Operation& op = session->*operation;
    if (!op.active) {
        return logged(call, CKR_OPERATION_NOT_INITIALIZED);
    }
    // Checked before the length, so a null input with nonzero length reports CKR_ARGUMENTS_BAD,
    // not a length error.
    if (out_len == nullptr || (in == nullptr && in_len != 0)) {
        op.active = false;
        return logged(call, CKR_ARGUMENTS_BAD);
    }
    // Empty input and input over kMaxCfbBytes are rejected with the length error that fits the
    // direction.
    if (in_len == 0 || in_len > softtoken::Gost28147::kMaxCfbBytes) {
        op.active = false;
        return logged(call, encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE);
    }
    const auto forced = g_state.config.output.find(function);
    // Without an output line the result has the input's length, as CFB does not pad.
    const CK_ULONG result_len = forced != g_state.config.output.end() ? forced->second : in_len;
    // The size query reports the possibly forced length and keeps the operation active.
    if (out == nullptr) {
        *out_len = result_len;
        return logged(call + " out=null", CKR_OK);
    }
    // For example, 16 bytes in with an 8-byte buffer set *out_len to 16 and leave the operation
    // active.
    if (*out_len < result_len) {
        *out_len = result_len;
        return logged(call, CKR_BUFFER_TOO_SMALL);
    }
    std::vector<std::uint8_t> data(in, in + in_len);
    const Token& token = g_state.config.tokens[session->token];
    const softtoken::Gost28147 cipher(token.keys[op.key].value);
    if (encrypt) {
        cipher.cfb_encrypt(op.iv, data);
    } else {
        cipher.cfb_decrypt(op.iv, data);
    }
    // With output 4 on 8 bytes of input the result is cut to 4 bytes; with output 12, 4 zero bytes
    // are added.
    data.resize(result_len, 0);
    std::copy(data.begin(), data.end(), out);
    // Clears the working copy of the result before the vector releases it.
    std::fill(data.begin(), data.end(), std::uint8_t{0});
    *out_len = result_len;
    // A successful run ends the operation, so each init allows one encryption or decryption.
    op.active = false;
    return logged(call + " out_len=" + std::to_string(result_len), CKR_OK);
}

// Checks initialization and any injected C_EncryptInit failure, then starts an operation in the
// session's encrypt slot.
CK_RV C_EncryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    const std::string call = init_call("C_EncryptInit", handle, mechanism, key);
    SOFTTOKEN_REQUIRE_INIT(call);
    return cipher_init(call, handle, mechanism, key, &Session::encrypt);
}

// The function name is passed on separately so that an output line for C_Encrypt applies.
CK_RV C_Encrypt(CK_SESSION_HANDLE handle, CK_BYTE* data, CK_ULONG data_len, CK_BYTE* out, CK_ULONG* out_len) {
    const std::string call = "C_Encrypt session=" + std::to_string(handle) + " in_len=" + std::to_string(data_len);
    SOFTTOKEN_REQUIRE_INIT(call);
    return cipher_run(call, "C_Encrypt", handle, data, data_len, out, out_len, &Session::encrypt, true);
}

// Like C_EncryptInit, but fills the decrypt slot, so a pending encryption in the same session is
// not disturbed.
CK_RV C_DecryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    const std::string call = init_call("C_DecryptInit", handle, mechanism, key);
    SOFTTOKEN_REQUIRE_INIT(call);
    return cipher_init(call, handle, mechanism, key, &Session::decrypt);
}

// Decrypts with the key and IV saved by C_DecryptInit, using the C_Decrypt output length when one
// is configured.
CK_RV C_Decrypt(CK_SESSION_HANDLE handle, CK_BYTE* data, CK_ULONG data_len, CK_BYTE* out, CK_ULONG* out_len) {
    const std::string call = "C_Decrypt session=" + std::to_string(handle) + " in_len=" + std::to_string(data_len);
    SOFTTOKEN_REQUIRE_INIT(call);
    return cipher_run(call, "C_Decrypt", handle, data, data_len, out, out_len, &Session::decrypt, false);
}

// Every entry that the key store does not call.
CK_RV not_supported() { return CKR_FUNCTION_NOT_SUPPORTED; }

// Declared ahead because the function list stores its own entry's address before the definition
// below.
CK_RV get_function_list(CK_FUNCTION_LIST** list);

// Builds a table where every entry answers CKR_FUNCTION_NOT_SUPPORTED, then sets the implemented
// entries. Any entry named by a missing line, implemented or not, is then left null.
CK_FUNCTION_LIST build_function_list(const std::set<std::string>& missing) {
    CK_FUNCTION_LIST f{};
    // Every entry first points to the stub, then the implemented ones are set.
    const auto stub = reinterpret_cast<CK_C_Unused>(&not_supported);
    // The entries are reached by byte offset from the header, so a table of any length can be
    // filled without naming each field.
    auto* bytes = reinterpret_cast<unsigned char*>(&f);
    for (unsigned i = 0; i < kFunctionCount; ++i) {
        std::memcpy(bytes + function_offset(i), &stub, sizeof stub);
    }
    // Set after the loop, because the loop writes only at function entry offsets.
    f.version = CK_VERSION{2, 40};
    f.C_Initialize = &C_Initialize;
    f.C_Finalize = &C_Finalize;
    f.C_GetFunctionList = &get_function_list;
    f.C_GetSlotList = &C_GetSlotList;
    f.C_GetTokenInfo = &C_GetTokenInfo;
    f.C_OpenSession = &C_OpenSession;
    f.C_Login = &C_Login;
    f.C_Logout = &C_Logout;
    f.C_FindObjectsInit = &C_FindObjectsInit;
    f.C_FindObjects = &C_FindObjects;
    f.C_FindObjectsFinal = &C_FindObjectsFinal;
    f.C_EncryptInit = &C_EncryptInit;
    f.C_Encrypt = &C_Encrypt;
    f.C_DecryptInit = &C_DecryptInit;
    f.C_Decrypt = &C_Decrypt;
    // Runs last, so a missing line removes even an entry set just above.
    for (unsigned i = 0; i < kFunctionCount; ++i) {
        if (missing.contains(kFunctionNames[i])) {
            std::memset(bytes + function_offset(i), 0, sizeof(CK_C_Unused));
        }
    }
    return f;
}

// A single table rebuilt on every function-list call, so callers always get the same address.
CK_FUNCTION_LIST g_functions{};

// Handles the function-list call. Its failure line is applied with no regard to skip, times or the
// call counters.
CK_RV get_function_list(CK_FUNCTION_LIST** list) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Before C_Initialize the configuration is read here for the failures,
    // missing entries and log that concern the function list.
    Config config;
    // Once initialized, it uses the loaded configuration; before that it reads the file here, and
    // a file that cannot be read returns CKR_GENERAL_ERROR without any log line.
    if (g_state.initialized) {
        config = g_state.config;
    } else if (auto loaded = load_config()) {
        config = std::move(*loaded);
        set_log_path(config.log);
    } else {
        return CKR_GENERAL_ERROR;
    }
    const std::string call = "C_GetFunctionList";
    // The first fail line for this function decides the result on every call.
    for (const Failure& failure : config.failures) {
        if (failure.function == "C_GetFunctionList") {
            return logged(call, failure.rv);
        }
    }
    if (list == nullptr) {
        return logged(call, CKR_ARGUMENTS_BAD);
    }
    // Rebuilt from the current missing set each time, so the returned table reflects the latest
    // configuration read.
    g_functions = build_function_list(config.missing);
    *list = &g_functions;
    return logged(call, CKR_OK);
}

// Runs when the library is unloaded or at process exit, and reads only the plain path array, not
// the state.
__attribute__((destructor)) void on_unload() { append_log("unload"); }

}  // namespace

// The exported entry the loader looks up; it forwards to the internal version so the table can
// point to the same code.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    return get_function_list(list);
}
