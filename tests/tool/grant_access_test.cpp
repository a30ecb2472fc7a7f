/*
 * Tests granting the local system account access to a folder, in two ways. Tests on the
 * GrantAccessTest fixture hand the code the fake calls and compare the order, arguments and
 * results that were recorded. The others leave the table out and change real scratch and system
 * folders. Where the 32-bit redirector matters, marker files tell which of two folders a call
 * reached, and the expected values depend on whether the test program is itself redirected.
 */
#include "tool/grant_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/tool/fake_security_calls.h"
#include "tests/tool/system_folder_twins.h"
#include "tool/process_path_argument.h"

namespace {

using Calls = std::vector<std::string>;

class GrantAccessTest : public ::testing::Test {
protected:
    // The fakes find their record through this pointer. Googletest builds a new fixture for each
    // test, so each begins with an empty record in which every call succeeds.
    void SetUp() override { FakeSecurity::current = &fake; }
    void TearDown() override { FakeSecurity::current = nullptr; }

    // Returns the grant's error code, 0 for success. The defaults describe a valid grant, so a
    // test names only what it varies.
    DWORD Grant(const std::string& path, const std::string& trustee = "S-1-5-18", TRUSTEE_FORM form = TRUSTEE_IS_SID) {
        return GrantDirectoryAccessToLocalSystem(path, SE_FILE_OBJECT, trustee, form, FILE_ALL_ACCESS, GRANT_ACCESS,
                                                 CONTAINER_INHERIT_ACE, FakeSecurity::Calls());
    }

    FakeSecurity fake;
};

TEST_F(GrantAccessTest, TheToolGrantsTheLocalSystemSidFullAccessInheritedByFolders) {
    // Goes through the tool's own entry point, so the trustee, rights and inheritance checked
    // below are the tool's choice and not the defaults of Grant.
    ProcessPathArgument("C:\\Data\\Folder", FakeSecurity::Calls());

    // The order matters for memory too: the DACL that was read lies inside the descriptor, which
    // must outlast the merge, and the new DACL must outlast the write.
    EXPECT_EQ((Calls{"get", "setEntries", "setNamed", "free descriptor", "free new dacl"}), fake.calls);

    EXPECT_EQ("C:\\Data\\Folder", fake.getPath);
    EXPECT_EQ(SE_FILE_OBJECT, fake.getObjectType);
    // The cast gives both sides one unsigned type, as the Windows constant is a signed long.
    EXPECT_EQ(static_cast<SECURITY_INFORMATION>(DACL_SECURITY_INFORMATION), fake.getInformation);
    EXPECT_TRUE(fake.getAskedOnlyForTheDacl);

    EXPECT_EQ(1u, fake.entryCount);
    // FILE_ALL_ACCESS written out: 0xF0000 for the standard rights, 0x100000 for SYNCHRONIZE and
    // 0x1FF for the file rights.
    EXPECT_EQ(0x1F01FFu, fake.entry.grfAccessPermissions);
    EXPECT_EQ(GRANT_ACCESS, fake.entry.grfAccessMode);
    // Without OBJECT_INHERIT_ACE beside it, the entry passes to subfolders but not to files.
    EXPECT_EQ(static_cast<DWORD>(CONTAINER_INHERIT_ACE), fake.entry.grfInheritance);
    EXPECT_EQ(nullptr, fake.entry.Trustee.pMultipleTrustee);
    EXPECT_EQ(NO_MULTIPLE_TRUSTEE, fake.entry.Trustee.MultipleTrusteeOperation);
    EXPECT_EQ(TRUSTEE_IS_SID, fake.entry.Trustee.TrusteeForm);
    EXPECT_EQ(TRUSTEE_IS_UNKNOWN, fake.entry.Trustee.TrusteeType);
    EXPECT_EQ("S-1-5-18", fake.trusteeText);
    EXPECT_EQ(fake.daclInDescriptor, fake.oldDaclSeen) << "merged into the DACL that was read";

    EXPECT_EQ("C:\\Data\\Folder", fake.setPath);
    EXPECT_EQ(SE_FILE_OBJECT, fake.setObjectType);
    EXPECT_EQ(static_cast<SECURITY_INFORMATION>(DACL_SECURITY_INFORMATION), fake.setInformation);
    EXPECT_TRUE(fake.setOnlyTheDacl);
    EXPECT_EQ(fake.newDaclHandedOut, fake.newDaclSeen) << "writes the DACL that was built";
}

TEST_F(GrantAccessTest, ATrusteeByNameIsHandedOverAsItsName) {
    EXPECT_EQ(0u, Grant("C:\\Data", "SYSTEM", TRUSTEE_IS_NAME));
    EXPECT_EQ(TRUSTEE_IS_NAME, fake.entry.Trustee.TrusteeForm);
    EXPECT_EQ("SYSTEM", fake.trusteeText);
}

TEST_F(GrantAccessTest, EachFailureStopsTheLaterCallsAndIsTheResult) {
    // What has to be freed grows with each step: nothing after a failed read, the descriptor after
    // a failed merge, and the new DACL as well after a failed write.
    const struct {
        const char* name;
        DWORD getResult;
        DWORD setEntriesResult;
        DWORD setNamedResult;
        Calls calls;
    } kCases[] = {
        {"read fails", ERROR_FILE_NOT_FOUND, 0, 0, {"get"}},
        {"merge fails", 0, ERROR_NONE_MAPPED, 0, {"get", "setEntries", "free descriptor"}},
        {"write fails",
         0,
         0,
         ERROR_ACCESS_DENIED,
         {"get", "setEntries", "setNamed", "free descriptor", "free new dacl"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Clears the record and the chosen results in place; the object's address stays, so
        // FakeSecurity::current remains valid.
        fake = FakeSecurity();
        fake.getResult = c.getResult;
        fake.setEntriesResult = c.setEntriesResult;
        fake.setNamedResult = c.setNamedResult;
        // The first code that is not 0, in the order of the calls. For the failed merge getResult
        // is 0, so ERROR_NONE_MAPPED is expected.
        const DWORD expected = c.getResult ? c.getResult : c.setEntriesResult ? c.setEntriesResult : c.setNamedResult;

        EXPECT_EQ(expected, Grant("C:\\Data"));
        EXPECT_EQ(c.calls, fake.calls);
    }
}

TEST_F(GrantAccessTest, ANullDaclIsLeftAsItIs) {
    // It grants everyone full access already; merging would shut out every other account.
    fake.nullDacl = true;
    // Leaving the folder alone counts as success, and the descriptor that came with the null DACL
    // is still freed.
    EXPECT_EQ(0u, Grant("C:\\Open"));
    EXPECT_EQ((Calls{"get", "free descriptor"}), fake.calls);
}

TEST_F(GrantAccessTest, RefusesEmptyTextsAndOtherTrusteeFormsWithoutACall) {
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), Grant(""));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), Grant("C:\\Data", ""));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), Grant("C:\\Data", "SYSTEM", TRUSTEE_BAD_FORM));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), Grant("C:\\Data", "x", TRUSTEE_IS_OBJECTS_AND_SID));
    // Not even a get is recorded, so these arguments are turned down before the folder is read.
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(GrantAccessTest, AMalformedSidIsTheConversionsError) {
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SID), Grant("C:\\Data", "not a sid"));
    // Unlike an empty trustee, a malformed SID is noticed only after the DACL has been read, so
    // there is a descriptor to free.
    EXPECT_EQ((Calls{"get", "free descriptor"}), fake.calls);
}

TEST(GrantAccessOnTheSystemTest, RunsTheRealCalls) {
    ScratchFolder folder;
    WriteWholeFile(folder.File("file.txt"), "x");
    // A file is accepted just as a folder is. The two missing paths differ in what is absent: the
    // last part gives ERROR_FILE_NOT_FOUND, a folder on the way to it ERROR_PATH_NOT_FOUND.
    const struct {
        const char* name;
        std::string path;
        DWORD result;
    } kCases[] = {
        {"existing folder", folder.Path(), ERROR_SUCCESS},
        {"a file", folder.File("file.txt"), ERROR_SUCCESS},
        {"missing", folder.File("missing"), ERROR_FILE_NOT_FOUND},
        {"missing parent", folder.File("missing\\child"), ERROR_PATH_NOT_FOUND},
        {"wildcards", folder.File("*"), ERROR_INVALID_NAME},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // With no table as the last argument, the grant uses its default calls.
        EXPECT_EQ(c.result, GrantDirectoryAccessToLocalSystem(c.path, SE_FILE_OBJECT, "S-1-5-18", TRUSTEE_IS_SID,
                                                              FILE_ALL_ACCESS, GRANT_ACCESS, CONTAINER_INHERIT_ACE));
    }
}

// On 64-bit Windows a 32-bit program that names %windir%\System32\<folder> reaches SysWOW64\<folder>
// unless the redirector is off. The folder named must be the folder changed.
TEST(GrantAccessOnSystemFoldersTest, ASystem32FolderIsReachedByItsNameAndSysWow64ByItsOwn) {
    if (!SystemFolderTwins::SystemHasSysWow64()) GTEST_SKIP() << "no SysWOW64: no redirector to switch off";
    SystemFolderTwins onlyTheTwin(SystemFolderTwins::kInSysWow64);
    SystemFolderTwins onlyInSystem32(SystemFolderTwins::kInSystem32);
    // Checks the ground the cases stand on: by the System32 name a redirected program finds the
    // twin's marker, any other finds none. If that did not hold, the results below would say
    // nothing about the redirector.
    ASSERT_EQ(SystemFolderTwins::ThisProgramIsRedirected() ? "SysWOW64" : "",
              SystemFolderTwins::MarkerSeenAt(onlyTheTwin.InSystem32()))
        << "the redirector is not as this test takes it";
    const struct {
        const char* name;
        std::string path;
        DWORD result;
    } kCases[] = {
        // Not its SysWOW64 twin, which the redirector would have changed without a word.
        {"only the twin exists", onlyTheTwin.InSystem32(), ERROR_FILE_NOT_FOUND},
        {"it exists in System32 alone", onlyInSystem32.InSystem32(), ERROR_SUCCESS},
        {"SysWOW64 by its own name", onlyTheTwin.InSysWow64(), ERROR_SUCCESS},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, GrantDirectoryAccessToLocalSystem(c.path, SE_FILE_OBJECT, "S-1-5-18", TRUSTEE_IS_SID,
                                                              FILE_ALL_ACCESS, GRANT_ACCESS, CONTAINER_INHERIT_ACE));
    }
}

TEST_F(GrantAccessTest, WhereBothExistTheCallsThatNameTheFolderReachTheSystem32OneAndOnlyThey) {
    if (!SystemFolderTwins::SystemHasSysWow64()) GTEST_SKIP() << "no SysWOW64: no redirector to switch off";
    SystemFolderTwins both(SystemFolderTwins::kInBoth);
    // What this thread reaches by the System32 name with its redirector as it is: the twin in a
    // 32-bit program under WOW64, System32 itself in a 64-bit one.
    const std::string asRedirected = SystemFolderTwins::ThisProgramIsRedirected() ? "SysWOW64" : "System32";
    fake.markerFile = SystemFolderTwins::kMarkerFile;
    fake.markerFolder = both.InSystem32();

    EXPECT_EQ(0u, Grant(both.InSystem32()));
    EXPECT_EQ((Calls{"get", "setEntries", "setNamed", "free descriptor", "free new dacl"}), fake.calls);
    // One marker each for get, setEntries and setNamed. A redirected program should see System32,
    // SysWOW64, System32; in a 64-bit one all three are System32.
    EXPECT_EQ((Calls{"System32", asRedirected, "System32"}), fake.markersSeen)
        << "reading and writing the DACL reach the folder named; the merge between keeps the redirector";
    // With the redirector off, the loader would look for the provider in the 64-bit System32.
    EXPECT_EQ((Calls{asRedirected}), fake.markersSeenAtLoad) << "the provider not loaded once, redirector on";
    // Read on the same thread after the grant has returned, so a redirector left off would show as
    // System32 in a redirected program.
    EXPECT_EQ(asRedirected, SystemFolderTwins::MarkerSeenAt(both.InSystem32())) << "the redirector was not put back";

    // A grant that stops at its first call puts the redirector back too.
    fake = FakeSecurity();
    // The new record has lost the marker settings, so they are given again.
    fake.markerFile = SystemFolderTwins::kMarkerFile;
    fake.markerFolder = both.InSystem32();
    fake.getResult = ERROR_ACCESS_DENIED;
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), Grant(both.InSystem32()));
    EXPECT_EQ((Calls{"System32"}), fake.markersSeen);
    // The read fails at once, yet one load is recorded, so loading does not wait for a successful
    // read.
    EXPECT_EQ((Calls{asRedirected}), fake.markersSeenAtLoad) << "the provider was not loaded first";
    EXPECT_EQ(asRedirected, SystemFolderTwins::MarkerSeenAt(both.InSystem32())) << "the redirector was not put back";
}

TEST_F(GrantAccessTest, TheLastErrorIsWhatTheCallsLeftAlsoWithTheRedirectorSwitchedBack) {
    // The failed grant's second record carries it.
    fake.setNamedResult = ERROR_ACCESS_DENIED;
    // The fakes for get, setEntries and setNamed each leave this code. The frees and the switch
    // back of the redirector come after the last of them and must not disturb it.
    fake.lastErrorToLeave = 4321;
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), Grant("C:\\Data"));
    EXPECT_EQ(4321u, ::GetLastError());
}

}  // namespace
