// The interface every error of the suite offers, so that one printer can walk
// any chain of causes, and the shared wrapper of operating-system errors.
#pragma once

#include <memory>
#include <string>

namespace support {

class Error {
public:
    Error() = default;
    Error(const Error&) = default;
    Error(Error&&) = default;
    Error& operator=(const Error&) = default;
    Error& operator=(Error&&) = default;
    virtual ~Error() = default;

    // The display text.
    virtual std::string message() const = 0;
    // The cause, or null. It lives as long as this error.
    virtual const Error* source() const { return nullptr; }
    // The cause as a `T`, or null when there is none or it is of another type.
    template <class T>
    const T* source_as() const noexcept {
        return dynamic_cast<const T*>(source());
    }
    // The member name and its fields, for developers.
    virtual std::string debug() const = 0;
    // A short description: a type name or "Error", " :: " and the member name.
    virtual std::string description() const = 0;
};

// An operating-system error: the errno value and the system's text for it.
class IoError final : public Error {
public:
    explicit IoError(int code);
    // An error that does not come from errno (for example an unexpected end
    // of file); `code` is then 0.
    IoError(int code, std::string text);

    // The error of the last failed system call.
    static IoError last();
    // The error of an input that ended before all expected bytes were read.
    static IoError unexpected_eof();

    int code() const noexcept { return code_; }

    std::string message() const override { return text_; }
    std::string debug() const override;
    std::string description() const override { return "IoError :: Os"; }

private:
    int code_;
    std::string text_;
};

// The system's text for an errno value.
std::string errno_text(int code);

}  // namespace support
