// The registry tool over the in-memory Win32 layer: what it writes into the
// key's DACL, when it stays silent, and how each failing call is reported
// and cleaned up after.
#include "acl_bytes.hpp"
#include "tarvix_permissions.h"
#include "win32/win32_layer_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using acltest::Ace;
using acltest::Bytes;
using win32layer::Call;

const std::wstring kKey = L"SOFTWARE\\MERIVAX\\Tarvix";
const std::string kUsers = "S-1-5-32-545";
const std::string kGuests = "S-1-5-32-546";
const std::string kAdmins = "S-1-5-32-544";
const std::string kEveryone = "S-1-1-0";
const std::string kSystem = "S-1-5-18";
// Five subauthorities, so a 28-byte SID and a 36-byte entry, unlike the 24-byte Users entries.
const std::string kDomainUser = "S-1-5-21-1004336348-1177238915-682003330-1001";  // a longer SID

const Ace kNew{0, 0x02, 0xF0020019u, kUsers};  // the entry the tool writes
// The Users SID has two subauthorities, so it takes 8 + 2*4 = 16 bytes.
const unsigned kNewSize = 8 + 16;              // header, mask and the Users SID

// The in-memory layer is reset before and after each test, so no key, failure setting or record
// carries over.
class TarvixPermissions : public ::testing::Test {
protected:
    void SetUp() override { win32layer::reset(); }
    void TearDown() override { win32layer::reset(); }

    // The owner is Administrators and the group is System. The rewrite test checks that both
    // survive.
    static win32layer::KeySecurity security_with(win32layer::DaclState state, const Bytes &dacl) {
        return {acltest::sid(kAdmins), acltest::sid(kSystem), state, dacl};
    }
    static void add_key(const std::vector<Ace> &dacl) {
        win32layer::add_key(kKey, security_with(win32layer::DaclState::Present, acltest::acl_bytes(dacl)));
    }
    static std::string run_tool() {
        std::ostringstream out;
        // The tool is expected to return 0 even when it reports a failure. Only its text output
        // differs.
        EXPECT_EQ(tarvix::run(out), 0);
        return out.str();
    }
    // Checked after success, silent ends and failures alike: every heap block is freed and the key
    // is closed.
    static void expect_cleaned_up() {
        const win32layer::Record &r = win32layer::record();
        EXPECT_EQ(r.live_heap_blocks, 0u) << "heap blocks not released";
        EXPECT_EQ(r.open_keys, 0u) << "key not closed";
    }
    // Besides equal DACL bytes, no write may have reached the key at all.
    static void expect_unchanged(const win32layer::KeySecurity &before) {
        const win32layer::KeySecurity after = win32layer::key_security(kKey);
        EXPECT_EQ(win32layer::record().key_writes, 0u);
        EXPECT_EQ(after.dacl_state, before.dacl_state);
        EXPECT_EQ(after.dacl, before.dacl);
    }
    static std::string text(DWORD code) {
        // The tool's report ends with the system's text for the code, so expected output is built
        // from the same lookup.
        return win32layer::system_category().message(static_cast<int>(code));
    }
};

// ---- the rewrite --------------------------------------------------------------

struct RewriteCase {
    const char *name;
    std::vector<Ace> before;
    std::vector<Ace> after;
};

TEST_F(TarvixPermissions, RewritesTheDaclWithTheUsersEntryFirst) {
    const Ace users_read{0, 0, 0x20019, kUsers};
    const Ace users_full{0, 0x03, 0xF003F, kUsers};
    const Ace users_inherited{0, 0x12, 0x20019, kUsers};
    const Ace users_denied{1, 0, 0x10000, kUsers};
    const Ace admins{0, 0x02, 0xF003F, kAdmins};
    const Ace guests_denied{1, 0x02, 0x20006, kGuests};
    const Ace everyone{0, 0, 0x20019, kEveryone};
    const Ace domain_user{0, 0x0B, 0x20019, kDomainUser};
    const RewriteCase cases[] = {
        {"empty list gets the entry alone", {}, {kNew}},
        {"no Users entry: added in front", {admins, guests_denied}, {kNew, admins, guests_denied}},
        {"existing Users entry replaced",
         {everyone, users_read, guests_denied},
         {kNew, everyone, guests_denied}},
        {"only the first of two Users entries replaced",
         {users_read, admins, users_full},
         {kNew, admins, users_full}},
        {"denied Users entry kept, the allowed one behind it replaced",
         {users_denied, admins, users_full},
         {kNew, users_denied, admins}},
        {"inherited Users entry counts as well", {admins, users_inherited}, {kNew, admins}},
        {"own entry already first: unchanged", {kNew, guests_denied, admins}, {kNew, guests_denied, admins}},
        {"entries of other sizes and flags copied as they are",
         {domain_user, users_read, guests_denied},
         {kNew, domain_user, guests_denied}},
    };
    // SetUp runs once per test, so each case resets the layer itself.
    for (const RewriteCase &c : cases) {
        SCOPED_TRACE(c.name);
        win32layer::reset();
        add_key(c.before);
        const win32layer::KeySecurity before = win32layer::key_security(kKey);
        // acl_bytes adds no slack here, so the whole stored list is in use.
        const unsigned old_in_use = static_cast<unsigned>(before.dacl.size());

        EXPECT_EQ(run_tool(), "");

        const win32layer::KeySecurity after = win32layer::key_security(kKey);
        ASSERT_EQ(after.dacl_state, win32layer::DaclState::Present);
        const acltest::ParsedAcl acl = acltest::parse_acl(after.dacl);
        EXPECT_EQ(acl.revision, 2u);
        // The new list is always the old size plus one new entry, even when an entry is dropped.
        // For Everyone, Users, Guests the old size is 8 + 20 + 24 + 24 = 76 and the new one is
        // 100. That leaves 24 unused bytes.
        EXPECT_EQ(acl.size, old_in_use + kNewSize);
        EXPECT_EQ(acl.aces, c.after);
        // Copied entries keep the size their SID needs, including the 36-byte domain user entry.
        for (std::size_t i = 0; i < acl.aces.size(); ++i)
            EXPECT_EQ(acl.ace_sizes[i], acltest::ace_bytes(acl.aces[i]).size()) << "entry " << i;
        // The spare space left by a replaced entry must be zeroed.
        EXPECT_TRUE(acl.tail_zero) << "unused bytes of the new list not zero";
        // Only the DACL is written, from an absolute descriptor, present and not defaulted.
        const win32layer::Record &r = win32layer::record();
        EXPECT_EQ(r.key_writes, 1u);
        EXPECT_EQ(r.last_write_info, DACL_SECURITY_INFORMATION);
        // Of these three control bits, only SE_DACL_PRESENT may be set.
        EXPECT_EQ(r.last_write_control & (SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_SELF_RELATIVE),
                  SE_DACL_PRESENT);
        EXPECT_EQ(after.owner, before.owner);
        EXPECT_EQ(after.group, before.group);
        // Even a list already in the desired order is written once, and the key is closed once.
        EXPECT_EQ(win32layer::call_count(Call::RegCloseKey), 1u);
        expect_cleaned_up();
    }
}

// ---- silent cases ---------------------------------------------------------------

TEST_F(TarvixPermissions, StaysSilentWhenTheKeyCannotBeOpened) {
    // Missing key, then a key the caller may not open with full access.
    for (bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "access denied" : "missing key");
        win32layer::reset();
        if (exists) {
            add_key({{0, 0, 0x20019, kUsers}});
            win32layer::deny_open(kKey);
        }
        EXPECT_EQ(run_tool(), "");
        // The open is the only call. No RegCloseKey follows, and no key remains open.
        EXPECT_EQ(win32layer::record().calls, std::vector<Call>{Call::RegOpenKeyExW});
        EXPECT_EQ(win32layer::record().key_writes, 0u);
        expect_cleaned_up();
    }
}

TEST_F(TarvixPermissions, StaysSilentWithoutAUsersSid) {
    // No such account, then a lookup that succeeds without buffers.
    for (bool account_missing : {true, false}) {
        SCOPED_TRACE(account_missing ? "no Users account" : "first lookup succeeds");
        win32layer::reset();
        add_key({{0, 0, 0x20019, kUsers}});
        const win32layer::KeySecurity before = win32layer::key_security(kKey);
        if (account_missing)
            win32layer::remove_account(L"Users");
        else
            win32layer::lookup_without_buffers_succeeds(true);
        EXPECT_EQ(run_tool(), "");
        expect_unchanged(before);
        EXPECT_EQ(win32layer::call_count(Call::LookupAccountNameW), 1u);
        // The key's security is never read once the SID is missing, but the open key is still
        // closed.
        EXPECT_EQ(win32layer::call_count(Call::RegGetKeySecurity), 0u);
        EXPECT_EQ(win32layer::call_count(Call::RegCloseKey), 1u);
        expect_cleaned_up();
    }
}

// ---- failures ---------------------------------------------------------------------

struct FailureCase {
    Call call;
    // Counts from 1 among calls to that same function.
    unsigned nth;  // which call of that function fails
    DWORD code;    // what it reports
    const char *message;
    // Differs from code only for HeapAlloc, whose failure is reported as ERROR_NOT_ENOUGH_MEMORY
    // while the case sets code 0.
    DWORD expected_code;
};

TEST_F(TarvixPermissions, ReportsEachFailureOnceAndWritesNothing) {
    // Fixture: Everyone, Users (allowed, replaced), Guests (denied). The scan
    // reads entries 0 and 1 (GetAce calls 1-2), the copy entries 0 and 2
    // (GetAce 3-4, AddAce 2-3). Heap blocks in order: SID, domain name, old
    // descriptor, new descriptor, new DACL, new entry.
    const FailureCase cases[] = {
        {Call::LookupAccountNameW, 1, ERROR_ACCESS_DENIED, "LookupAccountName() failed.",
         ERROR_ACCESS_DENIED},
        // Only the first call's "no mapping" means there is no account.
        {Call::LookupAccountNameW, 2, ERROR_NONE_MAPPED, "LookupAccountName() failed.", ERROR_NONE_MAPPED},
        {Call::HeapAlloc, 1, 0, "HeapAlloc() failed.", ERROR_NOT_ENOUGH_MEMORY},
        {Call::HeapAlloc, 2, 0, "HeapAlloc() failed.", ERROR_NOT_ENOUGH_MEMORY},
        {Call::HeapAlloc, 3, 0, "HeapAlloc() failed.", ERROR_NOT_ENOUGH_MEMORY},
        {Call::RegGetKeySecurity, 1, ERROR_ACCESS_DENIED, "RegGetKeySecurity() failed.", ERROR_ACCESS_DENIED},
        {Call::RegGetKeySecurity, 2, ERROR_INVALID_HANDLE, "RegGetKeySecurity() failed.",
         ERROR_INVALID_HANDLE},
        {Call::GetSecurityDescriptorDacl, 1, ERROR_INVALID_SECURITY_DESCR,
         "GetSecurityDescriptorDacl() failed.", ERROR_INVALID_SECURITY_DESCR},
        {Call::GetAclInformation, 1, ERROR_INVALID_ACL, "GetAclInformation() failed.", ERROR_INVALID_ACL},
        {Call::GetAce, 2, ERROR_INVALID_PARAMETER, "GetAce() failed.", ERROR_INVALID_PARAMETER},
        {Call::HeapAlloc, 4, 0, "HeapAlloc() failed.", ERROR_NOT_ENOUGH_MEMORY},
        {Call::InitializeSecurityDescriptor, 1, ERROR_UNKNOWN_REVISION,
         "InitializeSecurityDescriptor() failed.", ERROR_UNKNOWN_REVISION},
        {Call::HeapAlloc, 5, 0, "HeapAlloc() failed.", ERROR_NOT_ENOUGH_MEMORY},
        {Call::InitializeAcl, 1, ERROR_INVALID_PARAMETER, "InitializeAcl() failed.", ERROR_INVALID_PARAMETER},
        {Call::HeapAlloc, 6, 0, "HeapAlloc() failed.", ERROR_NOT_ENOUGH_MEMORY},
        {Call::CopySid, 1, ERROR_INSUFFICIENT_BUFFER, "CopySid() failed.", ERROR_INSUFFICIENT_BUFFER},
        {Call::AddAce, 1, ERROR_ALLOTTED_SPACE_EXCEEDED, "AddAce() failed.", ERROR_ALLOTTED_SPACE_EXCEEDED},
        {Call::GetAce, 4, ERROR_INVALID_PARAMETER, "GetAce() failed.", ERROR_INVALID_PARAMETER},
        {Call::AddAce, 3, ERROR_INVALID_ACL, "AddAce() failed.", ERROR_INVALID_ACL},
        {Call::SetSecurityDescriptorDacl, 1, ERROR_INVALID_SECURITY_DESCR,
         "SetSecurityDescriptorDacl() failed.", ERROR_INVALID_SECURITY_DESCR},
        {Call::RegSetKeySecurity, 1, ERROR_ACCESS_DENIED, "RegSetKeySecurity() failed.", ERROR_ACCESS_DENIED},
        // A code the system has no text for.
        {Call::AddAce, 2, 0xDEAD, "AddAce() failed.", 0xDEAD},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(std::string(win32layer::call_name(c.call)) + " call " + std::to_string(c.nth));
        win32layer::reset();
        add_key({{0, 0, 0x20019, kEveryone}, {0, 0, 0x20019, kUsers}, {1, 0x02, 0x20006, kGuests}});
        const win32layer::KeySecurity before = win32layer::key_security(kKey);
        // Only the nth call of c.call fails. Earlier calls of it succeed.
        win32layer::fail_call(c.call, c.nth, c.code);

        // The expected output has the form "<call>() failed.: <system text>" followed by one
        // newline.
        EXPECT_EQ(run_tool(), std::string(c.message) + ": " + text(c.expected_code) + "\n");

        expect_unchanged(before);
        expect_cleaned_up();
        EXPECT_EQ(win32layer::call_count(Call::RegCloseKey), 1u);
        // The failing call was reached and ended the sequence: afterwards only releases.
        const std::vector<Call> &calls = win32layer::record().calls;
        auto failed = calls.begin();
        // seen grows only on matching calls, so the loop stops at the nth call of c.call.
        for (unsigned seen = 0; failed != calls.end(); ++failed)
            if (*failed == c.call && ++seen == c.nth) break;
        ASSERT_NE(failed, calls.end()) << "the failing call was never made";
        // Once the failure happens, the tool may only free heap blocks and close the key.
        for (auto it = failed + 1; it != calls.end(); ++it)
            EXPECT_TRUE(*it == Call::HeapFree || *it == Call::RegCloseKey)
                << win32layer::call_name(*it) << " after the failure";
    }
    // A code with no system text reads as "unknown error", which the 0xDEAD case's expected output
    // relies on.
    EXPECT_EQ(text(0xDEAD), "unknown error");
}

TEST_F(TarvixPermissions, RefusesADescriptorWithoutAList) {
    // Absent and null DACL: reported as an invalid list, nothing written.
    for (auto state : {win32layer::DaclState::Absent, win32layer::DaclState::Null}) {
        SCOPED_TRACE(state == win32layer::DaclState::Absent ? "no DACL" : "null DACL");
        win32layer::reset();
        // The DACL bytes are empty because the state itself says there is no list.
        win32layer::add_key(kKey, security_with(state, {}));
        const win32layer::KeySecurity before = win32layer::key_security(kKey);
        // Both states are reported under the GetSecurityDescriptorDacl name, with
        // ERROR_INVALID_ACL's text.
        EXPECT_EQ(run_tool(), "GetSecurityDescriptorDacl() failed.: " + text(ERROR_INVALID_ACL) + "\n");
        expect_unchanged(before);
        expect_cleaned_up();
    }
}

TEST_F(TarvixPermissions, ReportsAListThatWouldOutgrowItsSizeField) {
    // 3276 entries of 20 bytes fill 65528 bytes; the new list would need 65552,
    // more than an ACL's 16-bit size can hold.
    add_key(std::vector<Ace>(3276, Ace{0, 0, 0x20019, kEveryone}));
    const win32layer::KeySecurity before = win32layer::key_security(kKey);
    // The oversized list is first refused by InitializeAcl, and it is reported with
    // ERROR_INVALID_PARAMETER's text.
    EXPECT_EQ(run_tool(), "InitializeAcl() failed.: " + text(ERROR_INVALID_PARAMETER) + "\n");
    expect_unchanged(before);
    expect_cleaned_up();
}

}  // namespace
