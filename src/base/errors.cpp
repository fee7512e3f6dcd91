/*
 * Turns the single list in errors.def into two parallel tables, a name and a display flag, both
 * indexed by an Error's numeric value, and maps errno values onto named errors. Lookups by value
 * check the index against kErrorCount; lookup by name scans the table.
 */
#include "base/errors.h"

#include <cerrno>

namespace lm {
namespace {

// Entries expand in enum order, so index i holds the spelled-out name of Error i.
constexpr std::string_view kNames[] = {
#define LM_ERROR(name) #name,
#define LM_DISPLAY_ERROR(name) #name,
#include "base/errors.def"
#undef LM_ERROR
#undef LM_DISPLAY_ERROR
};

// Same order as kNames; true only for LM_DISPLAY_ERROR entries.
constexpr bool kDisplay[] = {
#define LM_ERROR(name) false,
#define LM_DISPLAY_ERROR(name) true,
#include "base/errors.def"
#undef LM_ERROR
#undef LM_DISPLAY_ERROR
};

// Keeps the name table and the enum's count in step.
static_assert(sizeof(kNames) / sizeof(kNames[0]) == kErrorCount);

}  // namespace

std::string_view errorName(Error e) {
  auto i = static_cast<size_t>(e);
  // A value past the table, such as a cast from a stray integer, yields "Unexpected" instead of
  // reading beyond kNames.
  return i < kErrorCount ? kNames[i] : std::string_view("Unexpected");
}

bool isDisplayError(Error e) {
  auto i = static_cast<size_t>(e);
  return i < kErrorCount && kDisplay[i];
}

bool errorFromName(std::string_view name, Error* out) {
  for (size_t i = 0; i < kErrorCount; ++i) {
    // The first exact match wins; on no match *out is left untouched.
    if (kNames[i] == name) {
      *out = static_cast<Error>(i);
      return true;
    }
  }
  return false;
}

Error errnoError(int err) {
  switch (err) {
    case ENOENT: return Error::FileNotFound;
    case EACCES: return Error::AccessDenied;
    case EPERM: return Error::PermissionDenied;
    case ENOSPC: return Error::NoSpaceLeft;
    case EROFS: return Error::ReadOnlyFileSystem;
    case EEXIST: return Error::PathAlreadyExists;
    case ENOTDIR: return Error::NotDir;
    case EISDIR: return Error::IsDir;
    case ETXTBSY: return Error::FileBusy;
    case EBUSY: return Error::DeviceBusy;
    case ENAMETOOLONG: return Error::NameTooLong;
    case ELOOP: return Error::SymLinkLoop;
    case EDQUOT: return Error::DiskQuota;
    case EIO: return Error::InputOutput;
    case EPIPE: return Error::BrokenPipe;
    case EAGAIN: return Error::WouldBlock;
    case EFBIG: return Error::FileTooBig;
    case ENODEV: case ENXIO: return Error::NoDevice;
    case ENOMEM: return Error::OutOfMemory;
    case ENOBUFS: return Error::SystemResources;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case ENOTEMPTY: return Error::DirNotEmpty;
    case EXDEV: return Error::RenameAcrossMountPoints;
    case ECONNREFUSED: return Error::ConnectionRefused;
    case ECONNRESET: return Error::ConnectionResetByPeer;
    case EINVAL: return Error::InvalidArgument;
    default: return Error::Unexpected;
  }
}

}  // namespace lm
