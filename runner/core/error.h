// The runner's one error type. A function that can fail returns it: alone
// as std::optional<error> (nothing: it did what it should), or in place of
// the value it makes, as result<T>. Only the commands print it, once, as
// "papiprobes: MESSAGE", and end with its status.
#ifndef CORE_ERROR_H
#define CORE_ERROR_H

#include "core/status.h"

#include <string>
#include <utility>
#include <variant>

struct error {
    std::string message;      // what failed, without "papiprobes: "
    int status = EXIT_FAILED;  // the exit status it ends a command with
};

// e with context before its message ("the references FILE: "), its
// status kept.
inline error within(const std::string &context, error e)
{
    e.message.insert(0, context);
    return e;
}

// The value a function makes, or the error that kept it from making it.
// Either is taken by index, so a T that converts to or from an error is
// never taken for the other.
template <typename T>
struct result {
    std::variant<T, error> held;

    result(T value) : held(std::in_place_index<0>, std::move(value)) {}
    result(error e) : held(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return held.index() == 0; }
    explicit operator bool() const { return ok(); }

    // The value; only when ok().
    T &value() { return std::get<0>(held); }
    const T &value() const { return std::get<0>(held); }
    T &operator*() { return value(); }
    const T &operator*() const { return value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }

    // The error; only when not ok().
    const error &failure() const { return std::get<1>(held); }
};

#endif
