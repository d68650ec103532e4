// Test control of the Win32 layer: the in-memory registry's keys and
// accounts, per-call failure injection, and the records tests check
// afterwards (calls made, heap blocks and key handles still live, what was
// written). Not part of the API the tool sees.
#ifndef TARVIX_WIN32_LAYER_CONTROL_H
#define TARVIX_WIN32_LAYER_CONTROL_H

#include "win32_layer.h"

#include <string>
#include <vector>

namespace win32layer {

enum class Call {
    RegOpenKeyExW,
    RegCloseKey,
    RegGetKeySecurity,
    RegSetKeySecurity,
    LookupAccountNameW,
    HeapAlloc,
    HeapFree,
    EqualSid,
    GetLengthSid,
    CopySid,
    InitializeSecurityDescriptor,
    GetSecurityDescriptorDacl,
    SetSecurityDescriptorDacl,
    InitializeAcl,
    GetAclInformation,
    GetAce,
    AddAce,
};
const char *call_name(Call c);

using Bytes = std::vector<BYTE>;

enum class DaclState { Absent, Null, Present };

// The security of one key. Owner and group are SIDs in binary form; the
// DACL is a complete ACL in binary form (AclSize bytes) when present.
struct KeySecurity {
    Bytes owner;
    Bytes group;
    DaclState dacl_state = DaclState::Present;
    Bytes dacl;
};

// Back to an empty registry with the default accounts (BUILTIN\Users,
// BUILTIN\Guests, BUILTIN\Administrators), no injected failures, empty records.
void reset();

// Keys live under HKEY_LOCAL_MACHINE; paths compare without regard to case
// and to trailing backslashes.
void add_key(const std::wstring &path, const KeySecurity &security);
// Opening the key then fails with ERROR_ACCESS_DENIED, as for a caller
// without the rights to it.
void deny_open(const std::wstring &path);
KeySecurity key_security(const std::wstring &path);

void add_account(const std::wstring &name, const std::wstring &domain, const Bytes &sid);
void remove_account(const std::wstring &name);
// The first LookupAccountNameW call (no buffers) succeeds instead of asking
// for buffer sizes.
void lookup_without_buffers_succeeds(bool on);

// The nth call (1-based, counted from the last reset) of `c` fails: functions
// returning BOOL or a pointer return FALSE/nullptr with `code` as last error,
// registry functions return `code`. HeapFree and RegCloseKey cannot fail.
void fail_call(Call c, unsigned nth, DWORD code);

struct Record {
    std::vector<Call> calls;        // every API call in order
    unsigned live_heap_blocks = 0;  // HeapAlloc blocks not freed
    unsigned open_keys = 0;         // key handles not closed
    unsigned key_writes = 0;        // successful RegSetKeySecurity calls
    SECURITY_INFORMATION last_write_info = 0;
    SECURITY_DESCRIPTOR_CONTROL last_write_control = 0;  // control of the descriptor written
};
const Record &record();
unsigned call_count(Call c);

}  // namespace win32layer

#endif
