// The Win32 API the tool is written against: the real one on Windows, our
// layer elsewhere. The tool's code is the same for both.
#ifndef TARVIX_WIN32API_H
#define TARVIX_WIN32API_H

#include <system_error>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
namespace tarvix {
inline const std::error_category &os_category() { return std::system_category(); }
}  // namespace tarvix
#else
#include "win32/win32_layer.h"
namespace tarvix {
inline const std::error_category &os_category() { return win32layer::system_category(); }
}  // namespace tarvix
#endif

#endif
