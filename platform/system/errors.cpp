/*
 * Turns errno values into typed exceptions and flattens exceptions into text. describe_chain joins
 * the outer message with those cause_messages collects, while describe reads only the message of a
 * stored exception.
 */
#include "errors.h"

#include <cerrno>

namespace vsys {

void raise_os_error(const std::string& message, int error_number) {
  if (error_number == ENOENT || error_number == ENOTDIR) throw FileNotFoundError(message);
  if (error_number == EACCES || error_number == EPERM) throw PermissionError(message);
  if (error_number == EEXIST) throw FileExistsError(message);
  if (error_number == ENOSPC || error_number == EDQUOT) throw NoSpaceError(message);
  // Any other number, such as EIO, becomes the plain base error.
  throw OSError(message);
}

std::vector<std::string> cause_messages(const std::exception& error) {
  std::vector<std::string> messages;
  const auto* chained = dynamic_cast<const Error*>(&error);
  // Starts at the cause, leaving out the outer message; an exception that is not an Error gives an
  // empty list.
  std::exception_ptr next = chained ? chained->cause() : nullptr;
  // Bounded in case a cause chain ever loops back on itself.
  for (int depth = 0; next && depth < 16; ++depth) {
    try {
      std::rethrow_exception(next);
    } catch (const Error& inner) {
      messages.emplace_back(inner.what());
      next = inner.cause();
    } catch (const std::exception& inner) {
      messages.emplace_back(inner.what());
      next = nullptr;
    } catch (...) {
      next = nullptr;
    }
  }
  return messages;
}

std::string describe_chain(const std::exception& error) {
  std::string text = error.what();
  // "Could not save" caused by "disk full" reads "Could not save: disk full".
  for (const auto& message : cause_messages(error)) text += ": " + message;
  return text;
}

std::string describe(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace vsys
