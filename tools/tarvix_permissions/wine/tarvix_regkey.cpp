// Test helper for the Windows build of tarvix_permissions: prepares the
// product's key with a known DACL and reads the DACL back, through the real
// Win32 API (run under Wine by the tests, works on Windows as well).
//
//   tarvix_regkey set ENTRY...   create the key if needed, DACL := the entries
//   tarvix_regkey set            ... an empty DACL
//   tarvix_regkey set null       ... a null DACL
//   tarvix_regkey dump           "owner SID", "dacl N" (or "dacl null",
//                                "dacl none"), then one line per entry
//   tarvix_regkey delete         remove the key (no error if it is missing)
//   tarvix_regkey message CODE   the system's text for an error code, as
//                                the standard system error category gives it
//
// ENTRY is TYPE:FLAGS:MASK:SID with the numbers in hex, e.g.
// 0:02:f0020019:S-1-5-32-545; dump prints entries the same way.
// Exit status: 0 done, 2 key missing (dump), 1 any other failure, with
// "error <call> <code>" on standard output.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <system_error>
#include <vector>

namespace {

const wchar_t kKeyPath[] = L"SOFTWARE\\MERIVAX\\Tarvix";

int failed(const char *call, DWORD code) {
    std::printf("error %s %lu\n", call, static_cast<unsigned long>(code));
    return 1;
}

std::string narrow(const wchar_t *text) {
    std::string out;
    for (; *text; ++text) out += static_cast<char>(*text);
    return out;
}

std::string sid_string(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "<invalid sid>";
    std::string out = narrow(text);
    LocalFree(text);
    return out;
}

struct Entry {
    BYTE type;
    BYTE flags;
    DWORD mask;
    std::vector<BYTE> sid;
};

bool parse_entry(const wchar_t *text, Entry *entry) {
    wchar_t *end = nullptr;
    const unsigned long type = std::wcstoul(text, &end, 16);
    if (*end != L':') return false;
    const unsigned long flags = std::wcstoul(end + 1, &end, 16);
    if (*end != L':') return false;
    const unsigned long mask = std::wcstoul(end + 1, &end, 16);
    if (*end != L':' || type > 0xFF || flags > 0xFF) return false;
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(end + 1, &sid)) return false;
    const BYTE *bytes = static_cast<const BYTE *>(sid);
    entry->type = static_cast<BYTE>(type);
    entry->flags = static_cast<BYTE>(flags);
    entry->mask = static_cast<DWORD>(mask);
    entry->sid.assign(bytes, bytes + GetLengthSid(sid));
    LocalFree(sid);
    return true;
}

int set_dacl(int count, wchar_t **args) {
    const bool null_dacl = count == 1 && std::wcscmp(args[0], L"null") == 0;
    std::vector<Entry> entries(null_dacl ? 0 : count);
    DWORD acl_size = sizeof(ACL);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!parse_entry(args[i], &entries[i])) {
            std::printf("bad entry %s\n", narrow(args[i]).c_str());
            return 1;
        }
        acl_size += static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + entries[i].sid.size());
    }

    std::vector<DWORD> acl_storage(acl_size / sizeof(DWORD));
    PACL acl = reinterpret_cast<PACL>(acl_storage.data());
    if (!InitializeAcl(acl, acl_size, ACL_REVISION)) return failed("InitializeAcl", GetLastError());
    for (const Entry &e : entries) {
        const DWORD size = static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + e.sid.size());
        std::vector<DWORD> storage(size / sizeof(DWORD));
        auto *ace = reinterpret_cast<ACCESS_ALLOWED_ACE *>(storage.data());
        ace->Header.AceType = e.type;
        ace->Header.AceFlags = e.flags;
        ace->Header.AceSize = static_cast<WORD>(size);
        ace->Mask = e.mask;
        std::copy(e.sid.begin(), e.sid.end(), reinterpret_cast<BYTE *>(&ace->SidStart));
        if (!AddAce(acl, ACL_REVISION, MAXDWORD, ace, size)) return failed("AddAce", GetLastError());
    }

    SECURITY_DESCRIPTOR sd;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION))
        return failed("InitializeSecurityDescriptor", GetLastError());
    if (!SetSecurityDescriptorDacl(&sd, TRUE, null_dacl ? nullptr : acl, FALSE))
        return failed("SetSecurityDescriptorDacl", GetLastError());

    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, 0, WRITE_DAC, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return failed("RegCreateKeyExW", static_cast<DWORD>(rc));
    rc = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &sd);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return failed("RegSetKeySecurity", static_cast<DWORD>(rc));
    return 0;
}

int dump_dacl() {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, READ_CONTROL, &key);
    if (rc == ERROR_FILE_NOT_FOUND) {
        std::printf("missing\n");
        return 2;
    }
    if (rc != ERROR_SUCCESS) return failed("RegOpenKeyExW", static_cast<DWORD>(rc));
    DWORD size = 0;
    const SECURITY_INFORMATION info = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    rc = RegGetKeySecurity(key, info, nullptr, &size);
    std::vector<DWORD> storage(size / sizeof(DWORD) + 1);
    if (rc == ERROR_INSUFFICIENT_BUFFER) rc = RegGetKeySecurity(key, info, storage.data(), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return failed("RegGetKeySecurity", static_cast<DWORD>(rc));

    BOOL defaulted = FALSE;
    PSID owner = nullptr;
    if (!GetSecurityDescriptorOwner(storage.data(), &owner, &defaulted))
        return failed("GetSecurityDescriptorOwner", GetLastError());
    std::printf("owner %s\n", owner ? sid_string(owner).c_str() : "none");

    BOOL present = FALSE;
    PACL acl = nullptr;
    if (!GetSecurityDescriptorDacl(storage.data(), &present, &acl, &defaulted))
        return failed("GetSecurityDescriptorDacl", GetLastError());
    if (!present || acl == nullptr) {
        std::printf("dacl %s\n", present ? "null" : "none");
        return 0;
    }
    std::printf("dacl %u\n", static_cast<unsigned>(acl->AceCount));
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        LPVOID ace = nullptr;
        if (!GetAce(acl, i, &ace)) return failed("GetAce", GetLastError());
        auto *entry = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        std::printf("%x:%02x:%08lx:%s\n", static_cast<unsigned>(entry->Header.AceType),
                    static_cast<unsigned>(entry->Header.AceFlags), static_cast<unsigned long>(entry->Mask),
                    sid_string(&entry->SidStart).c_str());
    }
    return 0;
}

int delete_key() {
    const LONG rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKeyPath);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        return failed("RegDeleteKeyW", static_cast<DWORD>(rc));
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    int rc = 1;
    if (argc >= 2 && std::wcscmp(argv[1], L"set") == 0) {
        rc = set_dacl(argc - 2, argv + 2);
    } else if (argc == 2 && std::wcscmp(argv[1], L"dump") == 0) {
        rc = dump_dacl();
    } else if (argc == 2 && std::wcscmp(argv[1], L"delete") == 0) {
        rc = delete_key();
    } else if (argc == 3 && std::wcscmp(argv[1], L"message") == 0) {
        std::printf(
            "%s\n",
            std::system_category().message(static_cast<int>(std::wcstoul(argv[2], nullptr, 0))).c_str());
        rc = 0;
    } else {
        std::printf(
            "usage: tarvix_regkey set [TYPE:FLAGS:MASK:SID ...|null] | dump | delete | message CODE\n");
    }
    std::fflush(stdout);
    return rc;
}
