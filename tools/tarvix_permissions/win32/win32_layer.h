// The part of the Win32 registry, security and heap API that the registry
// tool uses, for systems other than Windows. It runs over an in-memory
// registry (see win32_layer_control.h) and keeps the binary layouts Windows
// defines for SIDs, ACLs, ACEs and security descriptors, so the tool's code
// reads and builds the same bytes it does on Windows.
//
// Only what the tool and its tests need is here; names and values are the
// platform's, so the tool compiles unchanged against either API.
#ifndef TARVIX_WIN32_LAYER_H
#define TARVIX_WIN32_LAYER_H

#include <cstddef>
#include <cstdint>
#include <system_error>

// ---- basic types -----------------------------------------------------------
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using BOOL = int;
using SIZE_T = std::size_t;
using LPVOID = void *;
using LPDWORD = DWORD *;
using LPBOOL = BOOL *;
using HANDLE = void *;
using WCHAR = wchar_t;
using LPWSTR = WCHAR *;
using LPCWSTR = const WCHAR *;
using LSTATUS = LONG;
using REGSAM = DWORD;
using ACCESS_MASK = DWORD;
using SECURITY_INFORMATION = DWORD;
using SECURITY_DESCRIPTOR_CONTROL = WORD;
using PSID = void *;
using PSECURITY_DESCRIPTOR = void *;

struct HKEY__;
using HKEY = HKEY__ *;
using PHKEY = HKEY *;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;
constexpr DWORD MAXDWORD = 0xFFFFFFFFu;

// Predefined root key; only this one exists in the layer.
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));

// ---- error codes -----------------------------------------------------------
constexpr LONG ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;
constexpr DWORD ERROR_NONE_MAPPED = 1332;
constexpr DWORD ERROR_INVALID_ACL = 1336;
constexpr DWORD ERROR_INVALID_SID = 1337;
constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
constexpr DWORD ERROR_ALLOTTED_SPACE_EXCEEDED = 1344;

// ---- access rights ---------------------------------------------------------
constexpr ACCESS_MASK READ_CONTROL = 0x00020000u;
constexpr ACCESS_MASK WRITE_DAC = 0x00040000u;
constexpr ACCESS_MASK KEY_READ = 0x00020019u;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0x000F003Fu;
constexpr ACCESS_MASK GENERIC_READ = 0x80000000u;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000u;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000u;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000u;

// ---- security structures (binary layouts of the platform) -----------------
constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x8;

constexpr DWORD ACL_REVISION = 2;
constexpr DWORD ACL_REVISION_DS = 4;
constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;

constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr BYTE CONTAINER_INHERIT_ACE = 0x02;

constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_DEFAULTED = 0x0008;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];  // big-endian 48-bit authority
};
struct SID {
    BYTE Revision;  // 1
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1];  // SubAuthorityCount entries
};
constexpr BYTE SID_REVISION = 1;
constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;

struct ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;  // bytes of the whole list, header included
    WORD AceCount;
    WORD Sbz2;
};
using PACL = ACL *;

struct ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
};
struct ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;  // first DWORD of the SID, which runs to the end of the entry
};

enum ACL_INFORMATION_CLASS { AclSizeInformation = 2 };
struct ACL_SIZE_INFORMATION {
    DWORD AceCount;
    DWORD AclBytesInUse;
    DWORD AclBytesFree;
};

// Absolute form: the parts are pointers.
struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
};
// Self-relative form: the parts are byte offsets from the start (0 = none).
struct SECURITY_DESCRIPTOR_RELATIVE {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
};
constexpr SIZE_T SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);

enum SID_NAME_USE {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
    SidTypeDeletedAccount,
    SidTypeInvalid,
    SidTypeUnknown,
    SidTypeComputer,
    SidTypeLabel
};
using PSID_NAME_USE = SID_NAME_USE *;

// ---- heap ------------------------------------------------------------------
constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008u;

// ---- functions -------------------------------------------------------------
DWORD GetLastError();

HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID mem);

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subkey, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd, LPDWORD sd_size);
LSTATUS RegSetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd);

BOOL LookupAccountNameW(LPCWSTR system, LPCWSTR account, PSID sid, LPDWORD sid_size, LPWSTR domain,
                        LPDWORD domain_chars, PSID_NAME_USE use);
BOOL EqualSid(PSID a, PSID b);
DWORD GetLengthSid(PSID sid);
BOOL CopySid(DWORD dest_size, PSID dest, PSID src);

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL *dacl, LPBOOL defaulted);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted);

BOOL InitializeAcl(PACL acl, DWORD size, DWORD revision);
BOOL GetAclInformation(PACL acl, LPVOID info, DWORD info_size, ACL_INFORMATION_CLASS cls);
BOOL GetAce(PACL acl, DWORD index, LPVOID *ace);
BOOL AddAce(PACL acl, DWORD revision, DWORD start, LPVOID aces, DWORD aces_size);

namespace win32layer {
// The error category of this layer's system: its messages are the texts
// Windows gives for the codes the layer produces, "unknown error" otherwise.
const std::error_category &system_category();
}  // namespace win32layer

#endif
