// What a platform call returns: its value, or the failure as the system reported it (its
// code: errno, GetLastError or the socket error) with the text a console line shows of it.
// Failures the service expects (a printer that is away, a port in use) are such values;
// exceptions stay for what should never happen.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace rawspool {

struct Failure {
    long code = 0;    // the system's code; 0 when the failure has none (a text of the service's own)
    std::string text; // the system's message, or a whole line once a caller has worded it
    bool repeated = false; // the same failure as the attempt before, whose line is not printed again
    // What the system said of it where the line, worded as the console shows it, does not say
    // it ("Device or resource busy (error 16)"): for standard error and the status. Empty: none.
    std::string detail{};
    // It says nothing about what the call was made on (out of descriptors or memory, no
    // permission, an I/O error): the same call may work later.
    bool passing = false;
};

// The system's message for `code` (errno on POSIX, GetLastError or a socket error on Windows),
// in the user's language on Windows, as UTF-8 without a line end or full stop (empty there when
// the system has no message for it). Safe on any thread: never the C library's shared buffer.
// (Platform code.)
std::string systemMessage(long code);

// The system's message for `code` and the code, as a failure's detail ("... (error 16)").
inline std::string systemDetail(long code) {
    const std::string message = systemMessage(code);
    const std::string number = "error " + std::to_string(code);
    return message.empty() ? number : message + " (" + number + ")";
}

// A failure with the system's code and its message.
inline Failure systemFailure(long code) { return Failure{code, systemMessage(code)}; }

// The failure of the call just made on this thread (errno, GetLastError). (Platform code.)
Failure lastSystemFailure();

template <typename T = void>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    const Failure& failure() const { return std::get<1>(state_); }

private:
    std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : failure_(std::move(failure)) {}

    bool ok() const { return !failure_; }
    explicit operator bool() const { return ok(); }

    const Failure& failure() const { return *failure_; }

private:
    std::optional<Failure> failure_;
};

} // namespace rawspool
