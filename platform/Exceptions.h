#pragma once

#include <exception>
#include <string>

namespace nivellum {

// Root of every failure the library raises: an exception that carries a message.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}
  const std::string& Message() const noexcept { return FMessage; }
  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  std::string FMessage;
};

// The platform's fixed message texts.
inline constexpr const char* SReadError = "Stream read error";
inline constexpr const char* SWriteError = "Stream write error";
inline constexpr const char* SFCreateError = "Cannot create file \"%s\". %s";
inline constexpr const char* SFOpenError = "Cannot open file \"%s\". %s";
inline constexpr const char* SOutOfMemory = "Out of memory";
inline constexpr const char* SDateEncodeError = "Invalid argument to date encode";
inline constexpr const char* STimeEncodeError = "Invalid argument to time encode";
inline constexpr const char* SAssignError = "Cannot assign a %s to a %s";
inline constexpr const char* SInvalidBitmap = "Bitmap image is not valid";
inline constexpr const char* SUnknownExtension = "Unknown picture file extension (.%s)";

class EStreamError : public Exception {
  using Exception::Exception;
};
class EReadError : public EStreamError {
 public:
  EReadError() : EStreamError(SReadError) {}
  using EStreamError::EStreamError;
};
// The message stays the fixed text; the file and the system's reason, where
// known, travel beside it for whoever shows the error to a person.
class EWriteError : public EStreamError {
 public:
  EWriteError() : EStreamError(SWriteError) {}
  EWriteError(std::string fileName, std::string reason)
      : EStreamError(SWriteError), FFileName(std::move(fileName)), FReason(std::move(reason)) {}
  using EStreamError::EStreamError;

  // The full path of the file being written, or empty.
  const std::string& FileName() const noexcept { return FFileName; }
  // The system's description of the failure ("No space left on device"), or empty.
  const std::string& Reason() const noexcept { return FReason; }

 private:
  std::string FFileName;
  std::string FReason;
};
class EFCreateError : public EStreamError {
  using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
  using EStreamError::EStreamError;
};
class EOutOfMemory : public Exception {
 public:
  EOutOfMemory() : Exception(SOutOfMemory) {}
};
class EConvertError : public Exception {
  using Exception::Exception;
};
class EInvalidGraphic : public Exception {
  using Exception::Exception;
};
class EInvalidGraphicOperation : public Exception {
  using Exception::Exception;
};

// The message of an error as a person should read it: the message, and for a
// write that failed, the file and the system's reason after it,
// "Stream write error ("/home/me/grey.png": No space left on device)".
std::string ErrorText(const std::exception& error);

}  // namespace nivellum
