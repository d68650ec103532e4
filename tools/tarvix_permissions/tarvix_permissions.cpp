#include "tarvix_permissions.h"

#include "win32api.h"

#include <ostream>
#include <system_error>

namespace tarvix {
namespace {

const wchar_t kKeyPath[] = L"SOFTWARE\\MERIVAX\\Tarvix\\";
const wchar_t kAccount[] = L"Users";
constexpr DWORD kUsersMask = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | KEY_READ;
static_assert(kUsersMask == 0xF0020019u, "mask of the Users entry");
// An access-allowed entry is its header and mask followed by the SID.
constexpr DWORD kAceFixedSize = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);

[[noreturn]] void throw_error(DWORD code, const char *message) {
    throw std::system_error(static_cast<int>(code), os_category(), message);
}
[[noreturn]] void throw_last_error(const char *message) { throw_error(GetLastError(), message); }

// A block of the process heap, released when its owner goes out of scope.
// A size of 0 allocates nothing.
class HeapBlock {
public:
    HeapBlock() = default;
    explicit HeapBlock(SIZE_T size) { allocate(size); }
    HeapBlock(const HeapBlock &) = delete;
    HeapBlock &operator=(const HeapBlock &) = delete;
    ~HeapBlock() {
        if (p_ != nullptr) HeapFree(GetProcessHeap(), 0, p_);
    }
    // Zero-filled; only for a block still empty.
    void allocate(SIZE_T size) {
        if (size == 0) return;
        p_ = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
        if (p_ == nullptr) throw_error(ERROR_NOT_ENOUGH_MEMORY, "HeapAlloc() failed.");
    }
    template <class T = void>
    T *get() const {
        return static_cast<T *>(p_);
    }

private:
    void *p_ = nullptr;
};

class KeyHandle {
public:
    explicit KeyHandle(HKEY key) : key_(key) {}
    KeyHandle(const KeyHandle &) = delete;
    KeyHandle &operator=(const KeyHandle &) = delete;
    ~KeyHandle() { RegCloseKey(key_); }
    HKEY get() const { return key_; }

private:
    HKEY key_;
};

void grant_users_access(HKEY key) {
    // The Users SID, in two calls: sizes first, then the buffers.
    DWORD sid_size = 0;
    DWORD domain_chars = 0;
    SID_NAME_USE use = SidTypeUnknown;
    if (LookupAccountNameW(nullptr, kAccount, nullptr, &sid_size, nullptr, &domain_chars, &use)) return;
    const DWORD lookup_error = GetLastError();
    if (lookup_error == ERROR_NONE_MAPPED) return;  // no such group here: nothing to grant
    if (lookup_error != ERROR_INSUFFICIENT_BUFFER) throw_error(lookup_error, "LookupAccountName() failed.");
    HeapBlock sid(sid_size);
    HeapBlock domain(SIZE_T{domain_chars} * sizeof(WCHAR));
    if (!LookupAccountNameW(nullptr, kAccount, sid.get(), &sid_size, domain.get<WCHAR>(), &domain_chars,
                            &use))
        throw_last_error("LookupAccountName() failed.");

    // The key's current DACL.
    DWORD sd_size = 0;
    LONG result = RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &sd_size);
    HeapBlock old_sd;
    if (result == static_cast<LONG>(ERROR_INSUFFICIENT_BUFFER)) {
        old_sd.allocate(sd_size);
        result = RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, old_sd.get(), &sd_size);
    }
    if (result != ERROR_SUCCESS) throw_error(static_cast<DWORD>(result), "RegGetKeySecurity() failed.");

    BOOL dacl_present = FALSE;
    BOOL dacl_defaulted = FALSE;
    PACL old_dacl = nullptr;
    if (!GetSecurityDescriptorDacl(old_sd.get(), &dacl_present, &old_dacl, &dacl_defaulted))
        throw_last_error("GetSecurityDescriptorDacl() failed.");
    // Without a list (absent or null DACL) there are no entries to carry over;
    // refuse rather than grant a restricted list in place of open access.
    if (!dacl_present || old_dacl == nullptr)
        throw_error(ERROR_INVALID_ACL, "GetSecurityDescriptorDacl() failed.");
    ACL_SIZE_INFORMATION old_info{};
    if (!GetAclInformation(old_dacl, &old_info, sizeof old_info, AclSizeInformation))
        throw_last_error("GetAclInformation() failed.");

    // The first access-allowed entry of Users is the one the new entry replaces.
    DWORD replaced = MAXDWORD;
    for (DWORD i = 0; i < old_info.AceCount; ++i) {
        LPVOID ace = nullptr;
        if (!GetAce(old_dacl, i, &ace)) throw_last_error("GetAce() failed.");
        auto *entry = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        if (entry->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && EqualSid(&entry->SidStart, sid.get())) {
            replaced = i;
            break;
        }
    }

    HeapBlock new_sd(SECURITY_DESCRIPTOR_MIN_LENGTH);
    if (!InitializeSecurityDescriptor(new_sd.get(), SECURITY_DESCRIPTOR_REVISION))
        throw_last_error("InitializeSecurityDescriptor() failed.");

    const DWORD sid_length = GetLengthSid(sid.get());
    const DWORD new_dacl_size = old_info.AclBytesInUse + kAceFixedSize + sid_length;
    HeapBlock new_dacl(new_dacl_size);
    if (!InitializeAcl(new_dacl.get<ACL>(), new_dacl_size, ACL_REVISION))
        throw_last_error("InitializeAcl() failed.");

    const DWORD ace_size = kAceFixedSize + sid_length;
    HeapBlock users_ace(ace_size);
    auto *users = users_ace.get<ACCESS_ALLOWED_ACE>();
    if (!CopySid(sid_length, &users->SidStart, sid.get())) throw_last_error("CopySid() failed.");
    users->Header.AceType = ACCESS_ALLOWED_ACE_TYPE;
    users->Header.AceFlags = CONTAINER_INHERIT_ACE;
    users->Header.AceSize = static_cast<WORD>(ace_size);
    users->Mask = kUsersMask;

    if (!AddAce(new_dacl.get<ACL>(), ACL_REVISION, MAXDWORD, users, ace_size))
        throw_last_error("AddAce() failed.");
    for (DWORD i = 0; i < old_info.AceCount; ++i) {
        if (i == replaced) continue;
        LPVOID ace = nullptr;
        if (!GetAce(old_dacl, i, &ace)) throw_last_error("GetAce() failed.");
        const WORD size = static_cast<ACE_HEADER *>(ace)->AceSize;
        if (!AddAce(new_dacl.get<ACL>(), ACL_REVISION, MAXDWORD, ace, size))
            throw_last_error("AddAce() failed.");
    }

    if (!SetSecurityDescriptorDacl(new_sd.get(), TRUE, new_dacl.get<ACL>(), FALSE))
        throw_last_error("SetSecurityDescriptorDacl() failed.");
    // Only the DACL: owner, group and system ACL stay as they are.
    result = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, new_sd.get());
    if (result != ERROR_SUCCESS) throw_error(static_cast<DWORD>(result), "RegSetKeySecurity() failed.");
}

}  // namespace

int run(std::ostream &out) {
    HKEY opened = nullptr;
    // Without the rights to open the key there is nothing to do, and nothing to say.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_ALL_ACCESS, &opened) != ERROR_SUCCESS) return 0;
    try {
        // Every buffer is released and the key closed before the error is reported.
        KeyHandle key(opened);
        grant_users_access(key.get());
    } catch (const std::system_error &error) {
        out << error.what() << '\n' << std::flush;
    }
    return 0;
}

}  // namespace tarvix
