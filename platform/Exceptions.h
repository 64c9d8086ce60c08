#pragma once

#include <exception>
#include <string>

#include "platform/Export.h"

namespace nivellum {

// Root of every failure the library raises: an exception that carries a message.
class NIVELLUM_API Exception : public std::exception {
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

class NIVELLUM_API EStreamError : public Exception {
  using Exception::Exception;
};
class NIVELLUM_API EReadError : public EStreamError {
 public:
  EReadError() : EStreamError(SReadError) {}
  using EStreamError::EStreamError;
};
class NIVELLUM_API EWriteError : public EStreamError {
 public:
  EWriteError() : EStreamError(SWriteError) {}
  using EStreamError::EStreamError;
};
class NIVELLUM_API EFCreateError : public EStreamError {
  using EStreamError::EStreamError;
};
class NIVELLUM_API EFOpenError : public EStreamError {
  using EStreamError::EStreamError;
};
class NIVELLUM_API EOutOfMemory : public Exception {
 public:
  EOutOfMemory() : Exception(SOutOfMemory) {}
};
class NIVELLUM_API EConvertError : public Exception {
  using Exception::Exception;
};
class NIVELLUM_API EInvalidGraphic : public Exception {
  using Exception::Exception;
};
class NIVELLUM_API EInvalidGraphicOperation : public Exception {
  using Exception::Exception;
};

}  // namespace nivellum
