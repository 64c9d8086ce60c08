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
  // The pointer refers to FMessage, so it is valid only while the exception object lives; copy the
  // text to keep it longer.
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

// The classes say what failed, so that a caller can act on it:
//
//   Exception                      every failure the library raises
//   +- EStreamError                the system failed on a file or stream
//   |  +- EReadError               "Stream read error"
//   |  |  +- EEndOfStream          the data ended before its format did:
//   |  |                           a short file, not a failing system
//   |  +- EWriteError              "Stream write error"
//   |  +- EFCreateError            "Cannot create file "%s". %s"
//   |  +- EFOpenError              "Cannot open file "%s". %s"
//   +- EOutOfMemory                "Out of memory"
//   +- EConvertError               a value of the wrong kind
//   +- EInvalidGraphic             the picture's data is not acceptable
//   |  +- ECorruptImage            the file breaks its format: a bad file
//   +- EInvalidGraphicOperation    the call cannot be made on this object
//
// Libpng's own error texts and the fixed texts of the PNG codec ("Is not a
// valid PNG !") come as ECorruptImage when a read raises them; the other
// fixed texts of the codec ("Image too wide", "Failed to Create info struct")
// are plain Exception objects.

// A failure of the system under a file or stream. FileName() is the file's
// full path and SystemError() the system's error number (errno, or
// GetLastError on Windows) with Reason() its text, where they are known; the
// message keeps its fixed text either way.
class NIVELLUM_API EStreamError : public Exception {
 public:
  using Exception::Exception;
  // Reason() is the system's text for systemError ("" for 0).
  EStreamError(std::string message, std::string fileName, int systemError);
  EStreamError(std::string message, std::string fileName, int systemError, std::string reason)
      : Exception(std::move(message)),
        FFileName(std::move(fileName)),
        FSystemError(systemError),
        FReason(std::move(reason)) {}
  // The full path of the file, or empty.
  const std::string& FileName() const noexcept { return FFileName; }
  // The system's error number, or 0.
  int SystemError() const noexcept { return FSystemError; }
  // The system's description of the failure ("No space left on device"), or empty.
  const std::string& Reason() const noexcept { return FReason; }

 private:
  std::string FFileName;
  int FSystemError = 0;
  std::string FReason;
};
class NIVELLUM_API EReadError : public EStreamError {
 public:
  EReadError() : EStreamError(SReadError) {}
  using EStreamError::EStreamError;
};
// A read that found the end of the data where more was due: the stream
// works, its content is short.
class NIVELLUM_API EEndOfStream : public EReadError {
 public:
  explicit EEndOfStream(std::string fileName = {})
      : EReadError(SReadError, std::move(fileName), 0, {}) {}
};
// The message stays the fixed text; the file and the system's reason, where
// known, travel beside it for whoever shows the error to a person.
class NIVELLUM_API EWriteError : public EStreamError {
 public:
  EWriteError() : EStreamError(SWriteError) {}
  EWriteError(std::string fileName, std::string reason)
      : EStreamError(SWriteError, std::move(fileName), 0, std::move(reason)) {}
  using EStreamError::EStreamError;
};
class NIVELLUM_API EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class NIVELLUM_API EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class NIVELLUM_API EOutOfMemory : public Exception {
 public:
  EOutOfMemory() : Exception(SOutOfMemory) {}
};
class NIVELLUM_API EConvertError : public Exception {
 public:
  using Exception::Exception;
};
class NIVELLUM_API EInvalidGraphic : public Exception {
 public:
  using Exception::Exception;
};
// A file or stream whose bytes break its format. FileName() is the file's
// full path when the picture was loaded from a file, "" for a stream.
class NIVELLUM_API ECorruptImage : public EInvalidGraphic {
 public:
  explicit ECorruptImage(std::string message, std::string fileName = {})
      : EInvalidGraphic(std::move(message)), FFileName(std::move(fileName)) {}
  const std::string& FileName() const noexcept { return FFileName; }

 private:
  std::string FFileName;
};
class NIVELLUM_API EInvalidGraphicOperation : public Exception {
 public:
  using Exception::Exception;
};

// The message of an error as a person should read it: the message, and for a
// write that failed, the file and the system's reason after it,
// "Stream write error ("/home/me/grey.png": No space left on device)".
NIVELLUM_API std::string ErrorText(const std::exception& error);

}  // namespace nivellum
