// In-memory implementation of the Win32 layer. Every structure the caller
// passes in is raw bytes in the platform's layout, so it is read and written
// with memcpy at byte offsets, never through a cast to a wider type: the
// caller may hand in any buffer.
#include "win32_layer.h"
#include "win32_layer_control.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <map>
#include <set>
#include <tuple>

// An opened key: the handle type is opaque to callers.
struct HKEY__ {
    std::wstring name;
    REGSAM access;
};

namespace win32layer {
namespace {

struct Account {
    std::wstring domain;
    Bytes sid;
};

struct KeyEntry {
    KeySecurity security;
    bool deny_open = false;
};

struct State {
    std::map<std::wstring, KeyEntry> keys;
    std::map<std::wstring, Account> accounts;
    bool lookup_without_buffers_succeeds = false;
    std::map<Call, std::map<unsigned, DWORD>> failures;
    std::map<Call, unsigned> counts;
    std::set<void *> heap_blocks;
    std::set<HKEY> handles;
    Record record;
};

State &state() {
    static State s;
    return s;
}

thread_local DWORD last_error = 0;

// Counts and logs the call; true (with the code to report) when the test
// asked this call to fail.
bool injected(Call c, DWORD *code) {
    State &s = state();
    s.record.calls.push_back(c);
    const unsigned n = ++s.counts[c];
    auto per_call = s.failures.find(c);
    if (per_call == s.failures.end()) return false;
    auto hit = per_call->second.find(n);
    if (hit == per_call->second.end()) return false;
    *code = hit->second;
    return true;
}

BOOL fail(DWORD code) {
    last_error = code;
    return FALSE;
}

std::wstring upper(const std::wstring &text) {
    std::wstring out(text);
    for (wchar_t &ch : out) ch = static_cast<wchar_t>(std::towupper(static_cast<std::wint_t>(ch)));
    return out;
}

std::wstring key_name(const std::wstring &path) {
    std::wstring name = upper(path);
    while (!name.empty() && name.back() == L'\\') name.pop_back();
    return name;
}

// ---- byte access ------------------------------------------------------------
template <class T>
T load(const void *base, std::size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const BYTE *>(base) + offset, sizeof v);
    return v;
}
template <class T>
void store(void *base, std::size_t offset, T v) {
    std::memcpy(static_cast<BYTE *>(base) + offset, &v, sizeof v);
}

// SID: revision, count, 6-byte authority, count 32-bit sub-authorities.
bool sid_valid(const void *sid) {
    return sid != nullptr && load<BYTE>(sid, 0) == SID_REVISION &&
           load<BYTE>(sid, 1) <= SID_MAX_SUB_AUTHORITIES;
}
DWORD sid_length(const void *sid) { return 8u + 4u * load<BYTE>(sid, 1); }

// ACL header: revision (0), size (2), count (4). Entry header: type (0),
// flags (1), size (2).
constexpr std::size_t kAclHeader = 8;
WORD acl_size(const void *acl) { return load<WORD>(acl, 2); }
WORD acl_count(const void *acl) { return load<WORD>(acl, 4); }
WORD ace_size(const void *ace) { return load<WORD>(ace, 2); }

// Walks the entries; false if the list is malformed. `in_use` gets the bytes
// up to the end of the last entry, `offsets` (optional) each entry's offset.
bool walk_acl(const void *acl, DWORD *in_use, std::vector<std::size_t> *offsets = nullptr) {
    if (acl == nullptr) return false;
    const BYTE revision = load<BYTE>(acl, 0);
    if (revision < ACL_REVISION || revision > ACL_REVISION_DS) return false;
    const std::size_t size = acl_size(acl);
    if (size < kAclHeader) return false;
    std::size_t at = kAclHeader;
    for (unsigned i = 0; i < acl_count(acl); ++i) {
        if (at + sizeof(ACE_HEADER) > size) return false;
        const WORD entry = ace_size(static_cast<const BYTE *>(acl) + at);
        if (entry < sizeof(ACE_HEADER) || entry % 4 != 0 || at + entry > size) return false;
        if (offsets) offsets->push_back(at);
        at += entry;
    }
    *in_use = static_cast<DWORD>(at);
    return true;
}

// The parts of a descriptor in either form.
struct SdParts {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    const BYTE *owner = nullptr;
    const BYTE *group = nullptr;
    const BYTE *dacl = nullptr;
};

bool sd_parts(const void *sd, SdParts *parts) {
    if (sd == nullptr || load<BYTE>(sd, 0) != SECURITY_DESCRIPTOR_REVISION) return false;
    const auto *base = static_cast<const BYTE *>(sd);
    parts->control = load<WORD>(sd, 2);
    if (parts->control & SE_SELF_RELATIVE) {
        auto at = [&](std::size_t field) -> const BYTE * {
            const DWORD offset = load<DWORD>(sd, field);
            return offset ? base + offset : nullptr;
        };
        parts->owner = at(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Owner));
        parts->group = at(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Group));
        parts->dacl = at(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Dacl));
    } else {
        parts->owner = load<const BYTE *>(sd, offsetof(SECURITY_DESCRIPTOR, Owner));
        parts->group = load<const BYTE *>(sd, offsetof(SECURITY_DESCRIPTOR, Group));
        parts->dacl = load<const BYTE *>(sd, offsetof(SECURITY_DESCRIPTOR, Dacl));
    }
    if (!(parts->control & SE_DACL_PRESENT)) parts->dacl = nullptr;
    return true;
}

HKEY__ *handle_of(HKEY key) { return state().handles.count(key) ? key : nullptr; }

Bytes sid_bytes(const BYTE *sid) { return Bytes(sid, sid + sid_length(sid)); }

Bytes sid_from_rids(std::initializer_list<DWORD> rids) {
    Bytes sid{SID_REVISION, static_cast<BYTE>(rids.size()), 0, 0, 0, 0, 0, 5};  // NT authority
    for (DWORD rid : rids)
        for (int i = 0; i < 4; ++i) sid.push_back(static_cast<BYTE>(rid >> (8 * i)));
    return sid;
}

class Category : public std::error_category {
public:
    const char *name() const noexcept override { return "system"; }
    std::string message(int code) const override {
        switch (code) {
            case 0: return "The operation completed successfully.";
            case 2: return "The system cannot find the file specified.";
            case 5: return "Access is denied.";
            case 6: return "The handle is invalid.";
            case 8: return "Not enough memory resources are available to process this command.";
            case 87: return "The parameter is incorrect.";
            case 122: return "The data area passed to a system call is too small.";
            case 1305: return "The revision level is unknown.";
            case 1332: return "No mapping between account names and security IDs was done.";
            case 1336: return "The access control list (ACL) structure is invalid.";
            case 1337: return "The security ID structure is invalid.";
            case 1338: return "The security descriptor structure is invalid.";
            case 1344: return "No more memory is available for security information updates.";
            default: return "unknown error";
        }
    }
};

}  // namespace

const std::error_category &system_category() {
    static const Category category;
    return category;
}

const char *call_name(Call c) {
    switch (c) {
        case Call::RegOpenKeyExW: return "RegOpenKeyExW";
        case Call::RegCloseKey: return "RegCloseKey";
        case Call::RegGetKeySecurity: return "RegGetKeySecurity";
        case Call::RegSetKeySecurity: return "RegSetKeySecurity";
        case Call::LookupAccountNameW: return "LookupAccountNameW";
        case Call::HeapAlloc: return "HeapAlloc";
        case Call::HeapFree: return "HeapFree";
        case Call::EqualSid: return "EqualSid";
        case Call::GetLengthSid: return "GetLengthSid";
        case Call::CopySid: return "CopySid";
        case Call::InitializeSecurityDescriptor: return "InitializeSecurityDescriptor";
        case Call::GetSecurityDescriptorDacl: return "GetSecurityDescriptorDacl";
        case Call::SetSecurityDescriptorDacl: return "SetSecurityDescriptorDacl";
        case Call::InitializeAcl: return "InitializeAcl";
        case Call::GetAclInformation: return "GetAclInformation";
        case Call::GetAce: return "GetAce";
        case Call::AddAce: return "AddAce";
    }
    return "?";
}

void reset() {
    State &s = state();
    for (void *block : s.heap_blocks) std::free(block);
    for (HKEY key : s.handles) delete key;
    s = State{};
    s.accounts[L"ADMINISTRATORS"] = {L"BUILTIN", sid_from_rids({32, 544})};
    s.accounts[L"USERS"] = {L"BUILTIN", sid_from_rids({32, 545})};
    s.accounts[L"GUESTS"] = {L"BUILTIN", sid_from_rids({32, 546})};
    last_error = 0;
}

void add_key(const std::wstring &path, const KeySecurity &security) {
    state().keys[key_name(path)] = KeyEntry{security, false};
}

void deny_open(const std::wstring &path) { state().keys.at(key_name(path)).deny_open = true; }

KeySecurity key_security(const std::wstring &path) { return state().keys.at(key_name(path)).security; }

void add_account(const std::wstring &name, const std::wstring &domain, const Bytes &sid) {
    state().accounts[upper(name)] = {domain, sid};
}

void remove_account(const std::wstring &name) { state().accounts.erase(upper(name)); }

void lookup_without_buffers_succeeds(bool on) { state().lookup_without_buffers_succeeds = on; }

void fail_call(Call c, unsigned nth, DWORD code) { state().failures[c][nth] = code; }

const Record &record() {
    State &s = state();
    s.record.live_heap_blocks = static_cast<unsigned>(s.heap_blocks.size());
    s.record.open_keys = static_cast<unsigned>(s.handles.size());
    return s.record;
}

unsigned call_count(Call c) {
    auto it = state().counts.find(c);
    return it == state().counts.end() ? 0u : it->second;
}

}  // namespace win32layer

using namespace win32layer;

// ---- errors and heap ----------------------------------------------------------
DWORD GetLastError() { return last_error; }

HANDLE GetProcessHeap() {
    static int heap;
    return &heap;
}

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    DWORD code;
    if (injected(Call::HeapAlloc, &code) || heap != GetProcessHeap()) return nullptr;
    const SIZE_T n = std::max<SIZE_T>(bytes, 1);
    void *block = (flags & HEAP_ZERO_MEMORY) ? std::calloc(n, 1) : std::malloc(n);
    if (block) state().heap_blocks.insert(block);
    return block;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID mem) {
    DWORD code;
    injected(Call::HeapFree, &code);
    if (mem == nullptr) return TRUE;
    if (heap != GetProcessHeap() || state().heap_blocks.erase(mem) == 0) return fail(ERROR_INVALID_PARAMETER);
    std::free(mem);
    return TRUE;
}

// ---- registry -------------------------------------------------------------------
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subkey, DWORD, REGSAM desired, PHKEY result) {
    DWORD code;
    if (injected(Call::RegOpenKeyExW, &code)) return static_cast<LSTATUS>(code);
    if (key != HKEY_LOCAL_MACHINE) return ERROR_INVALID_HANDLE;
    if (subkey == nullptr || result == nullptr) return ERROR_INVALID_PARAMETER;
    auto it = state().keys.find(key_name(subkey));
    if (it == state().keys.end()) return ERROR_FILE_NOT_FOUND;
    if (it->second.deny_open) return ERROR_ACCESS_DENIED;
    HKEY opened = new HKEY__{it->first, desired};
    state().handles.insert(opened);
    *result = opened;
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    DWORD code;
    injected(Call::RegCloseKey, &code);
    if (!handle_of(key)) return ERROR_INVALID_HANDLE;
    state().handles.erase(key);
    delete key;
    return ERROR_SUCCESS;
}

LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd, LPDWORD sd_size) {
    DWORD code;
    if (injected(Call::RegGetKeySecurity, &code)) return static_cast<LSTATUS>(code);
    HKEY__ *handle = handle_of(key);
    if (!handle) return ERROR_INVALID_HANDLE;
    if (sd_size == nullptr || info == 0 || (info & ~DWORD{0xF})) return ERROR_INVALID_PARAMETER;
    // No system ACLs here; reading them needs a privilege the caller lacks.
    if ((info & SACL_SECURITY_INFORMATION) || !(handle->access & READ_CONTROL)) return ERROR_ACCESS_DENIED;
    const KeySecurity &sec = state().keys.at(handle->name).security;

    // Self-relative: the header, then each requested part.
    Bytes out(sizeof(SECURITY_DESCRIPTOR_RELATIVE), 0);
    SECURITY_DESCRIPTOR_CONTROL control = SE_SELF_RELATIVE;
    auto append = [&](const Bytes &part, std::size_t field) {
        store<DWORD>(out.data(), field, static_cast<DWORD>(out.size()));
        out.insert(out.end(), part.begin(), part.end());
    };
    if (info & OWNER_SECURITY_INFORMATION) append(sec.owner, offsetof(SECURITY_DESCRIPTOR_RELATIVE, Owner));
    if (info & GROUP_SECURITY_INFORMATION) append(sec.group, offsetof(SECURITY_DESCRIPTOR_RELATIVE, Group));
    if ((info & DACL_SECURITY_INFORMATION) && sec.dacl_state != DaclState::Absent) {
        control |= SE_DACL_PRESENT;
        if (sec.dacl_state == DaclState::Present)
            append(sec.dacl, offsetof(SECURITY_DESCRIPTOR_RELATIVE, Dacl));
    }
    out[0] = SECURITY_DESCRIPTOR_REVISION;
    store<WORD>(out.data(), 2, control);

    const DWORD needed = static_cast<DWORD>(out.size());
    if (sd == nullptr || *sd_size < needed) {
        *sd_size = needed;
        return static_cast<LSTATUS>(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(sd, out.data(), needed);
    *sd_size = needed;
    return ERROR_SUCCESS;
}

LSTATUS RegSetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd) {
    DWORD code;
    if (injected(Call::RegSetKeySecurity, &code)) return static_cast<LSTATUS>(code);
    HKEY__ *handle = handle_of(key);
    if (!handle) return ERROR_INVALID_HANDLE;
    if (info == 0 || (info & ~DWORD{0xF})) return ERROR_INVALID_PARAMETER;
    if ((info & SACL_SECURITY_INFORMATION) ||
        ((info & DACL_SECURITY_INFORMATION) && !(handle->access & WRITE_DAC)))
        return ERROR_ACCESS_DENIED;
    SdParts parts;
    if (!sd_parts(sd, &parts)) return ERROR_INVALID_SECURITY_DESCR;

    KeySecurity next = state().keys.at(handle->name).security;
    for (auto [bit, part, slot] : {std::tuple{OWNER_SECURITY_INFORMATION, parts.owner, &next.owner},
                                   std::tuple{GROUP_SECURITY_INFORMATION, parts.group, &next.group}}) {
        if (!(info & bit)) continue;
        if (!sid_valid(part)) return ERROR_INVALID_SECURITY_DESCR;
        *slot = sid_bytes(part);
    }
    if (info & DACL_SECURITY_INFORMATION) {
        if (parts.dacl == nullptr) {
            next.dacl_state = DaclState::Null;
            next.dacl.clear();
        } else {
            DWORD in_use;
            if (!walk_acl(parts.dacl, &in_use)) return static_cast<LSTATUS>(ERROR_INVALID_ACL);
            next.dacl_state = DaclState::Present;
            next.dacl.assign(parts.dacl, parts.dacl + acl_size(parts.dacl));
        }
    }
    state().keys.at(handle->name).security = next;
    Record &r = state().record;
    ++r.key_writes;
    r.last_write_info = info;
    r.last_write_control = parts.control;
    return ERROR_SUCCESS;
}

// ---- accounts and SIDs ----------------------------------------------------------
BOOL LookupAccountNameW(LPCWSTR system, LPCWSTR account, PSID sid, LPDWORD sid_size, LPWSTR domain,
                        LPDWORD domain_chars, PSID_NAME_USE use) {
    DWORD code;
    if (injected(Call::LookupAccountNameW, &code)) return fail(code);
    if (state().lookup_without_buffers_succeeds && sid == nullptr) return TRUE;
    if (system != nullptr || account == nullptr || sid_size == nullptr || domain_chars == nullptr ||
        use == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    auto it = state().accounts.find(upper(account));
    if (it == state().accounts.end()) return fail(ERROR_NONE_MAPPED);
    const Account &found = it->second;
    const DWORD sid_needed = static_cast<DWORD>(found.sid.size());
    const DWORD chars_needed = static_cast<DWORD>(found.domain.size() + 1);  // with the terminating zero
    if (sid == nullptr || *sid_size < sid_needed || domain == nullptr || *domain_chars < chars_needed) {
        *sid_size = sid_needed;
        *domain_chars = chars_needed;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(sid, found.sid.data(), sid_needed);
    std::copy(found.domain.begin(), found.domain.end(), domain);
    domain[found.domain.size()] = L'\0';
    *sid_size = sid_needed;
    *domain_chars = chars_needed - 1;  // on success: without the terminating zero
    *use = SidTypeAlias;
    return TRUE;
}

BOOL EqualSid(PSID a, PSID b) {
    DWORD code;
    if (injected(Call::EqualSid, &code)) return fail(code);
    if (!sid_valid(a) || !sid_valid(b)) return fail(ERROR_INVALID_SID);
    const DWORD n = sid_length(a);
    return n == sid_length(b) && std::memcmp(a, b, n) == 0;
}

DWORD GetLengthSid(PSID sid) {
    DWORD code;
    injected(Call::GetLengthSid, &code);
    if (!sid_valid(sid)) {
        last_error = ERROR_INVALID_SID;
        return 0;
    }
    return sid_length(sid);
}

BOOL CopySid(DWORD dest_size, PSID dest, PSID src) {
    DWORD code;
    if (injected(Call::CopySid, &code)) return fail(code);
    if (!sid_valid(src) || dest == nullptr) return fail(ERROR_INVALID_SID);
    const DWORD n = sid_length(src);
    if (dest_size < n) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memmove(dest, src, n);
    return TRUE;
}

// ---- security descriptors -------------------------------------------------------
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
    DWORD code;
    if (injected(Call::InitializeSecurityDescriptor, &code)) return fail(code);
    if (sd == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_UNKNOWN_REVISION);
    SECURITY_DESCRIPTOR empty{};
    empty.Revision = SECURITY_DESCRIPTOR_REVISION;
    std::memcpy(sd, &empty, sizeof empty);
    return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL *dacl, LPBOOL defaulted) {
    DWORD code;
    if (injected(Call::GetSecurityDescriptorDacl, &code)) return fail(code);
    if (sd == nullptr || present == nullptr || dacl == nullptr || defaulted == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    SdParts parts;
    if (!sd_parts(sd, &parts)) return fail(ERROR_UNKNOWN_REVISION);
    *present = (parts.control & SE_DACL_PRESENT) ? TRUE : FALSE;
    // As on Windows, the list and the defaulted flag are only set when present.
    if (*present) {
        *dacl = reinterpret_cast<PACL>(const_cast<BYTE *>(parts.dacl));
        *defaulted = (parts.control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
    }
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted) {
    DWORD code;
    if (injected(Call::SetSecurityDescriptorDacl, &code)) return fail(code);
    if (sd == nullptr) return fail(ERROR_INVALID_PARAMETER);
    SECURITY_DESCRIPTOR abs;
    std::memcpy(&abs, sd, sizeof abs);
    if (abs.Revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_UNKNOWN_REVISION);
    if (abs.Control & SE_SELF_RELATIVE) return fail(ERROR_INVALID_SECURITY_DESCR);
    abs.Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    abs.Dacl = nullptr;
    if (present) {
        abs.Control |= SE_DACL_PRESENT;
        if (defaulted) abs.Control |= SE_DACL_DEFAULTED;
        abs.Dacl = dacl;
    }
    std::memcpy(sd, &abs, sizeof abs);
    return TRUE;
}

// ---- access-control lists ---------------------------------------------------------
BOOL InitializeAcl(PACL acl, DWORD size, DWORD revision) {
    DWORD code;
    if (injected(Call::InitializeAcl, &code)) return fail(code);
    if (acl == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (size < kAclHeader) return fail(ERROR_INSUFFICIENT_BUFFER);
    if (revision < ACL_REVISION || revision > ACL_REVISION_DS || size > 0xFFFF)
        return fail(ERROR_INVALID_PARAMETER);
    BYTE header[kAclHeader] = {static_cast<BYTE>(revision), 0};
    store<WORD>(header, 2, static_cast<WORD>(size & ~DWORD{3}));
    std::memcpy(acl, header, sizeof header);
    return TRUE;
}

BOOL GetAclInformation(PACL acl, LPVOID info, DWORD info_size, ACL_INFORMATION_CLASS cls) {
    DWORD code;
    if (injected(Call::GetAclInformation, &code)) return fail(code);
    DWORD in_use;
    if (!walk_acl(acl, &in_use)) return fail(ERROR_INVALID_ACL);
    if (info == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (cls == AclSizeInformation) {
        if (info_size < sizeof(ACL_SIZE_INFORMATION)) return fail(ERROR_INSUFFICIENT_BUFFER);
        const ACL_SIZE_INFORMATION out{acl_count(acl), in_use, static_cast<DWORD>(acl_size(acl) - in_use)};
        std::memcpy(info, &out, sizeof out);
        return TRUE;
    }
    return fail(ERROR_INVALID_PARAMETER);
}

BOOL GetAce(PACL acl, DWORD index, LPVOID *ace) {
    DWORD code;
    if (injected(Call::GetAce, &code)) return fail(code);
    DWORD in_use;
    std::vector<std::size_t> offsets;
    if (!walk_acl(acl, &in_use, &offsets)) return fail(ERROR_INVALID_ACL);
    if (ace == nullptr || index >= offsets.size()) return fail(ERROR_INVALID_PARAMETER);
    *ace = reinterpret_cast<BYTE *>(acl) + offsets[index];
    return TRUE;
}

BOOL AddAce(PACL acl, DWORD revision, DWORD start, LPVOID aces, DWORD aces_size) {
    DWORD code;
    if (injected(Call::AddAce, &code)) return fail(code);
    DWORD in_use;
    std::vector<std::size_t> offsets;
    if (!walk_acl(acl, &in_use, &offsets)) return fail(ERROR_INVALID_ACL);
    if (revision < ACL_REVISION || revision > ACL_REVISION_DS || aces == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    // The list must consist of whole entries.
    unsigned added = 0;
    for (DWORD at = 0; at < aces_size; ++added) {
        if (at + sizeof(ACE_HEADER) > aces_size) return fail(ERROR_INVALID_PARAMETER);
        const WORD entry = ace_size(static_cast<const BYTE *>(aces) + at);
        if (entry < sizeof(ACE_HEADER) || at + entry > aces_size) return fail(ERROR_INVALID_PARAMETER);
        at += entry;
    }
    if (in_use + aces_size > acl_size(acl)) return fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    auto *base = reinterpret_cast<BYTE *>(acl);
    const std::size_t at = start < offsets.size() ? offsets[start] : in_use;
    std::memmove(base + at + aces_size, base + at, in_use - at);
    std::memmove(base + at, aces, aces_size);
    store<WORD>(acl, 4, static_cast<WORD>(acl_count(acl) + added));
    base[0] = std::max<BYTE>(base[0], static_cast<BYTE>(revision));
    return TRUE;
}
