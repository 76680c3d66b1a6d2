// Error types shared by every component. Messages are complete English sentences meant for
// the user; a cause (the exception that led to this one) can be chained and walked.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace vsys {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const noexcept { return cause_; }
  virtual const char* kind() const noexcept { return "Error"; }

 private:
  std::exception_ptr cause_;
};

#define VSYS_DEFINE_ERROR(Name, Base)                                          \
  class Name : public Base {                                                   \
   public:                                                                     \
    using Base::Base;                                                          \
    const char* kind() const noexcept override { return #Name; }               \
  };

VSYS_DEFINE_ERROR(ValueError, Error)
VSYS_DEFINE_ERROR(TypeError, Error)
VSYS_DEFINE_ERROR(KeyError, Error)
VSYS_DEFINE_ERROR(RuntimeError, Error)
VSYS_DEFINE_ERROR(TimeoutError, Error)
VSYS_DEFINE_ERROR(OSError, Error)
VSYS_DEFINE_ERROR(FileNotFoundError, OSError)
VSYS_DEFINE_ERROR(PermissionError, OSError)
VSYS_DEFINE_ERROR(FileExistsError, OSError)
VSYS_DEFINE_ERROR(NoSpaceError, OSError)  // the disk, or the user's share of it, is full

#undef VSYS_DEFINE_ERROR

// Raises the OSError kind that fits `error_number` (an errno value): FileNotFoundError,
// PermissionError, FileExistsError, NoSpaceError, else OSError itself.
[[noreturn]] void raise_os_error(const std::string& message, int error_number);

// The chain of messages from this exception down through its causes, joined by ": ".
std::string describe_chain(const std::exception& error);

// The messages of the exception's causes alone, from its first cause down.
std::vector<std::string> cause_messages(const std::exception& error);

// The message of whatever `error` holds; "unknown error" for non-standard exceptions.
std::string describe(const std::exception_ptr& error);

}  // namespace vsys
